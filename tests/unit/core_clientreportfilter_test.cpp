// The filter between the client hub's reports and the system log, on an injected clock:
// arrivals and refusals one by one up to a few a second, the rest in summaries that
// count every connection once; listed clients and other reports always pass, and the
// events leave as the lines that tell them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "clients/CatchUpList.h"
#include "clients/ClientEvent.h"
#include "core/ClientReportFilter.h"
#include "display/Report.h"
#include "platform/LocalTime.h"

namespace tarvex {
namespace {

// The filter writes its lines to lines_, and time passes for it only when a test advances clock_,
// so everything told between two advances falls at one instant. Summaries come when a test calls
// Tick or Flush. Take empties the list, so each expectation covers only the lines since the last
// one.
class ClientReportFilterTest : public ::testing::Test {
 protected:
  // The expected lines are spelled out here instead of being taken from ClientEventText, so a
  // change of wording there makes these tests fail.
  std::string Arrival(const std::string& ip) { return "New client: " + ip; }
  std::string Departure(const std::string& ip) { return "Client " + ip + " disconnected"; }
  // Connects and leaves n clients from ip in one go.
  void ComeAndGo(const std::string& ip, int n) {
    // Each client leaves before the next arrives, so no two of them are there at the same time.
    for (int i = 0; i < n; ++i) {
      filter_.Tell({ClientEventKind::kArrived, ip});
      filter_.Tell({ClientEventKind::kLeft, ip});
    }
  }
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

  // The clock and the list are declared before the filter that uses them, and so outlive it. The
  // date itself does not matter, only the seconds added to it.
  ManualClock clock_{ToLocalTime({2023, 3, 15})};
  std::vector<std::string> lines_;
  ClientReportFilter filter_{clock_, [this](ReportKind, const std::string& text) { lines_.push_back(text); }};
};

TEST_F(ClientReportFilterTest, AFloodIsToldByItsFirstFewAndOneSummary) {
  ComeAndGo("10.0.0.1", 100);
  std::vector<std::string> want;
  // The limit counts arrivals, and a told arrival brings its departure with it: five clients make
  // ten lines.
  for (int i = 0; i < ClientReportFilter::kArrivalsPerSecond; ++i) {
    want.push_back(Arrival("10.0.0.1"));
    want.push_back(Departure("10.0.0.1"));
  }
  EXPECT_EQ(Take(), want);
  // The summary comes with the first tick after its time, once.
  clock_.AdvanceSeconds(4);
  filter_.Tick();
  // Four seconds after the flood it is still too early for the summary.
  EXPECT_EQ(Take(), std::vector<std::string>{});
  clock_.AdvanceSeconds(1);
  filter_.Tick();
  // 100 clients less the 5 told one by one leave 95. Each is counted once, although it both came
  // and left.
  EXPECT_EQ(Take(), std::vector<std::string>{"95 clients connected and left in the last 5 s"});
  clock_.AdvanceSeconds(10);
  filter_.Tick();
  EXPECT_EQ(Take(), std::vector<std::string>{});
  // A second later the next few are told again.
  ComeAndGo("10.0.0.1", 1);
  EXPECT_EQ(Take(), (std::vector<std::string>{Arrival("10.0.0.1"), Departure("10.0.0.1")}));
}

TEST_F(ClientReportFilterTest, ADepartureIsToldWhenItsArrivalWas) {
  // Five told and staying, then five untold that stay too.
  for (int i = 0; i < 10; ++i) filter_.Tell({ClientEventKind::kArrived, i < 5 ? "10.0.0.1" : "10.0.0.2"});
  EXPECT_EQ(Take().size(), 5u);
  clock_.AdvanceSeconds(60);
  filter_.Tick();
  // Clients still there are in no summary yet.
  EXPECT_EQ(Take(), std::vector<std::string>{});
  // The untold ones leave first and the told ones after them, so the filter cannot get by with
  // just counting departures. It has to know which clients it told of.
  for (int i = 0; i < 5; ++i) filter_.Tell({ClientEventKind::kLeft, "10.0.0.2"});
  for (int i = 0; i < 5; ++i) filter_.Tell({ClientEventKind::kLeft, "10.0.0.1"});
  EXPECT_EQ(Take(), std::vector<std::string>(5, Departure("10.0.0.1")));
  clock_.AdvanceSeconds(60);
  filter_.Tick();
  // The five are counted from their leaving on: the line says 60 s, not the 120 s since they
  // arrived.
  EXPECT_EQ(Take(), std::vector<std::string>{"5 clients connected and left in the last 60 s"});
  // An untold client that is dropped is told: a drop is an error worth its line.
  ComeAndGo("10.0.0.3", 5);
  filter_.Tell({ClientEventKind::kArrived, "10.0.0.3"});
  filter_.Tell({ClientEventKind::kDropped, "10.0.0.3", 65536});
  EXPECT_EQ(Take().back(), "Client 10.0.0.3 dropped: 65536 KB not read");
  filter_.Flush();
  // The dropped client had its own line and must not turn up in a summary as well.
  EXPECT_EQ(Take(), std::vector<std::string>{});
}

TEST_F(ClientReportFilterTest, ListedClientsAndOtherReportsAlwaysPass) {
  filter_.SetListed(CatchUpList::Parse("10.0.0.9, ::1"));
  // Ten unlisted clients use up the allowance: five are told with ten lines, and five wait for the
  // summary. What follows passes only because it is exempt.
  ComeAndGo("10.0.0.1", 10);
  EXPECT_EQ(Take().size(), 10u);
  ComeAndGo("10.0.0.9", 3);
  // The IPv6 form of a listed IPv4 address counts as listed too, but is told as it was written.
  ComeAndGo("::ffff:10.0.0.9", 1);
  filter_.Report(ReportKind::kMessage, "Client 10.0.0.9 catching up: 12 KB");
  filter_.Report(ReportKind::kMessage, "Accepts request at: 127.0.0.1:4000");
  // Text given to Report passes even when it reads like an arrival, as only events given to Tell
  // are limited.
  filter_.Report(ReportKind::kMessage, "New client: a b");
  const std::vector<std::string> want{Arrival("10.0.0.9"),
                                      Departure("10.0.0.9"),
                                      Arrival("10.0.0.9"),
                                      Departure("10.0.0.9"),
                                      Arrival("10.0.0.9"),
                                      Departure("10.0.0.9"),
                                      Arrival("::ffff:10.0.0.9"),
                                      Departure("::ffff:10.0.0.9"),
                                      "Client 10.0.0.9 catching up: 12 KB",
                                      "Accepts request at: 127.0.0.1:4000",
                                      "New client: a b"};
  EXPECT_EQ(Take(), want);
  // At shutdown the summary is told whatever its time.
  clock_.AdvanceSeconds(2);
  filter_.Flush();
  // Five of the ten unlisted clients went untold. The listed ones were all told and are not in the
  // count.
  EXPECT_EQ(Take(), std::vector<std::string>{"5 clients connected and left in the last 2 s"});
}

TEST(ClientEventTextTest, EachEventIsToldByItsLineAndKind) {
  struct Case {
    ClientEvent event;
    std::string text;
    ReportKind kind;
  };
  // The third value is the unread amount in KB and the fourth the reason of a refusal, which is
  // left out with its colon when empty. Both kinds of drop are errors, the rest are messages.
  const Case cases[] = {
      {{ClientEventKind::kArrived, "10.0.0.1"}, "New client: 10.0.0.1", ReportKind::kMessage},
      {{ClientEventKind::kLeft, "::1"}, "Client ::1 disconnected", ReportKind::kMessage},
      {{ClientEventKind::kDropped, "10.0.0.1", 512},
       "Client 10.0.0.1 dropped: 512 KB not read",
       ReportKind::kError},
      {{ClientEventKind::kDroppedForMemory, "logger.example:9000", 2048},
       "Client logger.example:9000 dropped: 2048 KB not read, out of memory",
       ReportKind::kError},
      {{ClientEventKind::kRefused, "192.0.2.7"}, "Client 192.0.2.7 refused", ReportKind::kMessage},
      {{ClientEventKind::kRefused, "192.0.2.8", 0, "it showed no certificate"},
       "Client 192.0.2.8 refused: it showed no certificate",
       ReportKind::kMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClientEventText(c.event), c.text);
    EXPECT_EQ(ClientEventReportKind(c.event), c.kind);
  }
}

TEST_F(ClientReportFilterTest, RefusalsBeyondAFewASecondAreSummarisedAMinuteLater) {
  struct Case {
    const char* name;
    std::vector<std::string> from;  // one refusal each, all in one second
    std::string summary;
  };
  // In the first case 8 refusals less 5 told leave 3, all from one address, which the summary
  // names. In the second the first five addresses are told, which leaves .6, .7 twice and .8: 4
  // refusals from 3 addresses.
  const Case cases[] = {
      {"one address", std::vector<std::string>(8, "192.0.2.7"),
       "3 connections refused from 192.0.2.7 in the last minute"},
      {"many addresses",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7",
        "192.0.2.7", "192.0.2.8"},
       "4 connections refused from 3 addresses in the last minute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one filter, so this puts the earlier case's refusals well behind before the
    // next begins.
    clock_.AdvanceSeconds(120);
    for (const std::string& ip : c.from) filter_.Tell({ClientEventKind::kRefused, ip});
    EXPECT_EQ(Take().size(), static_cast<std::size_t>(ClientReportFilter::kRefusalsPerSecond));
    clock_.AdvanceSeconds(59);
    filter_.Tick();
    // Nothing may come at 59 s. The summary is due at 60, counted from the refusals.
    EXPECT_EQ(Take(), std::vector<std::string>{});
    clock_.AdvanceSeconds(1);
    filter_.Tick();
    EXPECT_EQ(Take(), std::vector<std::string>{c.summary});
  }
}

TEST_F(ClientReportFilterTest, RefusalsWithTheirReasonAreSummarisedAsRefusals) {
  clock_.AdvanceSeconds(120);
  const ClientEvent late{ClientEventKind::kRefused, "192.0.2.9", 0, "no TLS handshake within 5 s"};
  // Five of these are told and three are not. The refusal from the second address comes at the
  // same instant and goes untold as well.
  for (int i = 0; i < 8; ++i) filter_.Tell(late);
  filter_.Tell({ClientEventKind::kRefused, "192.0.2.10", 0, "it showed no certificate"});
  EXPECT_EQ(Take(), std::vector<std::string>(ClientReportFilter::kRefusalsPerSecond,
                                             "Client 192.0.2.9 refused: no TLS handshake within 5 s"));
  clock_.AdvanceSeconds(60);
  filter_.Tick();
  // Nine refusals less the 5 told are 4, from two addresses. They share one summary although their
  // reasons differ, and it names neither reason.
  const int untold = 9 - ClientReportFilter::kRefusalsPerSecond;
  EXPECT_EQ(Take(), std::vector<std::string>{std::to_string(untold) +
                                             " connections refused from 2 addresses in the last minute"});
}

}  // namespace
}  // namespace tarvex
