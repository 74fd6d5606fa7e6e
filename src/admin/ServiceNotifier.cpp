#include "admin/ServiceNotifier.h"

#ifdef TARVEX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tarvex {

ServiceNotifier::ServiceNotifier() {
#ifdef TARVEX_HAVE_SYSTEMD
  uint64_t usec = 0;
  watchdogEnabled_ = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
  // Half the interval leaves a whole half for a late turn of the loop.
  if (watchdogEnabled_) watchdogPace_ = std::chrono::microseconds(std::max<uint64_t>(usec / 2, 1));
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
  // The service manager matches the reload to its own request by this time (sd_notify(3)).
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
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
  const auto now = std::chrono::steady_clock::now();
  // A caller's timer may come a little early; that must not cost a whole pace.
  if (watchdogEnabled_ && now - lastPing_ >= watchdogPace_ - watchdogPace_ / 20) {
    lastPing_ = now;
    Send("WATCHDOG=1");
  }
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
  sd_notify(0, state.c_str());
#endif
}

}  // namespace tarvex
