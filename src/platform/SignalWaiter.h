#pragma once
// Waits on a thread of its own for signals that every thread keeps blocked, so that
// no work runs in a signal handler: each signal that arrives is handed to onSignal
// on the waiting thread.
//
// Threads: construction and destruction by the owner (which stops and joins the
// waiter); onSignal runs on the waiting thread and must only hand work over.

#include <signal.h>

#include <functional>

#include "platform/Thread.h"
#include "platform/UniqueFd.h"
#include "platform/WakeUpFd.h"

namespace tarvex {

class SignalWaiter final : public Thread {
 public:
  // Blocks the signals in the calling thread first: call it before any other thread
  // starts, so that every later thread inherits the mask.
  static void BlockSignals(const sigset_t& signalSet);

  SignalWaiter(const sigset_t& signalSet, std::function<void(int signal)> onSignal);
  ~SignalWaiter() override;

 protected:
  void Run() override;

 private:
  const UniqueFd signals_;  // a signalfd for the set
  const std::function<void(int)> onSignal_;
  WakeUpFd stop_;
};

}  // namespace tarvex
