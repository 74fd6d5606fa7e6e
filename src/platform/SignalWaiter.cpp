#include "platform/SignalWaiter.h"

#include <cerrno>
#include <ctime>

namespace tarvex {

namespace {
// How long one wait lasts before the stop request is tested again.
constexpr long kPollNs = 100L * 1000 * 1000;
}  // namespace

void SignalWaiter::BlockSignals(const sigset_t& signals) {
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

SignalWaiter::SignalWaiter(const sigset_t& signals, std::function<void(int)> onSignal)
    : signals_(signals), onSignal_(std::move(onSignal)) {
  Start();
}

SignalWaiter::~SignalWaiter() {
  Terminate();
  WaitFor();
}

void SignalWaiter::Execute() {
  const timespec pause{0, kPollNs};
  while (!Terminated()) {
    const int signal = sigtimedwait(&signals_, nullptr, &pause);
    if (signal > 0 && onSignal_) onSignal_(signal);
  }
}

}  // namespace tarvex
