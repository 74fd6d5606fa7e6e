#include "platform/ServiceNotifier.h"

#ifdef TARVEX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <algorithm>

namespace tarvex {

ServiceNotifier::ServiceNotifier() {
#ifdef TARVEX_HAVE_SYSTEMD
  uint64_t usec = 0;
  watchdogEnabled_ = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
#endif
}

bool ServiceNotifier::Available() {
#ifdef TARVEX_HAVE_SYSTEMD
  return true;
#else
  return false;
#endif
}

void ServiceNotifier::Ready() {
  Send("READY=1");
}

void ServiceNotifier::Reloading() {
  Send("RELOADING=1");
}

void ServiceNotifier::Stopping() {
  Send("STOPPING=1");
}

void ServiceNotifier::Status(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  const auto now = std::chrono::steady_clock::now();
  // A pace of one status per kStatusEvery with a credit of kStatusBurst (a generic cell
  // rate); the newest waits beyond it, for the next Watchdog.
  if (statusPace_ - now > kStatusEvery * (kStatusBurst - 1)) {
    statusWaits_ = true;
    return;
  }
  statusPace_ = std::max(statusPace_, now) + kStatusEvery;
  statusWaits_ = false;
  SendStatus();
}

void ServiceNotifier::Watchdog() {
  if (watchdogEnabled_) Send("WATCHDOG=1");
  if (statusWaits_) {
    statusWaits_ = false;
    statusPace_ = std::max(statusPace_, std::chrono::steady_clock::now()) + kStatusEvery;
    SendStatus();
  }
}

void ServiceNotifier::SendStatus() {
  // One line: the protocol separates its assignments by line ends.
  std::string line = status_;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  Send("STATUS=" + line);
}

void ServiceNotifier::Send([[maybe_unused]] const std::string& state) {
#ifdef TARVEX_HAVE_SYSTEMD
  // The 0 keeps NOTIFY_SOCKET in the environment, which later calls need.
  sd_notify(0, state.c_str());
#endif
}

}  // namespace tarvex
