#pragma once
// Which refused connections get a system-log line, so that a flood of strangers cannot
// flood the log: the first refusal of each address in a minute is told, for at most
// kAddressesPerMinute addresses; the rest are counted and told in one line when the
// minute ends.
//
// Threads: one owner thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvex {

class RefusalLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kAddressesPerMinute = 10;
  static constexpr std::chrono::seconds kWindow{60};

  // A connection from address was refused at now, for why ("" when it is not the
  // exchange's address): the lines to log (none, a summary of the minute before, the
  // refusal, or both).
  std::vector<std::string> Refused(const std::string& address, Clock::time_point now,
                                   const std::string& why = std::string());
  // The summary of a minute that ended without a refusal after it; none when nothing
  // is untold.
  std::optional<std::string> Flush(Clock::time_point now);
  // When Flush has something to tell; max() while nothing is counted.
  Clock::time_point FlushDue() const;

 private:
  std::optional<Clock::time_point> windowStart_;
  std::set<std::string> told_;  // addresses told in this minute
  int64_t untold_ = 0;          // refusals counted without a line in this minute
};

}  // namespace tarvex
