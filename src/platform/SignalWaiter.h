#pragma once
// Waits on a thread of its own for signals that every thread keeps blocked, so that
// no work runs in a signal handler: each signal that arrives is handed to onSignal
// on the waiting thread.
//
// Threads: construction and destruction by the owner (which stops and joins the
// waiter); onSignal runs on the waiting thread and must only hand work over.

#include <signal.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "platform/UniqueFd.h"
#include "platform/WakeUpFd.h"

namespace tarvex {

class SignalWaiter final {
 public:
  // Blocks the signals in the calling thread first: call it before any other thread
  // starts, so that every later thread inherits the mask.
  static void BlockSignals(const sigset_t& signalSet);

  SignalWaiter(const sigset_t& signalSet, std::function<void(int signal)> onSignal);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  void Run(const std::stop_token& stop);

  const UniqueFd signals_;  // a signalfd for the set
  const std::function<void(int)> onSignal_;
  WakeUpFd stopWake_;
  // Last: the thread ends before the members it uses go.
  std::jthread thread_;
};

}  // namespace tarvex
