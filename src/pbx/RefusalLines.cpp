/*
 * Limits refusal lines with a window that opens at the first refusal and closes when Flush, called
 * directly or through Refused, finds kWindow passed.
 */
#include "pbx/RefusalLines.h"

namespace tarvex {

std::optional<std::string> RefusalLines::Flush(Clock::time_point now) {
  if (!windowStart_ || now < *windowStart_ + kWindow) return std::nullopt;
  const int64_t untold = untold_;
  windowStart_.reset();
  // Emptying the set lets an address be told again in the next window and keeps the set within
  // kAddressesPerMinute.
  told_.clear();
  untold_ = 0;
  if (untold == 0) return std::nullopt;
  return "Refused " + std::to_string(untold) + " more PBX connection" + (untold == 1 ? "" : "s") +
         " in the last minute";
}

std::vector<std::string> RefusalLines::Refused(const std::string& address, Clock::time_point now,
                                               const std::string& why) {
  std::vector<std::string> lines;
  if (auto summary = Flush(now)) lines.push_back(std::move(*summary));
  if (!windowStart_) windowStart_ = now;
  // A repeat counts as untold even while there is room: three refusals from one address give one
  // line now and "2 more" later.
  if (told_.count(address) == 0 && told_.size() < static_cast<std::size_t>(kAddressesPerMinute)) {
    told_.insert(address);
    lines.push_back("Refused a PBX connection from " + address + (why.empty() ? std::string() : ": " + why));
  } else {
    ++untold_;
  }
  return lines;
}

RefusalLines::Clock::time_point RefusalLines::FlushDue() const {
  return windowStart_ && untold_ > 0 ? *windowStart_ + kWindow : Clock::time_point::max();
}

}  // namespace tarvex
