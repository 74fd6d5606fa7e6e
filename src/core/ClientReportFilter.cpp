/*
 * Turns hub events into log lines, deciding for each whether it goes out at once through Pass or
 * only raises a count. Tell routes by kind, and the counts stay until Tick finds their interval
 * over or Flush forces them out. countingFrom_ is set whenever untold_ holds an address or
 * cameAndWent_ is above zero, so an unset time means there is nothing to sum up.
 */
#include "core/ClientReportFilter.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/Texts.h"
#include "platform/TextFormat.h"

namespace tarvex {

namespace {

// Rounds up and gives at least 1: 4.2 s becomes 5, and a Flush right after the first count says 1,
// not 0.
int WholeSeconds(Clock::MonotonicTime::duration span) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(span).count();
  return static_cast<int>(std::clamp<long long>(seconds, 1, INT32_MAX));
}

}  // namespace

bool ClientReportFilter::Pace::Allows(Time now, int perSecond) {
  if (!secondFrom || now - *secondFrom >= std::chrono::seconds(1)) {
    secondFrom = now;
    told = 0;
  }
  if (told >= perSecond) return false;
  ++told;
  return true;
}

ClientReportFilter::ClientReportFilter(const Clock& clock, ReportSink out)
    : clock_(clock), out_(std::move(out)) {}

void ClientReportFilter::Tell(const ClientEvent& event) {
  const Time now = clock_.Monotonic();
  switch (event.kind) {
    case ClientEventKind::kArrived:
      TellArrival(event, now);
      return;
    case ClientEventKind::kLeft:
    case ClientEventKind::kDropped:
    case ClientEventKind::kDroppedForMemory:
      TellDeparture(event);
      return;
    case ClientEventKind::kRefused:
      TellRefusal(event, now);
      return;
  }
}

void ClientReportFilter::TellArrival(const ClientEvent& event, Time now) {
  // Listed clients are checked first, so they use up none of the second's allowance.
  if (listed_.Contains(event.address) || arrivals_.Allows(now, kArrivalsPerSecond)) {
    Pass(event);
    return;
  }
  ++untold_[event.address];
  if (!countingFrom_) countingFrom_ = now;
}

void ClientReportFilter::TellDeparture(const ClientEvent& event) {
  const auto untold = untold_.find(event.address);
  if (untold != untold_.end() && !listed_.Contains(event.address)) {
    // Erasing at zero lets untold_.empty() mean that no untold client remains. If an address has
    // both a told and an untold connection, whichever leaves first takes the untold count.
    if (--untold->second == 0) untold_.erase(untold);
    // A drop is an error worth its own line; a plain departure joins the summary.
    if (event.kind == ClientEventKind::kLeft) {
      ++cameAndWent_;
      return;
    }
  }
  Pass(event);
}

void ClientReportFilter::TellRefusal(const ClientEvent& event, Time now) {
  if (refusals_.Allows(now, kRefusalsPerSecond)) {
    Pass(event);
    return;
  }
  if (!refusalsFrom_) refusalsFrom_ = now;
  const auto found = refused_.find(event.address);
  if (found != refused_.end()) {
    ++found->second;
  } else if (refused_.size() < kMaxRefusingAddresses) {
    refused_.emplace(event.address, 1);
  } else {
    ++refusedElsewhere_;
  }
}

void ClientReportFilter::Tick() {
  const Time now = clock_.Monotonic();
  if (countingFrom_ && now - *countingFrom_ >= kArrivalSummaryEvery) TellArrivalSummary(now);
  if (refusalsFrom_ && now - *refusalsFrom_ >= kRefusalSummaryEvery) TellRefusalSummary();
}

void ClientReportFilter::Flush() {
  const Time now = clock_.Monotonic();
  if (countingFrom_) TellArrivalSummary(now);
  if (refusalsFrom_) TellRefusalSummary();
}

void ClientReportFilter::TellArrivalSummary(Time now) {
  if (cameAndWent_ > 0)
    out_(ReportKind::kMessage,
         FormatText(kClientsCameAndWent, cameAndWent_, WholeSeconds(now - *countingFrom_)));
  cameAndWent_ = 0;
  // Untold clients still connected are counted when they leave, from now on.
  countingFrom_ = untold_.empty() ? std::nullopt : std::optional<Time>(now);
}

void ClientReportFilter::TellRefusalSummary() {
  int total = refusedElsewhere_;
  for (const auto& [address, count] : refused_) total += count;
  std::string from;
  // refusedElsewhere_ counts refusals, not addresses, so past the bound only a lower limit can be
  // named.
  if (refused_.size() == 1 && refusedElsewhere_ == 0)
    from = refused_.begin()->first;
  else if (refusedElsewhere_ > 0)
    from = "more than " + std::to_string(refused_.size()) + " addresses";
  else
    from = std::to_string(refused_.size()) + " addresses";
  if (total > 0) out_(ReportKind::kMessage, FormatText(kConnectionsRefused, total, from.c_str()));
  refused_.clear();
  refusedElsewhere_ = 0;
  refusalsFrom_.reset();
}

}  // namespace tarvex
