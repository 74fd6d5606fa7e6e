#include "core/ClientReportFilter.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "clients/ClientReportTexts.h"
#include "core/Texts.h"
#include "platform/TextFormat.h"

namespace tarvex {

namespace {

// The hub's texts for an arrival, a departure, a drop and a refusal: the address between
// a prefix and a suffix (after a drop's suffix more follows).
struct ClientText {
  std::string_view prefix;
  std::string_view suffix;
  bool moreFollows = false;
};
// The form of one of the hub's texts: what stands before and after its address.
ClientText FormOf(std::string_view format, bool moreFollows = false) {
  const std::size_t at = format.find("%s");
  std::string_view suffix = format.substr(at + 2);
  if (moreFollows) suffix = suffix.substr(0, suffix.find('%'));
  return {format.substr(0, at), suffix, moreFollows};
}
// Not constexpr: GCC 12 with UndefinedBehaviorSanitizer cannot evaluate string_view::find
// at compile time (its null check on the argument is instrumented).
const ClientText kArrival = FormOf(kNewClient);
const ClientText kDeparture = FormOf(kClientGone);
const ClientText kDropped = FormOf(kClientDropped, true);
const ClientText kRefusal = FormOf(kClientRefused);

// The address in text when text is of that form.
std::optional<std::string> AddressIn(const std::string& text, const ClientText& form) {
  if (!text.starts_with(form.prefix)) return std::nullopt;
  std::size_t end = text.size();
  if (form.moreFollows)
    end = text.find(form.suffix, form.prefix.size());
  else if (!form.suffix.empty())
    end = text.ends_with(form.suffix) ? text.size() - form.suffix.size() : std::string::npos;
  if (end == std::string::npos || end <= form.prefix.size()) return std::nullopt;
  std::string address = text.substr(form.prefix.size(), end - form.prefix.size());
  // An address holds no blank: a text that only looks alike passes on as it is.
  if (address.find(' ') != std::string::npos) return std::nullopt;
  return address;
}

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

void ClientReportFilter::Report(ReportKind kind, const std::string& text) {
  const Time now = clock_.Monotonic();
  if (const auto address = AddressIn(text, kArrival)) {
    if (listed_.Contains(*address) || arrivals_.Allows(now, kArrivalsPerSecond)) {
      out_(kind, text);
      return;
    }
    ++untold_[*address];
    if (!countingFrom_) countingFrom_ = now;
    return;
  }
  const auto departure = AddressIn(text, kDeparture);
  const auto dropped = departure ? std::nullopt : AddressIn(text, kDropped);
  if (const auto& address = departure ? departure : dropped) {
    const auto untold = untold_.find(*address);
    if (untold != untold_.end() && !listed_.Contains(*address)) {
      if (--untold->second == 0) untold_.erase(untold);
      // A drop is an error worth its own line; a plain departure joins the summary.
      if (departure) {
        ++cameAndWent_;
        return;
      }
    }
    out_(kind, text);
    return;
  }
  if (const auto address = AddressIn(text, kRefusal)) {
    if (refusals_.Allows(now, kRefusalsPerSecond)) {
      out_(kind, text);
      return;
    }
    if (!refusalsFrom_) refusalsFrom_ = now;
    const auto found = refused_.find(*address);
    if (found != refused_.end()) {
      ++found->second;
    } else if (refused_.size() < kMaxRefusingAddresses) {
      refused_.emplace(*address, 1);
    } else {
      ++refusedElsewhere_;
    }
    return;
  }
  out_(kind, text);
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
