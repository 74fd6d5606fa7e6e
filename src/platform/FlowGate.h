#pragma once
// Lets the side that delivers the stream hold back the side that reads it. The client
// hub holds the gate while a client that keeps taking bytes is far behind, and the PBX
// reader reads nothing while it is held: the PBX's own send buffer then waits, so a
// burst neither grows memory nor pushes readers past their backlog limit. A client that
// takes nothing (or only a trickle) never holds the gate; it is dropped at its limit.
//
// Threads: Hold and Release from the delivering thread; IsHeld, Handle and Drain on
// the reading thread, which tests IsHeld before each read and touches the descriptor
// only while the gate is held, so an open gate costs the reads nothing.

#include <atomic>

#include "platform/WakeUpFd.h"

namespace tarvex {

class FlowGate {
 public:
  void Hold() { held_.store(true, std::memory_order_release); }
  // Signals only when the gate was held: a reader never waits on an open gate.
  void Release() {
    if (held_.exchange(false, std::memory_order_acq_rel)) released_.Signal();
  }
  bool IsHeld() const { return held_.load(std::memory_order_acquire); }
  // Readable after a Release until Drain: the reader waits on it while the gate is held.
  int Handle() const { return released_.Handle(); }
  void Drain() { released_.Drain(); }

 private:
  std::atomic<bool> held_{false};
  WakeUpFd released_;
};

}  // namespace tarvex
