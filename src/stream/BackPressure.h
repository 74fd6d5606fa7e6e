#pragma once
// The rule by which the client hub holds back the PBX reader: how far behind the clients
// are that should hold it. A client holds the source only while it makes progress (its
// socket took a good share of its queue lately) or, when nobody does (a busy machine
// rather than a stuck client), while it kept pace with the others: one that stopped
// while the others went on is stuck, and may only fall behind up to its backlog limit.
//
// Threads: one thread uses an object at a time (the hub's loop).

#include <chrono>
#include <cstddef>
#include <vector>

namespace tarvex {

class BackPressure {
 public:
  using SteadyClock = std::chrono::steady_clock;
  // A client whose socket took no good share of its queue for this long is not keeping up.
  static constexpr std::chrono::milliseconds kStalledAfter{25};
  // When no client keeps up, the reader waits at most this long for those that kept pace.
  static constexpr std::chrono::milliseconds kAllStalledPatience{2000};

  // Starts a new look at the clients.
  void Clear() { clients_.clear(); }
  // One client: its unsent bytes and when it last made progress.
  void Add(std::size_t backlog, SteadyClock::time_point lastProgress) {
    clients_.push_back({backlog, lastProgress});
  }
  // The backlog of the farthest client among those that hold the source now; 0 when none does.
  std::size_t Farthest(SteadyClock::time_point now) const;

 private:
  struct Pace {
    std::size_t backlog;
    SteadyClock::time_point lastProgress;
  };
  std::vector<Pace> clients_;  // kept between looks for its storage
};

}  // namespace tarvex
