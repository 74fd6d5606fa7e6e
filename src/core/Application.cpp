#include "core/Application.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "admin/AdminServices.h"
#include "admin/ServiceNotifier.h"
#include "clients/ClientHub.h"
#include "clients/SerialOutput.h"
#include "core/ClientReportFilter.h"
#include "core/SettingsApplier.h"
#include "display/CallLog.h"
#include "display/CallLogFeed.h"
#include "pbx/PbxLink.h"
#include "platform/EventLoop.h"
#include "platform/InstanceLock.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/TextFormat.h"
#include "rawlog/CursorKeeper.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogWriter.h"
#include "settings/Settings.h"
#include "stream/Chunk.h"
#include "stream/FlowGate.h"

namespace tarvex {

class Application::RelayFanOut final : public ChunkSink {
 public:
  explicit RelayFanOut(Application& app) : app_(app) {}

  // Memory that runs out in the hub's Publish throws before anything took the chunk, so
  // the reader can hand it on again; the raw log and the call log never throw (they
  // count or drop what they cannot keep, and say so).
  void Consume(const ChunkRef& chunk) override {
    // While raw logging is off nothing is queued for it, so switching it on starts
    // with the bytes that arrive from then on. Decided before the clients get the chunk:
    // bytes a client may already hold when logging is switched on are not logged.
    const bool rawLog = app_.settings_ && app_.settings_->rawLogEnabled.load() && app_.rawLog_;
    // The hub numbers the stream; the raw log notes where each number went, so a
    // client's cursor can be found in the day files.
    if (app_.hub_) {
      const std::uint64_t offset = app_.hub_->Publish(chunk);
      if (rawLog) app_.rawLog_->Add(chunk, offset);
    } else if (rawLog) {
      app_.rawLog_->Add(chunk);
    }
    if (app_.callLogFeed_) app_.callLogFeed_->Consume(chunk);
    {
      // Held only for the queueing: the serial consumer never waits for its line here,
      // and never throws (what it cannot keep it drops, and says so).
      MutexLock lock(app_.serialOutMutex_);
      if (app_.serialOut_) app_.serialOut_->Consume(chunk);
    }
    app_.counters_.NoteChunk(chunk->Size());
  }

  // The client furthest behind goes first; when no client holds much, the raw log's
  // queue stops growing.
  void RelieveMemory() override {
    if (app_.hub_ && app_.hub_->DropFurthestForLackOfMemory()) return;
    if (app_.rawLog_) app_.rawLog_->RelieveMemory();
  }

 private:
  Application& app_;
};

std::string FormatStatusText(bool pbxConnected, int clientCount) {
  return FormatText(kStatusLineFormat, pbxConnected ? kPbxConnected : kPbxNotConnected, clientCount);
}

std::string FormatNotAcceptingText(int clientCount) {
  return FormatText(kStatusLineFormat, kNotAcceptingClients, clientCount);
}

Application::Application(WindowServices& window, MainThread& mainThread, const Clock& clock,
                         const Paths& paths, SecretStore& secrets)
    : window_(window),
      mainThread_(mainThread),
      clock_(clock),
      paths_(paths),
      secrets_(secrets),
      linkWatcher_(clock, counters_,
                   [this](ReportKind kind, const std::string& text) { Report(kind, text); }),
      rawLogKeeper_(clock, paths.SettingsFile() + " (process " + std::to_string(::getpid()) + ")",
                    [this](ReportKind kind, const std::string& text) { Report(kind, text); }) {
  counters_.startMs.store(WallMsNow(), std::memory_order_relaxed);
}

Application::~Application() {
  if (!destroyed_) Stop();
}

void Application::Report(ReportKind kind, const std::string& text) {
  if (!reporting_) return;
  window_.LogMessage(LogEvent{clock_.Now(), kind, text});
}

bool Application::Start() {
  assert(mainThread_.IsMainThread());
  try {
    reporting_ = true;
    if (instanceLock_ && instanceLock_->GetState() == InstanceLock::State::kUnusable)
      Report(ReportKind::kError, FormatText(kLockUnusableFormat, instanceLock_->Path().c_str(),
                                            instanceLock_->Problem().c_str()));
    if (LineView* lineView = window_.CallLogView()) {
      callLog_ = std::make_unique<CallLog>(*lineView);
      callLogFeed_ = std::make_unique<CallLogFeed>(mainThread_, *callLog_);
    }

    LoadSettings();
    rawLogKeeper_.LockFolder(*settings_);
    BuildRawLog();
    BuildLink();
    CheckedLists lists = CheckSettings(*settings_);
    std::shared_ptr<const TlsCredentials> clientTls = lists.clientTls;
    // The link was built before its TLS credentials were read.
    pbxTls_ = lists.pbxTls;
    ApplyLinkSettings();
    StartHub(std::move(lists));
    ApplySerialOut();
    ApplyTlsPort(*settings_, std::move(clientTls));
    // A port that cannot be bound ends the start-up (a program without windows exits);
    // the window stays, with everything else started, and the tick tries the port again.
    const bool ends = window_.FailedStartUpEnds();
    if (const auto failure = Listen(ends ? BindFailureLine::kNone : BindFailureLine::kAlways)) {
      window_.ReportError(*failure);
      if (ends) return false;
      StartAdminServices();
      ApplyRetention();
      return false;
    }

    StartAdminServices();
    ApplyRetention();
    if (notifier_) notifier_->Ready();
    Defer(DeferredWork::kRefreshStatus);
    // A link that stays connected opens now, not with the first client.
    if (LinkWanted()) Defer(DeferredWork::kOpenLink);
    return true;
  } catch (const std::exception& e) {
    window_.ReportError(e.what());
  } catch (...) {
    window_.ReportError("Unknown error");
  }
  return false;
}

void Application::LoadSettings() {
  settings_ = std::make_unique<Settings>(paths_, secrets_);
  settings_->onReport = [this](ReportKind kind, const std::string& text) { Report(kind, text); };
  {
    std::error_code error;
    awaitingFirstSettings_ =
        window_.EditsSettings() && std::filesystem::symlink_status(paths_.SettingsFile(), error).type() ==
                                       std::filesystem::file_type::not_found;
  }
  settings_->Load();
  // Without settings the window would show a port and nothing else: say what to do.
  if (awaitingFirstSettings_) {
    Report(ReportKind::kMessage, kNoPbxSetYet);
    linkWatcher_.NoteNoSettingsYet();
  }
}

void Application::BuildRawLog() {
  rawLogPositions_ = std::make_unique<RawLogPositions>(clock_);
  rawLog_ = std::make_unique<tarvex::RawLogWriter>(mainThread_, clock_, rawLogPositions_.get());
  cursors_ = std::make_unique<CursorKeeper>(mainThread_, *rawLogPositions_, paths_.CursorFile());
  SettingsApplier(PartsNow()).ApplyRawLog(*settings_);
  // A failure and a recovery also change what the status line says of the raw log.
  rawLog_->onReport = [this](ReportKind kind, const std::string& text) {
    Report(kind, text);
    if (link_) RefreshStatus();
  };
  cursors_->onReport = [this](ReportKind kind, const std::string& text) { Report(kind, text); };
  const CursorKeeper::Loading cursorsLoaded = cursors_->Load();
  cursorProblem_ = cursorsLoaded.problem;
  cursorsPartlyRead_ = cursorsLoaded.partly;
}

void Application::BuildLink() {
  fanOut_ = std::make_unique<RelayFanOut>(*this);
  flowGate_ = std::make_unique<FlowGate>();
  link_ = std::make_unique<PbxLink>(mainThread_, window_.Loop(), clock_, fanOut_.get());
  link_->SetFlowGate(flowGate_.get());
  ApplyLinkSettings();
  link_->onStateChanged = [this](LinkState state) { LinkStateChanged(state); };
  link_->onConnectFailed = [this](const std::string& host, int port, const std::string& reason) {
    LinkConnectFailed(host, port, reason);
  };
  link_->onReport = [this](ReportKind kind, const std::string& text) { Report(kind, text); };
  link_->onDropped = [this](const std::string& reason) { LinkDropped(reason); };
  link_->onLoginResult = [this](const LoginResult& result) { LinkLoginResult(result); };
}

void Application::StartHub(CheckedLists lists) {
  clientReports_ = std::make_unique<ClientReportFilter>(
      clock_, [this](ReportKind kind, const std::string& text) { Report(kind, text); });
  hub_ = std::make_unique<ClientHub>(mainThread_);
  hub_->SetFlowGate(flowGate_.get());
  rawLog_->SetFlowGate(flowGate_.get());
  hub_->EnableCatchUp(*rawLogPositions_, *cursors_);
  catchUpListed_ = SettingsApplier(PartsNow()).ApplyClients(*settings_, std::move(lists));
  // Listed clients then start live, and the line says why; no file yet is no error
  // (the first start with a list).
  if (catchUpListed_ && !cursorProblem_.empty()) {
    std::error_code error;
    const bool exists = std::filesystem::symlink_status(paths_.CursorFile(), error).type() !=
                        std::filesystem::file_type::not_found;
    Report(exists ? ReportKind::kError : ReportKind::kMessage,
           FormatText(cursorsPartlyRead_ ? kCursorsPartlyRead : kCursorsNotRead, cursorProblem_.c_str()));
  }
  hub_->onReport = [this](ReportKind kind, const std::string& text) {
    if (clientReports_) clientReports_->Report(kind, text);
  };
  hub_->onClientEvent = [this](const ClientEvent& event) {
    if (clientReports_) clientReports_->Tell(event);
  };
  hub_->onClientCountChanged = [this] { ClientCountChanged(); };
  hub_->Start();
}

void Application::Stop() {
  assert(mainThread_.IsMainThread());
  destroyed_ = true;
  if (notifier_ && link_) notifier_->Stopping();
  // Before anything they read goes.
  admin_.reset();

  // The reference goes first: a state change that the ending reader still posts
  // finds no link and leaves it alone. The reader ends before anything it feeds.
  if (link_) {
    std::unique_ptr<PbxLink> pipe = std::move(link_);
    pipe.reset();
  }
  fanOut_.reset();
  {
    std::unique_ptr<SerialOutput> serialOut;
    {
      MutexLock lock(serialOutMutex_);
      serialOut = std::move(serialOut_);
    }
  }
  if (hub_) {
    std::unique_ptr<ClientHub> listener = std::move(hub_);
    listener.reset();
  }
  if (rawLog_) {
    rawLog_->Stop();
    rawLog_->WaitForEnd();
    // Its final write may still report, so the system log outlives it.
    std::unique_ptr<tarvex::RawLogWriter> writer = std::move(rawLog_);
    writer.reset();
  }
  // After the writer, which may still hold it.
  flowGate_.reset();
  // The writer has written its last byte: another copy may take the folder now.
  rawLogKeeper_.ReleaseLock();
  // After the hub's last cursors and the writer's last bytes: the final save is exact.
  cursors_.reset();
  rawLogPositions_.reset();
  // Reports that ended threads queued without waiting refer to this application: they run now,
  // while the system log still exists, never after it is gone.
  mainThread_.RunQueuedCalls();
  if (clientReports_) clientReports_->Flush();
  clientReports_.reset();
  reporting_ = false;
  callLogFeed_.reset();
  // reset() empties the member before the object goes, so nothing reaches a half-destroyed one.
  callLog_.reset();
  settings_.reset();
}

std::optional<std::string> Application::Listen(BindFailureLine line) {
  std::string failure;
  try {
    hub_->StartListening(settings_->clientListenAddress, settings_->clientPort);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    bindFailure_.clear();
    return std::nullopt;
  }
  const bool told = line == BindFailureLine::kUnlessRepeated && failure == bindFailure_;
  bindFailure_ = failure;
  if (!told) {
    if (line != BindFailureLine::kNone) Report(ReportKind::kError, failure);
    RefreshStatus();
  }
  return failure;
}

void Application::RecheckInstanceLock() {
  const char* path = instanceLock_->Path().c_str();
  switch (instanceLock_->Recheck()) {
    case InstanceLock::Change::kNone:
      break;
    case InstanceLock::Change::kRemade:
      Report(ReportKind::kMessage, FormatText(kLockRemadeFormat, path));
      break;
    case InstanceLock::Change::kTakenByAnother:
      Report(ReportKind::kError, FormatText(kLockTakenFormat, path));
      break;
    case InstanceLock::Change::kUnusable:
      Report(ReportKind::kError, FormatText(kLockUnusableFormat, path, instanceLock_->Problem().c_str()));
      break;
  }
}

std::string Application::RawLogProblem() const {
  if (!settings_ || !settings_->rawLogEnabled.load()) return {};
  if (rawLog_) {
    std::string error = rawLog_->CurrentState().error;
    if (!error.empty()) return error;
  }
  return rawLogKeeper_.LockProblem();
}

void Application::OnTick() {
  assert(mainThread_.IsMainThread());
  if (instanceLock_ && reporting_) RecheckInstanceLock();
  if (settings_) rawLogKeeper_.RetryLock(*settings_);
  if (clientReports_) clientReports_->Tick();
  if (!link_) return;
  // The keep-alive comes from here, the main loop: a frozen main thread stops it.
  if (notifier_) notifier_->Watchdog();
  // A client port that could not be bound is tried again every second.
  if (!bindFailure_.empty() && hub_ && settings_) {
    if (!Listen(BindFailureLine::kUnlessRepeated)) RefreshStatus();  // accepting again
  }
  // Records that came right after the last display step are shown now at the latest.
  if (callLogFeed_) callLogFeed_->ShowIfPending();
  link_->Tick();
  if (LinkWanted() && !link_->IsOpen()) Defer(DeferredWork::kOpenLink);
  if (linkWatcher_.CheckForSilence(link_->LastDataAt(), link_->IsRunning(),
                                   settings_ ? settings_->noDataAlarmMinutes : 0))
    RefreshStatus();
  if (rawLogKeeper_.RetentionDue()) ApplyRetention();
}

void Application::ApplySerialOut() {
  std::optional<SerialOutTarget> target;
  try {
    target = settings_->SerialOut();
  } catch (const std::exception& e) {
    // Checked before the settings were taken; a value that still fails serves no one.
    Report(ReportKind::kError, e.what());
  }
  const std::size_t backlog = static_cast<std::size_t>(settings_->maxClientBacklogKB) * 1024;
  serialOutWanted_ = target.has_value();
  if (target && serialOutBacklog_ == backlog) {
    MutexLock lock(serialOutMutex_);
    if (serialOut_ && serialOut_->Target() == *target) return;
  }
  std::unique_ptr<SerialOutput> fresh;
  if (target) {
    fresh = std::make_unique<SerialOutput>(mainThread_, *target, backlog);
    fresh->onReport = [this](ReportKind kind, const std::string& text) { Report(kind, text); };
  }
  serialOutBacklog_ = backlog;
  // The old one goes first: a pseudo-terminal's link is free for the new one.
  {
    std::unique_ptr<SerialOutput> old;
    {
      MutexLock lock(serialOutMutex_);
      old = std::move(serialOut_);
    }
  }
  if (fresh) fresh->Start();
  MutexLock lock(serialOutMutex_);
  serialOut_ = std::move(fresh);
}

bool Application::LinkWanted() const {
  // An exchange that connects to us or prints on a serial line sends whether or not
  // anybody reads: the input is open from start-up on, so the raw log has every record.
  const bool alwaysOpen = link_ && link_->Params().input != PbxInputKind::kConnect;
  // Send targets are read whether or not one is connected now: a target away gets what
  // it missed when it is back.
  const bool sending = settings_ && !settings_->sendTo.empty();
  return (hub_ && hub_->ToldClientCount() > 0) || (settings_ && settings_->stayConnected) || catchUpListed_ ||
         sending || alwaysOpen || serialOutWanted_;
}

void Application::ApplyRetention() {
  const bool kept = settings_ && rawLog_;
  rawLogKeeper_.ApplyRetention(kept ? rawLog_->Folder() : std::string(), kept ? settings_->rawLogKeepDays : 0,
                               rawLogPositions_ ? rawLogPositions_->OldestPinnedDay() : std::nullopt);
}

void Application::DoDeferredWork(DeferredWork work) {
  switch (work) {
    case DeferredWork::kRefreshStatus:
      RefreshStatus();
      break;
    case DeferredWork::kOpenLink:
      OpenLink();
      break;
  }
}

std::function<void(int code)> Application::DeferredWorkHandler() {
  return [this](int code) {
    if (code == static_cast<int>(DeferredWork::kRefreshStatus) ||
        code == static_cast<int>(DeferredWork::kOpenLink)) {
      DoDeferredWork(static_cast<DeferredWork>(code));
    }
  };
}

void Application::Defer(DeferredWork work) {
  window_.Loop().PostNotification(static_cast<int>(work));
}

void Application::OpenLink() {
  if (link_) link_->Open();
}

void Application::CloseLink() {
  if (!link_) return;
  // Only asks the reader to stop: nothing here waits for a thread.
  link_->Close();
  link_->ForgetLastFailure();
  linkWatcher_.NoteClosed();
  // Not the tick of a connection: the link is down now.
  Report(ReportKind::kStateDown, kPbxDisconnected);
}

void Application::ClientCountChanged() {
  // Once the listener is being released its events have nothing left to tell.
  if (!hub_) return;
  if (!LinkWanted() && link_ && link_->IsOpen()) CloseLink();
  RefreshStatus();
}

void Application::LinkStateChanged(LinkState state) {
  linkWatcher_.NoteState(state);
  // At shutdown the link is released before its worker's last hand-over runs.
  if (link_) RefreshStatus();
}

void Application::LinkConnectFailed(const std::string& host, int port, const std::string& reason) {
  linkWatcher_.NoteConnectFailed(host, port, reason);
  if (link_) RefreshStatus();
}

void Application::LinkDropped(const std::string& reason) {
  linkWatcher_.NoteDropped(reason, link_ && link_->Params().input == PbxInputKind::kConnect);
  if (link_) RefreshStatus();
}

void Application::LinkLoginResult(const LoginResult& result) {
  linkWatcher_.NoteLoginResult(result, link_ ? std::max(link_->Params().pauseMs, 1000) / 1000 : 3);
}

void Application::TellWhatFollowsFirstSettings() {
  awaitingFirstSettings_ = false;
  linkWatcher_.NoteSettingsGiven();
  const PbxLinkSettings& params = link_->Params();
  switch (params.input) {
    case PbxInputKind::kConnect:
      Report(ReportKind::kMessage,
             FormatText(link_->IsRunning() ? kSettingsSavedDialNow : kSettingsSavedDialLater,
                        settings_->pbxAddress.c_str(), settings_->pbxPort));
      break;
    case PbxInputKind::kListen:
      Report(ReportKind::kMessage, FormatText(kSettingsSavedListen, settings_->pbxAddress.c_str()));
      break;
    case PbxInputKind::kSerial:
      Report(ReportKind::kMessage, FormatText(kSettingsSavedSerial, settings_->serialDevice.c_str()));
      break;
  }
}

void Application::CallLogResized() {
  if (callLog_) callLog_->Fit();
}

void Application::RefreshStatus() {
  const bool connected = link_ && link_->IsConnected();
  const int count = hub_ ? hub_->ToldClientCount() : 0;
  const bool accepting = bindFailure_.empty();
  counters_.pbxConnected.store(connected, std::memory_order_relaxed);
  window_.SetRelayState(!accepting  ? RelayState::kNotAccepting
                        : connected ? RelayState::kLinkUp
                        : count > 0 ? RelayState::kClientsWait
                                    : RelayState::kLinkDown);
  window_.SetPbxProblem(connected ? std::string() : linkWatcher_.PbxProblem());
  std::string text = accepting ? FormatStatusText(connected, count) : FormatNotAcceptingText(count);
  std::string state = accepting ? (connected ? kPbxConnected : kPbxNotConnected) : kNotAcceptingClients;
  // While the alarm lasts, the status says so too; so it does while the raw log fails.
  std::string more;
  if (const int alarm = linkWatcher_.AlarmMinutes(); alarm > 0)
    more += "; " + FormatText(kNoDataFromPbx, alarm);
  if (const std::string rawLog = RawLogProblem(); !rawLog.empty())
    more += "; " + FormatText(kRawLogNotWritten, rawLog.c_str());
  text += more;
  window_.SetStatusState(state + more);
  window_.SetStatusText(text);
  if (notifier_)
    notifier_->Status(
        reloadRefusal_.empty() ? text : FormatText(kReloadRefused, reloadRefusal_.c_str()) + "; " + text);
}

void Application::ApplyLinkSettings() {
  // Checked when the settings were read: Load and the dialog refuse a wrong input.
  const PbxLinkSettings params = SettingsApplier::LinkSettings(*settings_, pbxTls_);
  const bool changed = !OpensTheSame(params, link_->Params());
  link_->SetParams(params);
  // A running link takes new values at once: closed as at a stop (what waits on the
  // input is handed on first), then opened with them if it is still wanted.
  if (changed && link_->IsRunning()) {
    Report(ReportKind::kMessage, kPbxSettingsChanged);
    link_->Close();
    // The first attempt on the new settings is told whatever it meets; until then the
    // reason the PBX was down stays shown (and in --status): it is still the latest known.
    link_->ForgetLastFailure();
    linkWatcher_.NoteReopened();
    if (LinkWanted()) link_->Open();
  }
}

void Application::ApplyTlsPort(const Settings& settings, std::shared_ptr<const TlsCredentials> credentials) {
  const std::optional<int32_t> port = settings.TlsClientPort();
  if (!port || !credentials) {
    if (tlsPortInEffect_) hub_->StopListeningTls();
    tlsPortInEffect_.reset();
    return;
  }
  // The same port keeps its socket (and its clients' way in); port 0 is the system's
  // pick, which a rebind would change.
  const std::pair<std::string, int32_t> wanted{settings.clientListenAddress, *port};
  if (tlsPortInEffect_ == wanted) {
    hub_->SetTlsCredentials(std::move(credentials));
    return;
  }
  tlsPortInEffect_.reset();
  hub_->StartListeningTls(settings.clientListenAddress, *port, std::move(credentials));
  tlsPortInEffect_ = wanted;
}

void Application::ReloadSettings() {
  assert(mainThread_.IsMainThread());
  if (!settings_ || !link_ || !hub_ || !rawLog_) return;
  if (notifier_) notifier_->Reloading();
  // Ready again however the reload ends.
  struct ReadyAgain {
    ServiceNotifier* notifier;
    ~ReadyAgain() {
      if (notifier) notifier->Ready();
    }
  } readyAgain{notifier_};
  Settings fresh(paths_, secrets_);
  fresh.onReport = [this](ReportKind kind, const std::string& text) { Report(kind, text); };
  CheckedLists lists;
  try {
    fresh.Load();
    lists = CheckSettings(fresh);
    MoveClientPortAndRawLogLock(fresh);
  } catch (const std::exception& e) {
    counters_.NoteReload(RelayCounters::ReloadOutcome::kRefused, WallMsNow());
    Report(ReportKind::kError, FormatText(kSettingsNotReloaded, e.what()));
    // The service manager's status keeps saying so until a reload succeeds.
    reloadRefusal_ = e.what();
    RefreshStatus();
    return;
  }
  reloadRefusal_.clear();
  counters_.NoteReload(RelayCounters::ReloadOutcome::kApplied, WallMsNow());
  std::shared_ptr<const TlsCredentials> clientTls = lists.clientTls;
  pbxTls_ = lists.pbxTls;
  catchUpListed_ = SettingsApplier(PartsNow()).Apply(*settings_, fresh, std::move(lists));
  if (const auto tlsFailure = ApplyToOwnParts(std::move(clientTls))) Report(ReportKind::kError, *tlsFailure);
  Report(ReportKind::kMessage, FormatText(kSettingsReloaded, paths_.SettingsFile().c_str()));
  ApplyRetentionAndLinkWanted();
  RefreshStatus();
}

void Application::MoveClientPortAndRawLogLock(const Settings& fresh) {
  // The listening socket first: a reload that cannot listen where it says applies nothing,
  // and clients are accepted where they were (the hub lets the old socket go before it
  // binds, so it is bound again; should that fail, the tick tries again as after any
  // failed bind).
  const bool relisten = SettingsApplier::MovesClientPort(*settings_, fresh);
  if (relisten) {
    try {
      hub_->StartListening(fresh.clientListenAddress, fresh.clientPort);
    } catch (const std::exception&) {
      Listen(BindFailureLine::kAlways);
      throw;
    }
  }
  // Last: nothing after it refuses the reload.
  try {
    rawLogKeeper_.LockFolder(fresh);
  } catch (const std::exception&) {
    if (relisten) Listen(BindFailureLine::kAlways);
    throw;
  }
  if (relisten) bindFailure_.clear();
}

std::optional<std::string> Application::ApplyToOwnParts(std::shared_ptr<const TlsCredentials> clientTls) {
  std::optional<std::string> tlsFailure;
  if (hub_) {
    ApplySerialOut();
    try {
      ApplyTlsPort(*settings_, std::move(clientTls));
    } catch (const std::exception& e) {
      tlsFailure = e.what();
    }
  }
  if (link_) ApplyLinkSettings();
  return tlsFailure;
}

void Application::ApplyRetentionAndLinkWanted() {
  ApplyRetention();
  if (link_ && LinkWanted() && !link_->IsOpen()) {
    OpenLink();
  } else if (link_ && !LinkWanted() && link_->IsOpen()) {
    CloseLink();
  }
}

void Application::EditSettings() {
  assert(mainThread_.IsMainThread());
  if (!settings_) return;
  try {
    // The dialog edits a copy: values it refuses never reach the running settings
    // (raw logging, which the PBX reader follows, included).
    Settings edited(paths_, secrets_);
    edited.Assign(*settings_);
    edited.onReport = settings_->onReport;
    if (!window_.ShowSettingsDialog(edited)) return;
    // Values that would stop the next start-up are refused before anything is saved.
    CheckedLists lists = CheckSettings(edited);
    edited.PbxInput();
    edited.SerialOut();
    rawLogKeeper_.LockFolder(edited);
    edited.Save();
    // So is the same port bound again while the last bind failed.
    const bool relisten = SettingsApplier::MovesClientPort(*settings_, edited) || !bindFailure_.empty();
    std::shared_ptr<const TlsCredentials> clientTls = lists.clientTls;
    pbxTls_ = lists.pbxTls;
    catchUpListed_ = SettingsApplier(PartsNow()).Apply(*settings_, edited, std::move(lists));
    // The saved settings take whole: a port that cannot be bound is told once the rest
    // applied, and the tick tries it again.
    std::optional<std::string> bindFailure;
    if (relisten && hub_) {
      bindFailure = Listen(BindFailureLine::kAlways);
      if (!bindFailure) RefreshStatus();
    }
    const std::optional<std::string> tlsFailure = ApplyToOwnParts(std::move(clientTls));
    ApplyRetentionAndLinkWanted();
    if (awaitingFirstSettings_) TellWhatFollowsFirstSettings();
    RefreshStatus();
    if (bindFailure) window_.ReportError(*bindFailure);
    if (tlsFailure) window_.ReportError(*tlsFailure);
  } catch (const std::exception& e) {
    window_.ReportError(e.what());
  } catch (...) {
    window_.ReportError("Unknown error");
  }
}

SettingsApplier::Parts Application::PartsNow() const {
  return {hub_.get(), rawLog_.get(), cursors_.get(), clientReports_.get()};
}

}  // namespace tarvex
