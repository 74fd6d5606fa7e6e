#pragma once
// Which reconnects of an exchange that connects to the link get a system-log line, so
// that an exchange connecting again every half second cannot flood the log: the first
// kToldPerMinute in a minute are told one by one ("The PBX connected again from ..."),
// the rest are counted and told in one line when the minute ends, as client arrivals
// are.
//
// Threads: one owner thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

class ReconnectLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kToldPerMinute = 5;
  static constexpr std::chrono::seconds kWindow{60};

  // The exchange connected again from address at now, its connection before closed:
  // the lines to log (none, a summary of the minute before, the reconnect, or both).
  std::vector<std::string> Reconnected(const std::string& address, Clock::time_point now);
  // The summary of a minute that ended without a reconnect after it; none when nothing
  // is untold.
  std::optional<std::string> Flush(Clock::time_point now);
  // When Flush has something to tell; max() while nothing is counted.
  Clock::time_point FlushDue() const;

 private:
  std::optional<Clock::time_point> windowStart_;
  int told_ = 0;             // reconnects told in this minute
  std::int64_t untold_ = 0;  // reconnects counted without a line in this minute
};

}  // namespace tarvex
