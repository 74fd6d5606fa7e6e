/*
 * Turns signals into plain reads from a descriptor on a dedicated thread. The signals must be
 * blocked first, or they take their normal disposition instead of waiting for the signalfd. The
 * destructor breaks the endless poll through a second descriptor.
 */
#include "platform/SignalWaiter.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/Worker.h"

namespace tarvex {

void SignalWaiter::BlockSignals(const sigset_t& signalSet) {
  pthread_sigmask(SIG_BLOCK, &signalSet, nullptr);
}

SignalWaiter::SignalWaiter(const sigset_t& signalSet, std::function<void(int)> onSignal)
    : signals_(::signalfd(-1, &signalSet, SFD_CLOEXEC | SFD_NONBLOCK)), onSignal_(std::move(onSignal)) {
  if (!signals_.IsOpen()) throw std::system_error(errno, std::generic_category(), "signalfd");
  thread_ = std::jthread([this](const std::stop_token& stop) { RunWorker([this, &stop] { Run(stop); }); });
}

SignalWaiter::~SignalWaiter() {
  // Woken at once, so a shutdown never waits for the next signal.
  thread_.request_stop();
  // Comes after request_stop, so the woken thread finds the loop condition false.
  stopWake_.Signal();
  thread_.join();
}

void SignalWaiter::Run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> waits{{{signals_.Get(), POLLIN, 0}, {stopWake_.Handle(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return;
    signalfd_siginfo info{};
    // Reads until the non-blocking descriptor is empty, so SIGHUP and SIGTERM pending together
    // give two calls from one wake-up.
    while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (onSignal_) onSignal_(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace tarvex
