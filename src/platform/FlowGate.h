#pragma once
// Lets the side that delivers the stream hold back the side that reads it. The client
// hub holds the gate while even the clients that are still taking bytes are far behind,
// and the PBX reader reads nothing while it is held: the PBX's own send buffer then
// waits, and memory stays bounded by what the clients can take instead of growing
// with a burst. A client that takes nothing at all never holds the gate.
//
// Threads: Hold and Release from the delivering thread; IsHeld, Handle and Drain on
// the reading thread.

#include <atomic>

#include "platform/WakeUpFd.h"

namespace tarvex {

class FlowGate {
 public:
  void Hold() { held_.store(true, std::memory_order_release); }
  void Release() {
    held_.store(false, std::memory_order_release);
    released_.Signal();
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
