#pragma once
// Tells a service manager how the program is, through systemd's notify protocol
// (libsystemd's sd_notify): ready once it serves, reloading (with the monotonic time
// the protocol asks for), stopping, its status line, and the watchdog's keep-alive. Without NOTIFY_SOCKET in
// the environment (started by hand), and in a build without libsystemd, every call does nothing.
//
// Threads: main thread only (the watchdog's keep-alive must come from the main loop, so
// that a frozen main thread stops it).

#include <chrono>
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
  // The status line; sent only when it changed, and at most a few in a row and then a
  // few a second (kStatusBurst, kStatusEvery), so a flood of changes costs a few
  // messages: a status that must wait for its pace is sent, the newest, by Watchdog.
  void Status(const std::string& text);
  // The keep-alive, when the service manager asked for one and half its interval passed
  // since the last, and a status that waited; call it from the main loop at least every
  // WatchdogPace (and every second, for a waiting status).
  void Watchdog();
  // Half of the watchdog's interval (WATCHDOG_USEC), the pace of the keep-alive; zero
  // when no keep-alive was asked for.
  std::chrono::microseconds WatchdogPace() const { return watchdogPace_; }

  static constexpr int kStatusBurst = 5;
  static constexpr std::chrono::milliseconds kStatusEvery{200};
  bool WatchdogEnabled() const { return watchdogEnabled_; }

 private:
  void Send(const std::string& state);
  void SendStatus();

  bool watchdogEnabled_ = false;
  std::chrono::microseconds watchdogPace_{0};
  std::chrono::steady_clock::time_point lastPing_{};
  std::string status_;
  std::chrono::steady_clock::time_point statusPace_{};
  bool statusWaits_ = false;
};

}  // namespace tarvex
