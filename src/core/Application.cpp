#include "core/Application.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "clients/ClientHub.h"
#include "core/Settings.h"
#include "logs/CallLog.h"
#include "logs/CallLogFeed.h"
#include "logs/RawLogWriter.h"
#include "logs/SystemLog.h"
#include "pbx/PbxLink.h"
#include "platform/Chunk.h"
#include "platform/EventLoop.h"
#include "platform/FlowGate.h"
#include "platform/InstanceLock.h"
#include "platform/MainThread.h"
#include "platform/TextFormat.h"

namespace tarvex {

class Application::RelayFanOut final : public ChunkSink {
 public:
  explicit RelayFanOut(Application& app) : app_(app) {}

  void Consume(const ChunkRef& chunk) override {
    // While raw logging is off nothing is queued for it, so switching it on starts
    // with the bytes that arrive from then on. Decided before the clients get the chunk:
    // bytes a client may already hold when logging is switched on are not logged.
    const bool rawLog = app_.settings_ && app_.settings_->rawLogEnabled.load() && app_.rawLog_;
    if (app_.hub_) app_.hub_->Publish(chunk);
    if (rawLog) app_.rawLog_->Add(chunk);
    if (app_.callLogFeed_) app_.callLogFeed_->Consume(chunk);
  }

 private:
  Application& app_;
};

bool LookUpLinkState(int32_t state, StateMessage& out) {
  switch (state) {
    case kLinkConnecting:
      out = {kReportMessage, kTryingToConnect};
      return true;
    case kLinkLoginFailed:
      out = {kReportError, kConnectionFailed};
      return true;
    case kLinkConnected:
      out = {kReportState, kPbxSuccessfullyConnected};
      return true;
    default:
      return false;
  }
}

std::string FormatStatusText(bool pbxConnected, int clientCount) {
  return FormatText(kStatusLineFormat, pbxConnected ? kPbxConnected : kPbxNotConnected, clientCount);
}

std::string FormatNotAcceptingText(int clientCount) {
  return FormatText(kStatusLineFormat, kNotAcceptingClients, clientCount);
}

Application::Application(WindowServices& window, MainThread& mainThread, const Clock& clock,
                         const Paths& paths, SecretStore& secrets)
    : window_(window), mainThread_(mainThread), clock_(clock), paths_(paths), secrets_(secrets) {}

Application::~Application() {
  if (!destroyed_) Stop();
}

void Application::Report(int32_t kind, const std::string& text) {
  if (!systemLog_) return;
  // Told first: adding the row lets the window process events, which may log more.
  window_.MessageLogged(kind, text);
  systemLog_->AddMessage(kind, text);
}

bool Application::Start() {
  try {
    systemLog_ = std::make_unique<SystemLog>(window_.SystemLogView(), clock_);
    if (instanceLock_ && instanceLock_->GetState() == InstanceLock::State::kUnusable)
      Report(kReportError, FormatText(kLockUnusableFormat, instanceLock_->Path().c_str(),
                                      instanceLock_->Problem().c_str()));
    if (Memo* memo = window_.CallLogView()) {
      callLog_ = std::make_unique<CallLog>(*memo);
      callLogFeed_ = std::make_unique<CallLogFeed>(mainThread_, *callLog_);
    }

    settings_ = std::make_unique<Settings>(paths_, secrets_);
    settings_->onReport = [this](int32_t kind, const std::string& text) { Report(kind, text); };
    settings_->Load();

    rawLog_ = std::make_unique<tarvex::RawLogWriter>(mainThread_, clock_);
    rawLog_->SetFolder(settings_->rawLogFolder);
    rawLog_->onReport = [this](int32_t kind, const std::string& text) { Report(kind, text); };

    fanOut_ = std::make_unique<RelayFanOut>(*this);
    flowGate_ = std::make_unique<FlowGate>();
    link_ = std::make_unique<PbxLink>(mainThread_, window_.Loop(), clock_, fanOut_.get());
    link_->SetFlowGate(flowGate_.get());
    link_->SetParams(MakePbxLinkSettings(settings_->pbxAddress, settings_->pbxPort, settings_->loginRequired,
                                         settings_->login, settings_->password, settings_->reconnectWhenIdle,
                                         settings_->idleMinutesBeforeReconnect));
    link_->OnStateChanged = [this](int32_t state) { LinkStateChanged(state); };
    link_->OnConnectFailed = [this](const std::string& host, int port, const std::string& reason) {
      LinkConnectFailed(host, port, reason);
    };

    hub_ = std::make_unique<ClientHub>(mainThread_);
    hub_->SetMaxBacklogBytes(static_cast<std::size_t>(settings_->maxClientBacklogKB) * 1024);
    hub_->SetFlowGate(flowGate_.get());
    hub_->onReport = [this](int32_t kind, const std::string& text) { Report(kind, text); };
    hub_->OnClientCountChanged = [this] { ClientCountChanged(); };
    hub_->Start();
    // A port that cannot be bound ends the start-up (a program without windows exits);
    // the window stays and the tick tries the port again.
    if (const auto failure = Listen(false)) {
      window_.ReportError(*failure);
      return false;
    }

    window_.Loop().PostNotification(kNotifyRefreshStatus);
    return true;
  } catch (const std::exception& e) {
    window_.ReportError(e.what());
  } catch (...) {
    window_.ReportError("Unknown error");
  }
  return false;
}

void Application::Stop() {
  destroyed_ = true;

  // The reference goes first: a state change that the ending reader still posts
  // finds no link and leaves it alone. The reader ends before anything it feeds.
  if (link_) {
    std::unique_ptr<PbxLink> pipe = std::move(link_);
    pipe.reset();
  }
  fanOut_.reset();
  if (hub_) {
    std::unique_ptr<ClientHub> listener = std::move(hub_);
    listener.reset();
  }
  flowGate_.reset();
  if (rawLog_) {
    rawLog_->Stop();
    mainThread_.WaitFor(*rawLog_);
    // Its final write may still report, so the informer outlives it.
    std::unique_ptr<tarvex::RawLogWriter> writer = std::move(rawLog_);
    writer.reset();
  }
  // Reports that ended threads queued without waiting refer to this application: they run now,
  // while the system log still exists, never after it is gone.
  mainThread_.RunQueuedCalls();
  {
    std::unique_ptr<SystemLog> informer = std::move(systemLog_);
    informer.reset();
  }
  callLogFeed_.reset();
  {
    std::unique_ptr<CallLog> callLog = std::move(callLog_);
    callLog.reset();
  }
  {
    std::unique_ptr<Settings> sysData = std::move(settings_);
    sysData.reset();
  }
}

std::optional<std::string> Application::Listen(bool quietWhenUnchanged) {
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
  const bool told = quietWhenUnchanged && failure == bindFailure_;
  bindFailure_ = failure;
  if (!told) {
    Report(kReportError, failure);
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
      Report(kReportMessage, FormatText(kLockRemadeFormat, path));
      break;
    case InstanceLock::Change::kTakenByAnother:
      Report(kReportError, FormatText(kLockTakenFormat, path));
      break;
    case InstanceLock::Change::kUnusable:
      Report(kReportError, FormatText(kLockUnusableFormat, path, instanceLock_->Problem().c_str()));
      break;
  }
}

void Application::OnTick() {
  if (instanceLock_ && systemLog_) RecheckInstanceLock();
  if (!link_) return;
  // A client port that could not be bound is tried again every second.
  if (!bindFailure_.empty() && hub_ && settings_) {
    if (!Listen(true)) RefreshStatus();  // accepting again
  }
  // Records that came right after the last display step are shown now at the latest.
  if (callLogFeed_) callLogFeed_->ShowIfPending();
  link_->Tick();
  // Tick keeps the loop running while it cycles the link; check again afterwards.
  if (link_ && hub_ && hub_->ClientCount() > 0 && !link_->IsOpen()) {
    window_.Loop().PostNotification(kNotifyOpenLink);
  }
}

void Application::HandleNotification(int code) {
  switch (code) {
    case kNotifyRefreshStatus:
      RefreshStatus();
      break;
    case kNotifyOpenLink:
      OpenLink();
      break;
    default:
      break;
  }
}

void Application::OpenLink() {
  if (link_) link_->Open();
}

void Application::CloseLink() {
  if (!link_) return;
  // Only asks the reader to stop: nothing here waits for a thread.
  link_->Close();
  Report(kReportState, kPbxDisconnected);
}

void Application::ClientCountChanged() {
  // Once the listener is being released its events have nothing left to tell.
  if (!hub_) return;
  if (hub_->ClientCount() == 0 && link_ && link_->IsOpen()) CloseLink();
  RefreshStatus();
}

void Application::LinkStateChanged(int32_t state) {
  StateMessage message;
  if (LookUpLinkState(state, message)) Report(message.kind, message.text);
  // At shutdown the link is released before its worker's last hand-over runs.
  if (link_) RefreshStatus();
}

void Application::LinkConnectFailed(const std::string& host, int port, const std::string& reason) {
  Report(kReportError, kConnectionFailed);
  Report(kReportError, FormatText(kPbxFailureFormat, host.c_str(), port, reason.c_str()));
}

void Application::RefreshStatus() {
  const bool connected = link_ && link_->IsConnected();
  const int count = hub_ ? hub_->ClientCount() : 0;
  const bool accepting = bindFailure_.empty();
  window_.SetRelayState(!accepting  ? RelayState::kNotAccepting
                        : connected ? RelayState::kLinkUp
                                    : RelayState::kLinkDown);
  window_.SetStatusText(accepting ? FormatStatusText(connected, count) : FormatNotAcceptingText(count));
}

void Application::EditSettings() {
  if (!settings_) return;
  try {
    const int32_t oldPort = settings_->clientPort;
    if (!window_.ShowSettingsDialog(*settings_)) return;
    settings_->Save();
    // A port that cannot be bound is told (and the raw log folder step skipped); the
    // tick tries it again. So is the same port while the last bind failed.
    if ((settings_->clientPort != oldPort || !bindFailure_.empty()) && hub_) {
      if (const auto failure = Listen(false)) {
        window_.ReportError(*failure);
        return;
      }
      RefreshStatus();
    }
    if (rawLog_) rawLog_->SetFolder(settings_->rawLogFolder);
  } catch (const std::exception& e) {
    window_.ReportError(e.what());
  } catch (...) {
    window_.ReportError("Unknown error");
  }
}

}  // namespace tarvex
