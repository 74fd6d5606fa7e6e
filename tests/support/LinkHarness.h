#pragma once
// A PbxLink on the test's main thread, with everything it delivers collected.
//
// Its sink keeps every byte, each chunk's size and arrival; the state codes, login
// results and drops are kept as the main thread gets them.
//
// Threads: the harness lives on the test's main thread; its sink is fed on the link's
// reader thread and may be read from any thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "display/Report.h"
#include "pbx/PbxLink.h"
#include "pbx/PbxLinkSettings.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/PlainEventLoop.h"
#include "stream/Chunk.h"

namespace tarvex::test {

// Takes the stream as the relay's fan-out does, on the reader's thread, and keeps
// every byte, the size of each chunk and when the chunk came. FailWhen, set before the
// link opens, picks chunks that the sink refuses with an exception (their bytes are
// not kept); ShortOfMemory, chunks it refuses with std::bad_alloc, as a consumer out of
// memory does (its RelieveMemory calls are counted).
class CollectingSink final : public ChunkSink {
 public:
  void Consume(const ChunkRef& chunk) override {
    const auto now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (FailWhen && FailWhen(chunk->View())) throw std::runtime_error("consumer failed");
    if (ShortOfMemory && ShortOfMemory(chunk->View())) throw std::bad_alloc();
    size_.store(size_.load(std::memory_order_relaxed) + chunk->Size(), std::memory_order_release);
    if (!KeepBytes) return;
    data_.append(chunk->View());
    sizes_.push_back(chunk->Size());
    ends_.push_back(data_.size());
    times_.push_back(now);
  }

  std::string Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // Read without the lock: a reader that hands on chunk after chunk would otherwise keep
  // a waiting test from ever looking (the lock is not fair) while the stream piles up.
  size_t Size() const { return size_.load(std::memory_order_acquire); }
  // Calls of Consume, refused ones included.
  int Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<size_t> ChunkSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  // When the chunk holding the kept byte at offset arrived; max() before it has.
  SteadyClock::time_point ArrivalOf(size_t offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::upper_bound(ends_.begin(), ends_.end(), offset);
    return it == ends_.end() ? SteadyClock::time_point::max()
                             : times_[static_cast<size_t>(it - ends_.begin())];
  }

  void RelieveMemory() override { reliefs_.fetch_add(1); }
  int Reliefs() const { return reliefs_.load(); }

  std::function<bool(std::string_view chunk)> FailWhen;
  std::function<bool(std::string_view chunk)> ShortOfMemory;
  // Set before the link opens: false only counts the bytes, for a flood that would
  // outgrow memory (and spend seconds copying it as it grows).
  bool KeepBytes = true;

 private:
  mutable std::mutex mutex_;
  std::atomic<int> reliefs_{0};
  int calls_ = 0;                               // guarded by mutex_
  std::string data_;                            // guarded by mutex_
  std::atomic<size_t> size_{0};                 // bytes taken (written under mutex_), read without it
  std::vector<size_t> sizes_;                   // guarded by mutex_
  std::vector<size_t> ends_;                    // guarded by mutex_: data size after each chunk
  std::vector<SteadyClock::time_point> times_;  // guarded by mutex_
};

// How a failed expectation shows a link state.
inline void PrintTo(LinkState state, std::ostream* out) {
  *out << "LinkState(" << static_cast<int>(state) << ")";
}

// A PbxLink on this (main) thread, its stream into a CollectingSink, and the state
// codes as the main thread receives them.
class LinkHarness {
 public:
  LinkHarness() : link(mainThread, loop, clock, &sink) {
    link.onReport = [this](ReportKind kind, const std::string& text) { reports.push_back({kind, text}); };
    link.onStateChanged = [this](LinkState s) {
      if (!mainThread.IsMainThread())
        ADD_FAILURE() << "state " << static_cast<int>(s) << " raised off the main thread";
      states.push_back(s);
      stateTimes.push_back(SteadyClock::now());
    };
    link.onLoginResult = [this](const LoginResult& result) { logins.push_back(result); };
    link.onDropped = [this](const std::string& reason) { drops.push_back(reason); };
  }

  // Settings as the core makes them, with the reader's pause shortened.
  static PbxLinkSettings Params(const std::string& host, int port, int pauseMs = 200, bool login = false,
                                const std::string& name = {}, const std::string& password = {}) {
    PbxLinkSettings p = MakePbxLinkSettings(host, port, login, name, password, true, 15);
    p.pauseMs = pauseMs;
    return p;
  }

  std::string Data() const { return sink.Data(); }
  // Serves the main thread until it has received n states: the wait before any look
  // at states, which the reader posts and this thread takes in its own time.
  ::testing::AssertionResult WaitStates(size_t n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpFor(
               mainThread, [&] { return states.size() >= n; }, timeout,
               std::to_string(n) + " link states at the main thread")
           << " (" << states.size() << " came)";
  }
  ::testing::AssertionResult WaitData(size_t bytes,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpFor(
               mainThread, [&] { return sink.Size() >= bytes; }, timeout,
               std::to_string(bytes) + " bytes at the sink")
           << " (" << sink.Size() << " came)";
  }
  // Serves the main thread until it has run every call posted to it before this one:
  // after it, the states posted before any event the test saw are all in states.
  ::testing::AssertionResult ServePosted(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto served = std::make_shared<bool>(false);
    mainThread.Queue([served] { *served = true; });
    return PumpFor(
        mainThread, [&] { return *served; }, timeout, "the main thread to run the calls posted to it");
  }
  // Serves the main thread until every closed reader has ended.
  ::testing::AssertionResult WaitReadersEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpFor(
               mainThread, [&] { return link.StoppingReaders() == 0; }, timeout, "the closed readers' ends")
           << " (" << link.StoppingReaders() << " still stopping)";
  }
  // Runs the loop (queued calls and the loop's delays, as the idle cycle's pause) until
  // pred holds or the timeout passed.
  bool RunLoopUntil(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!pred()) {
      if (SteadyClock::now() >= deadline) return pred();
      loop.RunOnce(2);
    }
    return true;
  }
  size_t Count(LinkState state) const {
    return static_cast<size_t>(std::count(states.begin(), states.end(), state));
  }

  MainThread mainThread;
  PlainEventLoop loop{mainThread};
  ManualClock clock{ToLocalTime({2023, 3, 15})};
  CollectingSink sink;
  std::vector<LinkState> states;                            // main thread only
  std::vector<SteadyClock::time_point> stateTimes;          // main thread only
  std::vector<LoginResult> logins;                          // main thread only: each dialogue's result
  std::vector<std::string> drops;                           // main thread only: each drop's reason
  std::vector<std::pair<ReportKind, std::string>> reports;  // main thread only: the link's lines
  PbxLink link;                                             // last: its readers end before the rest goes
};

}  // namespace tarvex::test
