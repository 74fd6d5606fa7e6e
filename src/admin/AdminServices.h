#pragma once
// The two ways an administrator asks a running relay what it does: the status socket
// (`tarvex --status`) and, when [System] MetricsAddress is set, GET /metrics. Both
// answer on threads of their own. A status request gathers what the main thread knows
// through one posted call, and the clients through the hub's loop, and waits for them
// a bounded time; the metrics read only counters. Nothing on the data path waits.
//
// Threads: construction and destruction on the main thread; the callbacks as each says.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "admin/RelayStatus.h"
#include "display/Report.h"
#include "platform/ThreadSafety.h"

namespace tarvex {

class ClientHub;
class MainThread;
class MetricsServer;
class StatusSocketServer;

class AdminServices {
 public:
  struct Sources {
    std::string settingsFile;
    // Runs on the main thread: everything but the clients.
    std::function<RelayStatus()> status;
    // Any thread, never waiting.
    std::function<RelayMetrics()> metrics;
    ClientHub* hub = nullptr;  // outlives this object
  };
  // How long a status request waits for the main thread and the hub.
  static constexpr std::chrono::milliseconds kGatherWait{1500};

  AdminServices(MainThread& mainThread, Sources sources);
  // Cuts a waiting request short, then stops both servers.
  ~AdminServices();
  AdminServices(const AdminServices&) = delete;
  AdminServices& operator=(const AdminServices&) = delete;

  // Answers on the socket at path; a socket that cannot be made is told through report
  // (the relay runs on without it).
  void ServeStatus(const std::string& path, const ReportSink& report);
  // Serves the metrics at address; throws std::runtime_error when it cannot be bound.
  // Returns the address and port bound.
  std::string ServeMetrics(const std::string& address);

  // The answer to one request line: "status json <settings file>" or "status text
  // <settings file>" (or without the file: whichever it is). "ok" and the status, or
  // "error" and why. Any thread but the main one.
  std::string Answer(const std::string& request) EXCLUDES(lock_);

 private:
  struct Pending;

  MainThread& mainThread_;
  Sources sources_;
  // Main thread only: cleared first in the destructor, so a posted gather that runs
  // later does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Mutex lock_;
  std::weak_ptr<Pending> waiting_ GUARDED_BY(lock_);
  bool closing_ GUARDED_BY(lock_) = false;
  std::unique_ptr<StatusSocketServer> status_;
  std::unique_ptr<MetricsServer> metrics_;
};

// Reads [System] MetricsAddress; throws std::runtime_error naming the setting when it
// is set and no numeric address and port.
void CheckMetricsAddress(const std::string& text);

}  // namespace tarvex
