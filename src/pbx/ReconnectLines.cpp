/*
 * Limits reconnect lines with a window that opens at the first reconnect and has no timer: it ends
 * when Flush or Reconnected is next called with kWindow passed.
 */
#include "pbx/ReconnectLines.h"

namespace tarvex {

std::optional<std::string> ReconnectLines::Flush(Clock::time_point now) {
  if (!windowStart_ || now < *windowStart_ + kWindow) return std::nullopt;
  const std::int64_t untold = untold_;
  windowStart_.reset();
  told_ = 0;
  untold_ = 0;
  if (untold == 0) return std::nullopt;
  return "The PBX connected again " + std::to_string(untold) + " more time" + (untold == 1 ? "" : "s") +
         " in the last minute";
}

std::vector<std::string> ReconnectLines::Reconnected(const std::string& address, Clock::time_point now) {
  std::vector<std::string> lines;
  // An expired window must end before this reconnect is counted, or it would join the old minute's
  // total.
  if (auto summary = Flush(now)) lines.push_back(std::move(*summary));
  if (!windowStart_) windowStart_ = now;
  if (told_ < kToldPerMinute) {
    ++told_;
    lines.push_back("The PBX connected again from " + address + "; its connection before is closed");
  } else {
    ++untold_;
  }
  return lines;
}

ReconnectLines::Clock::time_point ReconnectLines::FlushDue() const {
  // Five told reconnects leave this at max(); the sixth sets it to windowStart_ + 60 s.
  return windowStart_ && untold_ > 0 ? *windowStart_ + kWindow : Clock::time_point::max();
}

}  // namespace tarvex
