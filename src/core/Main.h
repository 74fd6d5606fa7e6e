#pragma once
// The application core: builds the components in a fixed order, wires their events,
// drives the PBX link from the one-second tick and the client count, keeps the
// status text, applies confirmed settings and tears everything down in order.
// It knows its window only through MainFormServices.
//
// Threads: everything on the main thread, except the relay's fan-out of each chunk,
// which runs on the PBX reader and never waits for the main thread.
// The window calls Timer1Timer every 1000 ms and HandleNotification for every code
// posted on its loop, from before FormCreate until FormDestroy.

#include <cstdint>
#include <memory>
#include <string>

#include "core/Inform.h"

namespace tarvex {

class CallLogFeed;
class ClientHub;
class Clock;
class EventLoop;
class FlowGate;
class ListView;
class MainThread;
class Memo;
class Paths;
class PbxLink;
class RawLogWriter;
class SecretStore;
class TInformer;
class TPrintRaw;
class TSysData;

// Notifications the window posts to itself.
constexpr int kUserMessageBase = 1024;
constexpr int MSG_STATUS_REFRESH = kUserMessageBase + 301;  // 1325
constexpr int MSG_PBX_OPEN = kUserMessageBase + 302;        // 1326

// The core's texts.
inline constexpr const char* rsstatusbar = "%s; Total clients: %d";
inline constexpr const char* rspbxconnected = "PBX connected";
inline constexpr const char* rspbxnotconnected = "PBX not connected";
inline constexpr const char* rspbxdisconnected = "PBX disconnected";
inline constexpr const char* rstryingtoconnecttothepbx = "Trying to connect to the PBX";
inline constexpr const char* rsconnectionfailed = "Connection failed!";
inline constexpr const char* rspbxsuccessfullyconnected = "PBX successfully connected";

// How a link-state code shows in the system log; false when it shows nothing.
struct StateMessage {
  int32_t kind = 0;
  const char* text = nullptr;
};
bool LookUpLinkState(int32_t state, StateMessage& out);

// The status line: "<link>; Total clients: <count>".
std::string FormatStatusText(bool pbxConnected, int clientCount);

// What the core needs of its window (a Qt main window, or the headless runner).
class MainFormServices {
 public:
  virtual ~MainFormServices() = default;
  // Posting notifications and the 1000 ms timer.
  virtual EventLoop& Loop() = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual ListView& InfoListView() = 0;
  // Told of every message the system log takes, just before (for a log on standard output).
  virtual void MessageLogged(int32_t /*kind*/, const std::string& /*text*/) {}
  // The call log memo, or nullptr when there is no call log display.
  virtual Memo* CallLogMemo() = 0;
  // Shows the setup dialog modally; on OK copies the values into data and returns true.
  virtual bool ExecuteSetup(TSysData& data) = 0;
  // The application's general error report (a message box, or standard error).
  virtual void ReportError(const std::string& text) = 0;
};

class TMainForm {
 public:
  TMainForm(MainFormServices& window, MainThread& mainThread, const Clock& clock, const Paths& paths,
            SecretStore& secrets);
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Start-up; an error ends it at the failing step and is reported through
  // ReportError. Returns false when that happened.
  bool FormCreate();
  // Shutdown in order; also run by the destructor when it was not run.
  void FormDestroy();
  void Timer1Timer();
  void SettingsAction1Execute();
  // Dispatches the window's posted notifications.
  void HandleNotification(int code);
  void HandleStatusRefresh();
  void HandlePbxOpen();
  void ListenerClientCountChanged();
  void PipeStateChanged(int32_t state);
  void UpdateStatus();

  // For the window, the headless runner and tests; null outside FormCreate..FormDestroy.
  TSysData* SysData() const { return sysData_.get(); }
  ClientHub* Listener() const { return listener_.get(); }
  PbxLink* Pipe() const { return pipe_.get(); }
  TInformer* Informer() const { return informer_.get(); }
  tarvex::RawLogWriter* RawLogWriter() const { return rawLogWriter_.get(); }

 private:
  // Hands a report to the system log while it exists. Installed in every OnInform, so
  // a report that is still queued for the main thread at shutdown finds no informer
  // instead of a destroyed one.
  void Inform(int32_t kind, const std::string& text);
  void ClosePipe();

  MainFormServices& window_;
  MainThread& mainThread_;
  const Clock& clock_;
  const Paths& paths_;
  SecretStore& secrets_;

  // The PBX reader's consumer: every chunk to the clients, to the raw log while it
  // is on, and to the call log display. Runs on the reader's thread.
  class RelayFanOut;

  // Set by FormCreate, cleared (then destroyed) by FormDestroy, main thread only.
  // sysData_, rawLogWriter_, listener_ and callLogFeed_ are also used by the fan-out on
  // the PBX reader: they are set before the link can first open and cleared only after
  // it was released, so the reader never sees them change.
  std::unique_ptr<TInformer> informer_;
  std::unique_ptr<TPrintRaw> printRaw_;
  std::unique_ptr<CallLogFeed> callLogFeed_;
  std::unique_ptr<TSysData> sysData_;
  std::unique_ptr<tarvex::RawLogWriter> rawLogWriter_;
  std::unique_ptr<RelayFanOut> fanOut_;
  std::unique_ptr<FlowGate> flowGate_;  // held by the hub, obeyed by the link's reader
  std::unique_ptr<PbxLink> pipe_;
  std::unique_ptr<ClientHub> listener_;
  bool destroyed_ = false;
};

}  // namespace tarvex
