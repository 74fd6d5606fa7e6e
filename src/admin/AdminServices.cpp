/*
 * Answers status requests and serves the metrics of a running relay. A status request posts a
 * gather to the main thread, which fills a shared Pending record and then asks the client hub for
 * its snapshot. The asking thread sleeps on that record until both parts are in, the time is up or
 * the destructor cancels. Metrics skip this path: their callback makes the text at once.
 */
#include "admin/AdminServices.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "admin/MetricsServer.h"
#include "admin/StatusSocket.h"
#include "clients/ClientHub.h"
#include "platform/MainThread.h"

namespace tarvex {

// Each posted callback holds this by shared_ptr, so an answer that comes after the wait has ended
// still writes to live memory. AdminServices keeps only a weak_ptr to it.
struct AdminServices::Pending {
  Mutex lock;
  std::condition_variable changed;
  RelayStatus status GUARDED_BY(lock);  // as the rest
  std::vector<ClientSnapshot> clients;
  bool haveStatus = false;
  bool haveClients = false;
  bool cancelled = false;
};

namespace {

// Equal text is settled without the file system, so a path that no longer exists still matches
// itself. With an error code, equivalent returns false instead of throwing.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error);
}

}  // namespace

void CheckMetricsAddress(const std::string& text) {
  if (text.empty()) return;
  try {
    ParseMetricsEndpoint(text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("Settings: [System] MetricsAddress: ") + e.what());
  }
}

AdminServices::AdminServices(MainThread& mainThread, Sources sources)
    : mainThread_(mainThread), sources_(std::move(sources)) {}

// New requests are turned away and the waiting one is woken before the servers go, so that request
// need not sit out its 1500 ms.
AdminServices::~AdminServices() {
  *alive_ = false;
  {
    MutexLock lock(lock_);
    closing_ = true;
    if (const auto pending = waiting_.lock()) {
      MutexLock pendingLock(pending->lock);
      pending->cancelled = true;
      pending->changed.notify_all();
    }
  }
  status_.reset();
  metrics_.reset();
}

void AdminServices::ServeStatus(const std::string& path, const ReportSink& report) {
  try {
    status_ = std::make_unique<StatusSocketServer>(
        path, [this](const std::string& request) { return Answer(request); });
  } catch (const std::exception& e) {
    if (report) report(ReportKind::kError, e.what());
  }
}

std::string AdminServices::ServeMetrics(const std::string& address) {
  metrics_ = std::make_unique<MetricsServer>(address, [this] { return FormatMetrics(sources_.metrics()); });
  return metrics_->Bound();
}

std::string AdminServices::Answer(const std::string& request) {
  bool json = false;
  std::string settings;
  // Without a settings file, whichever copy answers tells its status (`--status` alone,
  // which asks every copy it finds).
  if (request == "status json" || request == "status text") {
    json = request == "status json";
    settings = sources_.settingsFile;
  } else if (request.rfind("status json ", 0) == 0) {
    // Both prefixes are 12 characters long with their last space: "status json /a.ini" leaves
    // "/a.ini".
    json = true;
    settings = request.substr(12);
  } else if (request.rfind("status text ", 0) == 0) {
    settings = request.substr(12);
  } else {
    return "error unknown request\n";
  }
  if (settings != sources_.settingsFile && !SameFile(settings, sources_.settingsFile))
    return "error the relay that answers runs with " + sources_.settingsFile + "\n";

  auto pending = std::make_shared<Pending>();
  {
    MutexLock lock(lock_);
    // Checked under the lock that guards the destructor's change, so a request either sees
    // closing_ or is found in waiting_ and cancelled.
    if (closing_) return "error the relay is stopping\n";
    waiting_ = pending;
  }
  // Captures copies and not this, as the call may run after the object is gone.
  mainThread_.Queue([alive = alive_, pending, gather = sources_.status, hub = sources_.hub] {
    if (!*alive) return;
    RelayStatus status = gather();
    {
      MutexLock lock(pending->lock);
      pending->status = std::move(status);
      pending->haveStatus = true;
    }
    pending->changed.notify_all();
    if (!hub) {
      MutexLock lock(pending->lock);
      pending->haveClients = true;
      pending->changed.notify_all();
      return;
    }
    hub->RequestSnapshot([pending](std::vector<ClientSnapshot> clients) {
      MutexLock lock(pending->lock);
      pending->clients = std::move(clients);
      pending->haveClients = true;
      pending->changed.notify_all();
    });
  });
  MutexLock lock(pending->lock);
  const bool done =
      pending->changed.wait_for(lock.Native(), kGatherWait, [&pending]() REQUIRES(pending->lock) {
        return (pending->haveStatus && pending->haveClients) || pending->cancelled;
      });
  // The wait also ends as done when cancelled, hence the second test.
  if (!done || pending->cancelled) return "error the relay did not answer in time\n";
  RelayStatus status = std::move(pending->status);
  status.clients = std::move(pending->clients);
  return "ok\n" + (json ? FormatStatusJson(status) : FormatStatusLines(status));
}

}  // namespace tarvex
