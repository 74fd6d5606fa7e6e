/*
 * Each report becomes a single notify assignment that passes through Send, which alone calls
 * sd_notify. Without TARVEX_HAVE_SYSTEMD, Send does nothing and watchdogEnabled_ stays false, so
 * callers need no build checks.
 */
#include "platform/ServiceNotifier.h"

#ifdef TARVEX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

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
  // status_ starts empty, so an empty first text sends nothing.
  if (text == status_) return;
  status_ = text;
  // One line: the protocol separates its assignments by line ends.
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  Send("STATUS=" + line);
}

void ServiceNotifier::Watchdog() {
  if (watchdogEnabled_) Send("WATCHDOG=1");
}

void ServiceNotifier::Send([[maybe_unused]] const std::string& state) {
#ifdef TARVEX_HAVE_SYSTEMD
  // The 0 keeps NOTIFY_SOCKET in the environment, which later calls need.
  sd_notify(0, state.c_str());
#endif
}

}  // namespace tarvex
