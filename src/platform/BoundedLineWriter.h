#pragma once
// Writes lines to a descriptor (standard output: a terminal, a pipe, the journal) on a
// thread of its own, so that whoever logs never waits for the descriptor's reader. What
// waits is bounded: a line that does not fit in the queue is dropped and counted, and one
// line made by droppedLine (on the writer's thread) takes the place of each run of dropped
// lines. Besides the queue there is one slot for a line of which only the newest matters
// (the status): a newer one replaces it, and it is written once its time has come.
// Memory that runs out on the writer's thread ends a round of writes early (the rest waits
// for the next round; a line that tells of dropped lines is then left out), never the thread.
//
// The thread waits for the descriptor in poll together with a wake-up, and writes at most
// PIPE_BUF bytes once it is writable, so a stop is never held up by a reader that stopped
// reading: Stop gives the queue a bounded time and then lets the rest go.
//
// Threads: Write, SetLatest and Dropped from any thread (under an internal lock); the
// constructor, Stop and the destructor by the owner.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ThreadSafety.h"
#include "platform/WakeUpFd.h"

namespace tarvex {

class BoundedLineWriter {
 public:
  using SteadyClock = std::chrono::steady_clock;
  // The line that tells of dropped lines; called on the writer's thread.
  using DroppedLine = std::function<std::string(std::uint64_t dropped)>;

  // fd is not owned and must stay open until Stop. maxQueuedBytes: the queue's bound.
  BoundedLineWriter(int fd, std::size_t maxQueuedBytes, DroppedLine droppedLine);
  // Stop(kStopPatience) unless stopped already.
  ~BoundedLineWriter();
  BoundedLineWriter(const BoundedLineWriter&) = delete;
  BoundedLineWriter& operator=(const BoundedLineWriter&) = delete;

  static constexpr std::chrono::milliseconds kStopPatience{500};

  // Queues line (with its line end) or, when the queue is full, drops it. Never waits for
  // the descriptor.
  void Write(std::string line) EXCLUDES(mutex_);
  // Puts line in the slot, replacing what waits there, to be written (after the lines
  // queued by then) no sooner than notBefore; nothing empties the slot.
  void SetLatest(std::optional<std::string> line, SteadyClock::time_point notBefore = {});
  // Writes what waits (the slot's line included) until it is written or patience has
  // passed, then ends the thread. Later writes are dropped.
  void Stop(std::chrono::milliseconds patience) EXCLUDES(mutex_);
  // Lines dropped so far, for tests.
  std::uint64_t Dropped() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string line;
    std::uint64_t dropped = 0;  // > 0: stands for that many dropped lines
  };
  void Run() EXCLUDES(mutex_);
  // Writes data whole unless the descriptor fails or a stop's patience runs out.
  void WriteOut(const std::string& data) EXCLUDES(mutex_);

  const int fd_;
  const std::size_t maxQueuedBytes_;
  const DroppedLine droppedLine_;
  WakeUpFd wake_;
  mutable Mutex mutex_;
  std::condition_variable changed_;  // waited on with mutex_
  std::deque<Entry> queue_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t droppedTotal_ GUARDED_BY(mutex_) = 0;
  std::optional<std::string> latest_ GUARDED_BY(mutex_);
  SteadyClock::time_point latestAt_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  SteadyClock::time_point stopBy_ GUARDED_BY(mutex_);
  bool broken_ = false;  // the descriptor failed; writer thread only
  std::jthread thread_;  // owner only; last, so it ends before the members it uses go
};

}  // namespace tarvex
