// The parts of the core that answer an administrator: the status socket's record, the
// metrics' counters, and starting both.

#include <future>
#include <memory>

#include "admin/AdminServices.h"
#include "clients/ClientHub.h"
#include "core/Application.h"
#include "core/Texts.h"
#include "pbx/PbxLink.h"
#include "platform/Paths.h"
#include "platform/TextFormat.h"
#include "platform/Version.h"
#include "rawlog/RawLogWriter.h"
#include "settings/Settings.h"

namespace tarvex {

namespace {

std::string DescribeInput(const PbxLinkSettings& params) {
  switch (params.input) {
    case PbxInputKind::kConnect:
      return "connect " + params.host + ":" + std::to_string(params.port);
    case PbxInputKind::kListen:
      return "listen on port " + std::to_string(params.port) + " for " + params.host;
    case PbxInputKind::kSerial:
      return "serial " + params.serialDevice;
  }
  // Reached only by a value outside the three cases; without a default label, compilers can warn
  // when a new input kind is not handled here.
  return "";
}

}  // namespace

// Runs on the main thread because it reads the link's history and the settings without a lock.
// Parts that are not built leave their fields at the defaults.
RelayStatus Application::StatusNow() const {
  RelayStatus status;
  status.settings = paths_.SettingsFile();
  if (link_) {
    status.link.input = DescribeInput(link_->Params());
    LinkState state = linkWatcher_.History().State();
    // Opened, and no state told yet: its first attempt is under way.
    if (!link_->IsRunning())
      state = LinkState::kClosed;
    else if (state == LinkState::kClosed)
      state = LinkState::kConnecting;
    // Only the state is adjusted to whether the link runs; the time, reason and login below stay
    // as the history holds them.
    status.link.state = LinkStateName(state);
    status.link.since = linkWatcher_.History().Since();
    status.link.reason = linkWatcher_.History().Reason();
    status.link.login = linkWatcher_.History().LastLogin();
  }
  // Relaxed loads suffice since each counter stands alone, but the byte count and the time of the
  // last byte may come from different moments.
  status.link.bytes = counters_.pbxBytes.load(std::memory_order_relaxed);
  status.link.lastByte = WallTimeFromMs(counters_.lastByteMs.load(std::memory_order_relaxed));
  status.rawLog.enabled = settings_ && settings_->rawLogEnabled.load();
  if (rawLog_) {
    // One copy is taken so that file, size and error belong to the same look at the writer.
    const RawLogWriter::State state = rawLog_->CurrentState();
    status.rawLog.file = state.file;
    status.rawLog.size = state.size;
    status.rawLog.error = state.error;
  }
  // The writer's own error comes first; RawLogProblem fills in only when there is none, for
  // instance when the folder cannot be locked.
  if (status.rawLog.error.empty()) status.rawLog.error = RawLogProblem();
  return status;
}

// The two snapshot requests each wait up to kListedClientsPatience, so with a hub loop that does
// not answer a call can take about 2 x 1000 ms.
RelayMetrics Application::MetricsNow() const {
  RelayMetrics metrics;
  metrics.version = TARVEX_VERSION;
  metrics.startMs = counters_.startMs.load(std::memory_order_relaxed);
  metrics.pbxConnected = counters_.pbxConnected.load(std::memory_order_relaxed);
  metrics.pbxBytes = counters_.pbxBytes.load(std::memory_order_relaxed);
  metrics.lastByteMs = counters_.lastByteMs.load(std::memory_order_relaxed);
  metrics.pbxConnects = counters_.pbxConnects.load(std::memory_order_relaxed);
  metrics.pbxLoginsRefused = counters_.pbxLoginsRefused.load(std::memory_order_relaxed);
  metrics.lastReloadMs = counters_.lastReloadMs.load(std::memory_order_relaxed);
  metrics.lastReloadApplied = counters_.lastReloadApplied.load(std::memory_order_relaxed);
  if (link_) {
    metrics.pbxPushesRefused = link_->RefusedPeersTotal();
    metrics.pbxConnectFailures = link_->ConnectFailuresTotal();
  }
  if (hub_) {
    metrics.clients = hub_->ClientCount();
    metrics.clientsArrived = hub_->ArrivalsTotal();
    metrics.clientsRefused = hub_->RefusedTotal();
    metrics.clientsDropped = hub_->DroppedTotal();
    metrics.catchUpBytes = hub_->CatchUpBytesTotal();
    // The loop index is cast to the reason, so the enumerators must run from 0 without gaps up to
    // kClientDepartureReasons - 1.
    for (std::size_t reason = 0; reason < kClientDepartureReasons; ++reason)
      metrics.clientDepartures[reason] = hub_->DeparturesTotal(static_cast<ClientDepartureReason>(reason));
    metrics.listedClients = ListedClientsNow();
    metrics.tlsClients = TlsClientsNow();
  }
  if (rawLog_) {
    metrics.rawLogBytes = rawLog_->BytesWritten();
    metrics.rawLogErrors = rawLog_->FailedWrites();
    metrics.rawLogPendingBytes = rawLog_->PendingBytes();
    metrics.rawLogMissedBytes = rawLog_->MissedBytesTotal();
    metrics.rawLogFailing = !rawLog_->CurrentState().error.empty();
  }
  metrics.logLinesDropped = window_.DroppedLogLines();
  // A folder lock that fails counts as a failing raw log even when the last write succeeded or no
  // writer exists.
  metrics.rawLogFailing = metrics.rawLogFailing || rawLogKeeper_.LockFails();
  // Off, the raw log fails nothing.
  if (settings_ && !settings_->rawLogEnabled.load()) metrics.rawLogFailing = false;
  return metrics;
}

// Uses hub_ unchecked, so the caller makes sure that it exists, as MetricsNow does.
std::vector<ListedClientSnapshot> Application::ListedClientsNow() const {
  // The hub's loop builds it between two turns; a loop that does not answer in time
  // (it is stopping) leaves the listed clients out of this scrape.
  auto answer = std::make_shared<std::promise<std::vector<ListedClientSnapshot>>>();
  // The promise is shared with the callback because the hub may answer after the wait was given
  // up; the late answer then lands in a promise that is still alive and is discarded.
  std::future<std::vector<ListedClientSnapshot>> listed = answer->get_future();
  hub_->RequestListedSnapshot(
      [answer](std::vector<ListedClientSnapshot> snapshot) { answer->set_value(std::move(snapshot)); });
  if (listed.wait_for(kListedClientsPatience) != std::future_status::ready) return {};
  return listed.get();
}

std::vector<ClientSnapshot> Application::TlsClientsNow() const {
  // As the listed clients: a loop that does not answer in time leaves them out.
  auto answer = std::make_shared<std::promise<std::vector<ClientSnapshot>>>();
  std::future<std::vector<ClientSnapshot>> clients = answer->get_future();
  hub_->RequestSnapshot([answer](std::vector<ClientSnapshot> snapshot) {
    // An empty tlsProtocol marks a client without TLS. The filter works on the callback's own
    // copy: of three clients with "TLSv1.3", "" and "", one is left.
    std::erase_if(snapshot, [](const ClientSnapshot& client) { return client.tlsProtocol.empty(); });
    answer->set_value(std::move(snapshot));
  });
  if (clients.wait_for(kListedClientsPatience) != std::future_status::ready) return {};
  return clients.get();
}

// The sources keep this and a plain pointer to the hub, so the hub must be built before this runs,
// and admin_ must be gone before the hub or anything the callbacks read.
void Application::StartAdminServices() {
  linkWatcher_.NoteHistoryStart();
  AdminServices::Sources sources;
  sources.settingsFile = paths_.SettingsFile();
  sources.status = [this] { return StatusNow(); };
  sources.metrics = [this] { return MetricsNow(); };
  sources.hub = hub_.get();
  admin_ = std::make_unique<AdminServices>(mainThread_, std::move(sources));
  // The status socket is served before the metrics are tried, so a metrics address that throws
  // does so with admin_ already set.
  admin_->ServeStatus(paths_.StatusSocket(),
                      [this](ReportKind kind, const std::string& text) { Report(kind, text); });
  // An empty address means no metrics. The message is built from what ServeMetrics returns, so it
  // is reported only once serving has begun.
  if (!settings_->metricsAddress.empty())
    Report(ReportKind::kMessage,
           FormatText(kServesMetricsAt, admin_->ServeMetrics(settings_->metricsAddress).c_str()));
}

}  // namespace tarvex
