#pragma once
// Tells a service manager how the program is, through systemd's notify protocol
// (libsystemd's sd_notify): ready once it serves, reloading, stopping, its status line,
// and the watchdog's keep-alive. Without NOTIFY_SOCKET in the environment (started by
// hand), and in a build without libsystemd, every call does nothing.
//
// Threads: main thread only (the watchdog's keep-alive must come from the main loop, so
// that a frozen main thread stops it).

#include <string>

namespace tarvex {

class ServiceNotifier {
 public:
  // Reads the watchdog's interval from the environment (WATCHDOG_USEC, WATCHDOG_PID).
  ServiceNotifier();

  // Whether this build speaks the protocol (it was built with libsystemd).
  static bool Available();

  void Ready();
  void Reloading();
  void Stopping();
  // The status line; sent only when it changed.
  void Status(const std::string& text);
  // The keep-alive, when the service manager asked for one; call it from the main loop.
  void Watchdog();
  bool WatchdogEnabled() const { return watchdogEnabled_; }

 private:
  void Send(const std::string& state);

  bool watchdogEnabled_ = false;
  std::string status_;
};

}  // namespace tarvex
