#include "core/Main.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "clients/ClientHub.h"
#include "core/DataStr.h"
#include "logs/CallLogFeed.h"
#include "logs/InformerObj.h"
#include "logs/PrintRawObj_memo.h"
#include "logs/RawLogWriter.h"
#include "pbx/PbxLink.h"
#include "platform/Chunk.h"
#include "platform/EventLoop.h"
#include "platform/FlowGate.h"
#include "platform/MainThread.h"

namespace tarvex {

class TMainForm::RelayFanOut final : public ChunkSink {
 public:
  explicit RelayFanOut(TMainForm& form) : form_(form) {}

  void Consume(const ChunkRef& chunk) override {
    // While raw logging is off nothing is queued for it, so switching it on starts
    // with the bytes that arrive from then on. Decided before the clients get the chunk:
    // bytes a client may already hold when logging is switched on are not logged.
    const bool rawLog = form_.sysData_ && form_.sysData_->RawLogEnabled.load() && form_.rawLogWriter_;
    if (form_.listener_) form_.listener_->Publish(chunk);
    if (rawLog) form_.rawLogWriter_->Add(chunk);
    if (form_.callLogFeed_) form_.callLogFeed_->Consume(chunk);
  }

 private:
  TMainForm& form_;
};

bool LookUpLinkState(int32_t state, StateMessage& out) {
  switch (state) {
    case lsConnecting:
      out = {ikMessage, rstryingtoconnecttothepbx};
      return true;
    case lsLoginFailed:
      out = {ikError, rsconnectionfailed};
      return true;
    case lsConnected:
      out = {ikState, rspbxsuccessfullyconnected};
      return true;
    default:
      return false;
  }
}

std::string FormatStatusText(bool pbxConnected, int clientCount) {
  const char* link = pbxConnected ? rspbxconnected : rspbxnotconnected;
  const int size = std::snprintf(nullptr, 0, rsstatusbar, link, clientCount);
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, rsstatusbar, link, clientCount);
  return text;
}

TMainForm::TMainForm(MainFormServices& window, MainThread& mainThread, const Clock& clock, const Paths& paths,
                     SecretStore& secrets)
    : window_(window), mainThread_(mainThread), clock_(clock), paths_(paths), secrets_(secrets) {}

TMainForm::~TMainForm() {
  if (!destroyed_) FormDestroy();
}

void TMainForm::Inform(int32_t kind, const std::string& text) {
  if (!informer_) return;
  // Told first: adding the row lets the window process events, which may log more.
  window_.MessageLogged(kind, text);
  informer_->AddMessage(kind, text);
}

bool TMainForm::FormCreate() {
  try {
    informer_ = std::make_unique<TInformer>(window_.InfoListView(), clock_);
    if (Memo* memo = window_.CallLogMemo()) {
      printRaw_ = std::make_unique<TPrintRaw>(*memo);
      callLogFeed_ = std::make_unique<CallLogFeed>(mainThread_, *printRaw_);
    }

    sysData_ = std::make_unique<TSysData>(paths_, secrets_);
    sysData_->OnInform = [this](int32_t kind, const std::string& text) { Inform(kind, text); };
    sysData_->Load();

    rawLogWriter_ = std::make_unique<tarvex::RawLogWriter>(mainThread_, clock_);
    rawLogWriter_->SetFolder(sysData_->RawLogFolder);
    rawLogWriter_->OnInform = [this](int32_t kind, const std::string& text) { Inform(kind, text); };

    fanOut_ = std::make_unique<RelayFanOut>(*this);
    flowGate_ = std::make_unique<FlowGate>();
    pipe_ = std::make_unique<PbxLink>(mainThread_, window_.Loop(), clock_, fanOut_.get());
    pipe_->SetFlowGate(flowGate_.get());
    pipe_->SetParams(MakePbxLinkSettings(sysData_->PbxIPaddr, sysData_->PbxIPport, sysData_->LoginRequired,
                                         sysData_->Login, sysData_->Password, sysData_->IPreconnect,
                                         sysData_->IPreconnectDelay));
    pipe_->OnStateChanged = [this](int32_t state) { PipeStateChanged(state); };

    listener_ = std::make_unique<ClientHub>(mainThread_);
    listener_->SetMaxBacklogBytes(static_cast<std::size_t>(sysData_->MaxClientBacklogKB) * 1024);
    listener_->SetFlowGate(flowGate_.get());
    listener_->OnInform = [this](int32_t kind, const std::string& text) { Inform(kind, text); };
    listener_->OnClientCountChanged = [this] { ListenerClientCountChanged(); };
    listener_->Start();
    listener_->StartListening(sysData_->ForceClientIPaddr, sysData_->ClientIPport);

    window_.Loop().PostNotification(MSG_STATUS_REFRESH);
    return true;
  } catch (const std::exception& e) {
    window_.ReportError(e.what());
  } catch (...) {
    window_.ReportError("Unknown error");
  }
  return false;
}

void TMainForm::FormDestroy() {
  destroyed_ = true;

  // The reference goes first: a state change that the ending reader still posts
  // finds no link and leaves it alone. The reader ends before anything it feeds.
  if (pipe_) {
    std::unique_ptr<PbxLink> pipe = std::move(pipe_);
    pipe.reset();
  }
  fanOut_.reset();
  if (listener_) {
    std::unique_ptr<ClientHub> listener = std::move(listener_);
    listener.reset();
  }
  flowGate_.reset();
  if (rawLogWriter_) {
    rawLogWriter_->Stop();
    mainThread_.WaitFor(*rawLogWriter_);
    // Its final write may still report, so the informer outlives it.
    std::unique_ptr<tarvex::RawLogWriter> writer = std::move(rawLogWriter_);
    writer.reset();
  }
  // Reports that ended threads queued without waiting refer to this form: they run now,
  // while the system log still exists, never after the form is gone.
  mainThread_.CheckSynchronize();
  {
    std::unique_ptr<TInformer> informer = std::move(informer_);
    informer.reset();
  }
  callLogFeed_.reset();
  {
    std::unique_ptr<TPrintRaw> printRaw = std::move(printRaw_);
    printRaw.reset();
  }
  {
    std::unique_ptr<TSysData> sysData = std::move(sysData_);
    sysData.reset();
  }
}

void TMainForm::Timer1Timer() {
  if (!pipe_) return;
  // Records that came right after the last display step are shown now at the latest.
  if (callLogFeed_) callLogFeed_->ShowIfPending();
  pipe_->Tick();
  // Tick keeps the loop running while it cycles the link; check again afterwards.
  if (pipe_ && listener_ && listener_->ClientCount() > 0 && !pipe_->IsOpen()) {
    window_.Loop().PostNotification(MSG_PBX_OPEN);
  }
}

void TMainForm::HandleNotification(int code) {
  switch (code) {
    case MSG_STATUS_REFRESH:
      HandleStatusRefresh();
      break;
    case MSG_PBX_OPEN:
      HandlePbxOpen();
      break;
    default:
      break;
  }
}

void TMainForm::HandleStatusRefresh() {
  UpdateStatus();
}

void TMainForm::HandlePbxOpen() {
  if (pipe_) pipe_->Open();
}

void TMainForm::ClosePipe() {
  if (!pipe_) return;
  // Only asks the reader to stop: nothing here waits for a thread.
  pipe_->Close();
  Inform(ikState, rspbxdisconnected);
}

void TMainForm::ListenerClientCountChanged() {
  // Once the listener is being released its events have nothing left to tell.
  if (!listener_) return;
  if (listener_->ClientCount() == 0 && pipe_ && pipe_->IsOpen()) ClosePipe();
  UpdateStatus();
}

void TMainForm::PipeStateChanged(int32_t state) {
  StateMessage message;
  if (LookUpLinkState(state, message)) Inform(message.kind, message.text);
  // At shutdown the link is released before its worker's last hand-over runs.
  if (pipe_) UpdateStatus();
}

void TMainForm::UpdateStatus() {
  const bool connected = pipe_ && pipe_->IsConnected();
  const int count = listener_ ? listener_->ClientCount() : 0;
  window_.SetStatusText(FormatStatusText(connected, count));
}

void TMainForm::SettingsAction1Execute() {
  if (!sysData_) return;
  try {
    const int32_t oldPort = sysData_->ClientIPport;
    if (!window_.ExecuteSetup(*sysData_)) return;
    sysData_->Save();
    if (sysData_->ClientIPport != oldPort && listener_) {
      listener_->StartListening(sysData_->ForceClientIPaddr, sysData_->ClientIPport);
    }
    if (rawLogWriter_) rawLogWriter_->SetFolder(sysData_->RawLogFolder);
  } catch (const std::exception& e) {
    window_.ReportError(e.what());
  } catch (...) {
    window_.ReportError("Unknown error");
  }
}

}  // namespace tarvex
