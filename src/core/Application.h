#pragma once
// The application core: builds the components in a fixed order, wires their events,
// drives the PBX link from the one-second tick and the client count, keeps the
// status text, applies confirmed settings and tears everything down in order.
// What the link tells goes through a LinkWatcher, the raw log folder's lock and
// retention are a RawLogKeeper's, and settings reach the parts through one
// SettingsApplier whatever brought them (start-up, a reload, the dialog).
// It knows its window only through WindowServices.
//
// Threads: everything on the main thread (Start, Stop, OnTick and the settings' entry
// points assert it), except the relay's fan-out of each chunk, which runs on the PBX
// reader and never waits for the main thread.
// The window calls OnTick every 1000 ms and installs DeferredWorkHandler on its loop,
// from before Start until Stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admin/RelayStatus.h"
#include "core/LinkWatcher.h"
#include "core/RawLogKeeper.h"
#include "core/SettingsApplier.h"
#include "core/SettingsRules.h"
#include "core/Texts.h"
#include "display/Report.h"
#include "pbx/LinkState.h"
#include "platform/LocalTime.h"
#include "platform/ThreadSafety.h"

namespace tarvex {

struct LoginResult;

class AdminServices;
class TlsCredentials;
class CallLog;
class CallLogFeed;
class ClientHub;
class ClientReportFilter;
class CursorKeeper;
class EventLoop;
class FlowGate;
class InstanceLock;
class MainThread;
class LineView;
class Paths;
class PbxLink;
class RawLogPositions;
class RawLogWriter;
class SecretStore;
class SerialOutput;
class ServiceNotifier;
class Settings;

// Work the application asks of itself through the main loop, so that it runs after the
// handler that asked for it has returned. The loop carries it as its underlying value.
enum class DeferredWork : int { kRefreshStatus = 1, kOpenLink = 2 };

// The status line: "<link>; Total clients: <count>".
std::string FormatStatusText(bool pbxConnected, int clientCount);
// The status line while the client port is not bound: "Not accepting clients; Total clients: <count>".
std::string FormatNotAcceptingText(int clientCount);

// What the status line tells, for a picture of it (the tray icon's badge).
enum class RelayState {
  kLinkDown,      // accepting clients, none connected, the PBX not connected
  kClientsWait,   // accepting clients, some connected, the PBX not connected
  kLinkUp,        // accepting clients, the PBX connected
  kNotAccepting,  // the client port is not bound
};

// What the core needs of its window (a Qt main window, or the headless runner).
class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // Posting notifications and the 1000 ms timer.
  virtual EventLoop& Loop() = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  // Told with every status text, just before it: the state the text describes.
  virtual void SetRelayState(RelayState /*state*/) {}
  // Told with every status text, just before it: the text without the client count (what
  // it says of the link, the client port, the alarm and the raw log), so that a journal
  // can leave out a status line that only repeats the count a client's line just told.
  virtual void SetStatusState(const std::string& /*state*/) {}
  // Told with every status text, just before it: why the PBX is down (the line that told
  // the failure, the refused login, the drop), "" while it is connected or not wanted.
  virtual void SetPbxProblem(const std::string& /*reason*/) {}
  // Every system-log message as it happens. The core goes on at once: a window shows
  // it in its list on its own turn, a program without one writes it as a line.
  virtual void LogMessage(const LogEvent& event) = 0;
  // The call log line view, or nullptr when there is no call log display.
  virtual LineView* CallLogView() = 0;
  // Shows the setup dialog modally; on OK copies the values into data and returns true.
  virtual bool ShowSettingsDialog(Settings& data) = 0;
  // Whether the settings can be edited in a dialog (File > Settings): a first start then
  // says so.
  virtual bool EditsSettings() const { return false; }
  // The application's general error report (a message box, or standard error).
  virtual void ReportError(const std::string& text) = 0;
  // Whether a failed start-up ends the program (no window stays to show the system log):
  // its error then goes to ReportError alone, so that it is told once.
  virtual bool FailedStartUpEnds() const { return false; }
  // System log lines dropped so far because their reader fell behind (the metrics). Any
  // thread.
  virtual std::uint64_t DroppedLogLines() const { return 0; }
};

class Application {
 public:
  Application(WindowServices& window, MainThread& mainThread, const Clock& clock, const Paths& paths,
              SecretStore& secrets);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Who tells a service manager of readiness, status and the watchdog; set before
  // Start, not owned, may be absent.
  void SetServiceNotifier(ServiceNotifier* notifier) { notifier_ = notifier; }
  // The lock that keeps this copy the only one on its settings file, held by the
  // runner; set before Start. Start reports a lock that cannot be used, and the tick
  // takes it again when its file was removed. May stay unset.
  void SetInstanceLock(InstanceLock* lock) { instanceLock_ = lock; }

  // Start-up; an error ends it at the failing step and is reported through
  // ReportError. Returns false when that happened. A client port that cannot be bound,
  // with a window that stays, ends nothing else: the rest starts (the status socket and
  // the metrics too) and the tick tries the port.
  bool Start();
  // Shutdown in order; also run by the destructor when it was not run.
  void Stop() EXCLUDES(serialOutMutex_);
  void OnTick();
  // Shows the setup dialog on a copy of the running settings; on OK saves them and
  // applies them: the client port when it changed, the raw log folder, the allow list,
  // retention, the PBX settings (the link is reopened when they changed) and whether the
  // link stays open. Values that would stop the next start-up (a malformed allow or
  // catch-up list, a catch-up list with raw logging off, a wrong PBX input) are
  // reported, and nothing is saved or changed. Saved settings take whole: a client port
  // that cannot be bound is reported after the rest applied, and the tick tries it again.
  void EditSettings();
  // Reads the settings file again and applies what can change while running: the client
  // port and address, raw logging and its folder, the backlog limit; the PBX settings
  // at once (the link is reopened when they changed). A file that cannot be read, holds
  // a value that stops start-up, or names a client address and port that cannot be bound
  // keeps the running settings (the old socket serves on); either way one system-log line
  // says so (an error when refused), and after a refusal the service manager's status leads with "Reload
  // refused: <why>" until a reload takes.
  void ReloadSettings();
  // Runs work that was deferred to the main loop.
  void DoDeferredWork(DeferredWork work);
  // The handler the window installs on its loop: it runs each code this application
  // posted as the work it names (an unknown code does nothing).
  std::function<void(int code)> DeferredWorkHandler();
  void OpenLink();
  void ClientCountChanged();
  void LinkStateChanged(LinkState state);
  // A connection attempt failed for a new reason: "Connection failed!" and the reason.
  void LinkConnectFailed(const std::string& host, int port, const std::string& reason);
  // The open input ended by itself (the exchange closed it, the device went): told for
  // a connection Tarvex dials (the other inputs tell their own end), and kept as why the
  // PBX is down.
  void LinkDropped(const std::string& reason);
  // The exchange refused the login with reply; told with the failed state that follows.
  void LinkLoginResult(const LoginResult& result);
  void RefreshStatus();
  // The call log's display changed its size: it keeps the newest lines that fit now.
  void CallLogResized();
  // Whether the client port is bound (false also after a failed start-up or re-bind,
  // until a retry on the tick succeeds).
  bool AcceptingClients() const { return bindFailure_.empty(); }
  // The connection attempts of the current outage (the PBX not reached since the first);
  // 0 while there is none.
  int ConnectAttempts() const { return linkWatcher_.ConnectAttempts(); }

  // For the window, the headless runner and tests; null outside Start..Stop.
  Settings* CurrentSettings() const { return settings_.get(); }
  ClientHub* Hub() const { return hub_.get(); }
  PbxLink* Link() const { return link_.get(); }
  tarvex::RawLogWriter* RawLog() const { return rawLog_.get(); }

  // What `--status` tells, but the clients (which the hub's loop hands out). Main thread,
  // Start..Stop.
  RelayStatus StatusNow() const;
  // The counters GET /metrics tells. Any thread while the metrics are served (they stop
  // before anything they read goes): the counters are atomics, and the listed clients
  // are asked of the hub's loop (given up after kListedClientsPatience).
  RelayMetrics MetricsNow() const;
  std::vector<ListedClientSnapshot> ListedClientsNow() const;
  // The clients connected over TLS now, for the metrics; asked of the hub's loop as above.
  std::vector<ClientSnapshot> TlsClientsNow() const;
  static constexpr std::chrono::milliseconds kListedClientsPatience{1000};

 private:
  // Hands a report, stamped now, to the window between Start and the end of Stop.
  // Installed in every onReport, so a report that is still queued for the main thread
  // after shutdown is dropped instead of reaching a window that is going.
  void Report(ReportKind kind, const std::string& text);
  void CloseLink();
  // Whether the link is to be open now: a client is connected, StayConnected is set,
  // clients are listed for catch-up (their records are kept while they are away), or
  // the input is not the dialled one (listen, serial: open from start-up on).
  bool LinkWanted() const;
  // Posts work to run from the main loop once the current handler has returned.
  void Defer(DeferredWork work);
  // Deletes the raw log files older than RawLogKeepDays (if set) and notes today.
  void ApplyRetention();
  // Hands the PBX settings to the link. When what the link opens changed (the input, the
  // address, port, login, the serial line) and it runs, it is reopened at once, closed
  // as at a stop, with a system-log line.
  void ApplyLinkSettings();
  // Makes, replaces or removes the serial consumer after the settings. Main thread.
  void ApplySerialOut() EXCLUDES(serialOutMutex_);
  // Binds, rebinds or closes the TLS client port as settings says (credentials from
  // LoadClientTls), or hands the hub the credentials read anew when the port stays.
  // Throws std::runtime_error when the port cannot be bound.
  void ApplyTlsPort(const Settings& settings, std::shared_ptr<const TlsCredentials> credentials);
  // Whether a failure to bind the client port goes to the system log.
  enum class BindFailureLine {
    kAlways,
    kUnlessRepeated,  // not when it is the failure told last (the tick's retries)
    kNone,            // a failed start-up that ends the program tells it once, elsewhere
  };
  // Binds the client port from the settings. On failure the error goes to the system
  // log as line says, the status line says that no client is accepted (unless the same
  // failure was told already), and the error's text is returned; the tick tries again.
  std::optional<std::string> Listen(BindFailureLine line);
  // A reload's moves before it takes the settings: binds fresh's client port when it
  // moved, then takes the lock of fresh's raw log folder. Throws when either fails, with
  // the running port bound again, so that nothing of fresh took.
  void MoveClientPortAndRawLogLock(const Settings& fresh);
  // After the settings were applied, what the application holds itself takes them: the
  // serial output, the TLS client port (with clientTls) and the link's values. Returns why
  // the TLS port could not be bound, when it could not; the rest applies all the same.
  std::optional<std::string> ApplyToOwnParts(std::shared_ptr<const TlsCredentials> clientTls);
  // Last of applying settings: retention in the new folder, and the link opened or
  // closed as the settings now want.
  void ApplyRetentionAndLinkWanted();
  // The parts that take settings, as built now.
  SettingsApplier::Parts PartsNow() const;

  // After the first OK of a first start: what happens next with the PBX.
  void TellWhatFollowsFirstSettings();

  // Start-up's steps, in this order. The settings from the file (or the defaults), noting
  // a first start without a file.
  void LoadSettings();
  // The raw log's writer and positions and the cursors, which load the cursor file.
  void BuildRawLog();
  // The fan-out, the flow gate and the link with the settings' values, closed.
  void BuildLink();
  // The client report filter and the hub with the checked lists, started; not listening yet.
  void StartHub(CheckedLists lists);

  // Tells what became of the lock file since the last look.
  void RecheckInstanceLock();
  // The status socket and, when set, the metrics; a metrics address that cannot be
  // served throws (start-up stops).
  void StartAdminServices();
  // Why the raw log is on but cannot be written now (its last write failed, its folder
  // cannot be locked), "" when it can or is off. Main thread.
  std::string RawLogProblem() const;

  WindowServices& window_;
  MainThread& mainThread_;
  const Clock& clock_;
  const Paths& paths_;
  SecretStore& secrets_;
  ServiceNotifier* notifier_ = nullptr;

  // The PBX reader's consumer: every chunk to the clients, to the raw log while it
  // is on, and to the call log display. Runs on the reader's thread.
  class RelayFanOut;

  // Set by Start, cleared (then destroyed) by Stop, main thread only.
  // settings_, rawLog_, hub_ and callLogFeed_ are also used by the fan-out on
  // the PBX reader: they are set before the link can first open and cleared only after
  // it was released, so the reader never sees them change.
  std::unique_ptr<CallLog> callLog_;
  std::unique_ptr<CallLogFeed> callLogFeed_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<RawLogPositions> rawLogPositions_;
  std::unique_ptr<tarvex::RawLogWriter> rawLog_;
  // How far each listed client has the stream; built after the writer, gone after it.
  std::unique_ptr<CursorKeeper> cursors_;
  std::unique_ptr<RelayFanOut> fanOut_;
  std::unique_ptr<FlowGate> flowGate_;  // held by the hub, obeyed by the link's reader
  std::unique_ptr<PbxLink> link_;
  // The listening input's TLS credentials (PbxTls=1), read at start-up and every reload.
  std::shared_ptr<const TlsCredentials> pbxTls_;
  std::unique_ptr<ClientHub> hub_;
  // The serial consumer, when SerialOut names one: replaced by the main thread, fed by
  // the fan-out on the PBX reader.
  Mutex serialOutMutex_;
  std::unique_ptr<SerialOutput> serialOut_ GUARDED_BY(serialOutMutex_);
  bool serialOutWanted_ = false;      // main thread only
  std::size_t serialOutBacklog_ = 0;  // main thread only
  // Between the hub's reports and the system log; outlives the hub.
  std::unique_ptr<ClientReportFilter> clientReports_;
  // The status socket and the metrics: built last, gone first.
  std::unique_ptr<AdminServices> admin_;
  RelayCounters counters_;  // moved by the fan-out, read by the metrics
  // The link's states, outages, failures and the no-data alarm, as told. Main thread.
  LinkWatcher linkWatcher_;
  bool destroyed_ = false;
  // Reports reach the window from the start of Start to the end of Stop only.
  bool reporting_ = false;
  // Why the cursor file could not be read at start-up ("" when it was).
  std::string cursorProblem_;
  bool cursorsPartlyRead_ = false;  // the entries not named in cursorProblem_ were read
  // Main thread only.

  InstanceLock* instanceLock_ = nullptr;
  // The raw log folder's lock and retention. Main thread, but for LockFails.
  RawLogKeeper rawLogKeeper_;
  // Whether [Clients] CatchUpClients lists an address in the running settings. Main thread.
  bool catchUpListed_ = false;
  // The last failure to bind the client port, "" while it is bound. Main thread.
  std::string bindFailure_;
  // The TLS client port as last bound (address and port), none while closed.
  std::optional<std::pair<std::string, int32_t>> tlsPortInEffect_;
  // Why the last reload was refused, "" after a reload that took; the service manager's
  // status leads with it. Main thread.
  std::string reloadRefusal_;
  // Started without a settings file, and no settings were confirmed yet. Main thread.
  bool awaitingFirstSettings_ = false;
};

}  // namespace tarvex
