#pragma once
// Lets the sides that take the stream hold back the side that reads it. The client hub
// holds the gate while a client that keeps taking bytes is far behind, the raw log
// writer while the disk takes the bytes slower than they come; the PBX reader reads
// nothing while anyone holds it: the PBX's own send buffer then waits, so a burst
// neither grows memory nor pushes a consumer past its backlog limit. A consumer that
// takes nothing (or only a trickle) never holds the gate; it is dropped at its limit.
//
// A hold may lapse by itself (HoldUntil): a holder that can hang where it cannot let go
// (a writer stuck in a system call on a hung disk) holds the reader only while it renews
// its hold, never for ever.
//
// Threads: each holder holds and releases from its own threads; IsHeld, WaitMs, Handle
// and Drain on the reading thread, which tests IsHeld before each read and touches the
// descriptor only while the gate is held, so an open gate costs the reads nothing.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/WakeUpFd.h"

namespace tarvex {

class FlowGate {
 public:
  using SteadyClock = std::chrono::steady_clock;
  enum class Holder : std::size_t { kClients, kRawLog };

  // Holds until Release.
  void Hold(Holder holder) { HoldFor(holder, kUntilReleased); }
  // Holds until Release or until lapse, whichever comes first; a later call moves the
  // lapse (renews the hold).
  void HoldUntil(Holder holder, SteadyClock::time_point lapse) {
    HoldFor(holder, std::max<std::int64_t>(Ticks(lapse), 1));
  }
  // Signals only when the holder held the gate: a reader never waits on an open gate.
  void Release(Holder holder) {
    if (holds_[Index(holder)].exchange(kNotHeld, std::memory_order_acq_rel) != kNotHeld) released_.Signal();
  }
  // Whether anyone holds it now (a lapsed hold does not).
  bool IsHeld() const {
    bool lapsing = false;
    for (const auto& hold : holds_) {
      const std::int64_t until = hold.load(std::memory_order_acquire);
      if (until == kUntilReleased) return true;
      lapsing = lapsing || until != kNotHeld;
    }
    // The clock is read only when a hold may lapse.
    return lapsing && WaitMs() != 0;
  }
  bool IsHeldBy(Holder holder) const {
    const std::int64_t until = holds_[Index(holder)].load(std::memory_order_acquire);
    return until == kUntilReleased || (until != kNotHeld && Ticks(SteadyClock::now()) < until);
  }
  // How long the reader may wait on Handle while the gate is held: -1 while a hold
  // ends only with a Release, else the time until the last hold lapses (0: none holds).
  int WaitMs() const {
    std::int64_t latest = kNotHeld;
    for (const auto& hold : holds_) {
      const std::int64_t until = hold.load(std::memory_order_acquire);
      if (until == kUntilReleased) return -1;
      latest = std::max(latest, until);
    }
    if (latest == kNotHeld) return 0;
    const std::int64_t left = latest - Ticks(SteadyClock::now());
    if (left <= 0) return 0;
    // Rounded up, so a wait never ends just before the lapse.
    const std::int64_t ms = (left + kTicksPerMs - 1) / kTicksPerMs;
    return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
  }
  // Readable after a Release until Drain: the reader waits on it while the gate is held.
  int Handle() const { return released_.Handle(); }
  void Drain() { released_.Drain(); }

 private:
  static constexpr std::int64_t kNotHeld = 0;
  static constexpr std::int64_t kUntilReleased = INT64_MAX;
  static constexpr std::int64_t kTicksPerMs = 1'000'000;
  static constexpr std::size_t kHolders = 2;

  static std::size_t Index(Holder holder) { return static_cast<std::size_t>(holder); }
  // Nanoseconds of the steady clock.
  static std::int64_t Ticks(SteadyClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  void HoldFor(Holder holder, std::int64_t until) {
    holds_[Index(holder)].store(until, std::memory_order_release);
  }

  // Per holder: kNotHeld, kUntilReleased, or the steady clock's nanoseconds when the hold lapses.
  std::array<std::atomic<std::int64_t>, kHolders> holds_{};
  WakeUpFd released_;
};

}  // namespace tarvex
