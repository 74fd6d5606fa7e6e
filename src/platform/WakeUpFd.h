#pragma once
// An eventfd that one thread signals to wake another out of poll or epoll_wait.
// Move-only; closes itself.
//
// Threads: Signal from any thread; Drain and Handle on the thread that waits.

#include "platform/UniqueFd.h"

namespace tarvex {

class WakeUpFd {
 public:
  // Throws std::system_error when the system gives no descriptor.
  WakeUpFd();
  WakeUpFd(const WakeUpFd&) = delete;
  WakeUpFd& operator=(const WakeUpFd&) = delete;

  int Handle() const { return fd_.Get(); }
  // Makes the descriptor readable until the next Drain.
  void Signal();
  void Drain();

 private:
  UniqueFd fd_;
};

}  // namespace tarvex
