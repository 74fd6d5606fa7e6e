#pragma once
// Between the client hub and the system log: client arrivals and refusals are
// told one by one up to a few a second, and beyond that counted and told in one summary
// line ("%d clients connected and left in the last %d s", "%d connections refused from
// %s in the last minute"), so a connection flood costs a few lines instead of one per
// event. A departure is told when its arrival was (one pairing per address, by count), so
// every connection shows either whole or in a summary. Clients listed for catch-up are
// always told one by one. The hub's events come as values (ClientEvent) and leave as the
// lines that tell them; every other report of the hub passes unchanged.
//
// Threads: main thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "clients/CatchUpList.h"
#include "clients/ClientEvent.h"
#include "display/Report.h"
#include "platform/LocalTime.h"

namespace tarvex {

class ClientReportFilter {
 public:
  // Arrivals (of clients not listed) and refusals told one by one in any one second.
  static constexpr int kArrivalsPerSecond = 5;
  static constexpr int kRefusalsPerSecond = 5;
  // How long arrivals and departures are counted before their summary is told.
  static constexpr std::chrono::seconds kArrivalSummaryEvery{5};
  static constexpr std::chrono::seconds kRefusalSummaryEvery{60};
  // Addresses whose refusals are counted one by one; others are counted together.
  static constexpr std::size_t kMaxRefusingAddresses = 4096;

  // clock: its monotonic reading paces the lines; out: where the reports go on.
  ClientReportFilter(const Clock& clock, ReportSink out);

  // The clients that are always told.
  void SetListed(CatchUpList listed) { listed_ = std::move(listed); }
  // A line of the hub that tells no client's event: it passes on at once.
  void Report(ReportKind kind, const std::string& text) { out_(kind, text); }
  // An event of one of the hub's clients.
  void Tell(const ClientEvent& event);
  // Each second: tells the summaries whose time has come.
  void Tick();
  // Tells every summary now, whatever its time (at shutdown).
  void Flush();

 private:
  using Time = Clock::MonotonicTime;
  // Whether one more line of a kind may be told in this second.
  struct Pace {
    std::optional<Time> secondFrom;
    int told = 0;
    bool Allows(Time now, int perSecond);
  };
  void TellArrival(const ClientEvent& event, Time now);
  void TellDeparture(const ClientEvent& event);
  void TellRefusal(const ClientEvent& event, Time now);
  void Pass(const ClientEvent& event) { out_(ClientEventReportKind(event), ClientEventText(event)); }
  void TellArrivalSummary(Time now);
  void TellRefusalSummary();

  const Clock& clock_;
  ReportSink out_;
  CatchUpList listed_;
  Pace arrivals_;
  Pace refusals_;
  // Clients whose arrival was not told and who are still connected, by address.
  std::map<std::string, int> untold_;
  // Untold clients that left since countingFrom_.
  int cameAndWent_ = 0;
  std::optional<Time> countingFrom_;
  // Untold refusals since refusalsFrom_, by address, and from addresses past the map's bound.
  std::map<std::string, int> refused_;
  int refusedElsewhere_ = 0;
  std::optional<Time> refusalsFrom_;
};

}  // namespace tarvex
