#pragma once
// Call records sent to a PBX feed at a steady rate by a thread of its own.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PbxFeed.h"
#include "RecordSource.h"
#include "TestSupport.h"

namespace tarvex::test {

// Records sent to the PBX feed at a steady rate by a thread of its own, until stopped
// or the connection fails. It notes how many bytes had gone when, so a test can tell
// what flowed in a span of time.
// Threads: the records source belongs to the stream's thread while it runs; the rest
// may be read from the test's thread.
class RecordStream {
 public:
  // Sends until stopped, or until at least limit bytes went.
  RecordStream(PbxFeed& pbx, RecordSource& records, int perSecond,
               std::size_t limit = std::numeric_limits<std::size_t>::max())
      : thread_([this, &pbx, &records, perSecond, limit] { Run(pbx, records, perSecond, limit); }) {}
  ~RecordStream() { Stop(); }
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::string Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::size_t SentSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }
  // The bytes sent by the time t.
  std::size_t SentBy(SteadyClock::time_point t) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const auto& [when, bytes] : marks_)
      if (when <= t) total = bytes;
    return total;
  }
  bool WaitSent(std::size_t bytes, Ms timeout = Ms(20000)) {
    return WaitUntil([&] { return SentSize() >= bytes; }, timeout);
  }

 private:
  void Run(PbxFeed& pbx, RecordSource& records, int perSecond, std::size_t limit) {
    const int perTick = std::max(1, perSecond / 100);
    auto next = SteadyClock::now();
    while (!stop_.load() && SentSize() < limit) {
      const std::string piece = records.Next(perTick);
      if (!pbx.Send(piece)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_ += piece;
        marks_.emplace_back(SteadyClock::now(), sent_.size());
      }
      next += Ms(10);
      std::this_thread::sleep_until(next);  // the PBX's pace, not a wait for an event
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string sent_;                                                    // guarded by mutex_
  std::vector<std::pair<SteadyClock::time_point, std::size_t>> marks_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tarvex::test
