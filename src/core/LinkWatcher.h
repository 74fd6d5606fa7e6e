#pragma once
// Watches the PBX link for the system log and the status: tells each state, the first
// connection attempt of an outage and then at most one an hour, the failures and drops,
// keeps why the PBX is down, and raises the no-data alarm after NoDataAlarmMinutes
// without a byte while the link runs (lowered when bytes come again).
//
// Threads: the main thread only. It only tells and keeps: opening and closing the link,
// and the status line, are the application's.

#include <chrono>
#include <optional>
#include <string>

#include "admin/RelayStatus.h"
#include "display/Report.h"
#include "pbx/LinkState.h"
#include "platform/LocalTime.h"

namespace tarvex {

struct LoginResult;

// How a link state shows in the system log; false when it shows nothing.
struct StateMessage {
  ReportKind kind = ReportKind::kMessage;
  const char* text = nullptr;
};
bool LookUpLinkState(LinkState state, StateMessage& out);

class LinkWatcher {
 public:
  // counters: where connections and refused logins are counted (before their lines are
  // written, so a reader of a line finds the count moved). report: the system log.
  LinkWatcher(const Clock& clock, RelayCounters& counters, ReportSink report);

  // A state the link's reader reached.
  void NoteState(LinkState state);
  // A connection attempt failed for a new reason (see PbxLink::onConnectFailed).
  void NoteConnectFailed(const std::string& host, int port, const std::string& reason);
  // The open input ended by itself; told is whether the line is the core's to write (a
  // connection Tarvex dials: the other inputs tell their own end).
  void NoteDropped(const std::string& reason, bool told);
  // A login dialogue ended; replySeconds is how long the reply may take (the line of a
  // reply that did not end names it). Its failure is told with the state that follows.
  void NoteLoginResult(const LoginResult& result, int replySeconds);
  // The core closed the link (no one needs it): a later open starts afresh.
  void NoteClosed();
  // The core reopened the link for new settings: the next attempt starts a new outage,
  // and the reason the PBX was down stays shown until that attempt tells its own.
  void NoteReopened();
  // The status socket starts: the history starts closed.
  void NoteHistoryStart() { history_.NoteClosed(); }

  // No settings yet (a first start with a window): the PBX's problem says so until
  // settings are given.
  void NoteNoSettingsYet();
  void NoteSettingsGiven();

  // Each tick, with the link's last data time and whether it runs: raises or lowers the
  // alarm after alarmMinutes (0: none). Returns whether the alarm changed.
  bool CheckForSilence(std::optional<Clock::MonotonicTime> lastData, bool linkRuns, int alarmMinutes);

  // The minutes the raised alarm names; 0: no alarm.
  int AlarmMinutes() const { return alarmMinutes_; }
  // Why the PBX is down: the last failure line (connect, login, drop), "" when none.
  const std::string& PbxProblem() const { return pbxProblem_; }
  // The connection attempts of the current outage; 0 while there is none.
  int ConnectAttempts() const { return outage_ ? outage_->attempts : 0; }
  const LinkHistory& History() const { return history_; }

 private:
  // A connection attempt: the first of an outage says so, later ones at most once an
  // hour (kStillTryingEvery), with since when and how many attempts.
  void NoteConnectAttempt();

  const Clock& clock_;
  RelayCounters& counters_;
  const ReportSink report_;
  LinkHistory history_;
  // The alarm's times are on the clock's monotonic reading, so a wall clock that jumps
  // raises no false alarm: the link's last data time as the tick last saw it, and since
  // when an open link carried no byte (none: not counting).
  std::optional<Clock::MonotonicTime> lastDataSeen_;
  std::optional<Clock::MonotonicTime> silentSince_;
  int alarmMinutes_ = 0;
  // The link tries to reach the PBX and has not yet: since when (local time, shown) and on
  // the monotonic clock, when it was last told, and the attempts so far. None while
  // connected, and reset when the core closes or reopens the link.
  struct Outage {
    LocalTime since{};
    Clock::MonotonicTime toldAt;
    int attempts = 0;
  };
  std::optional<Outage> outage_;
  static constexpr std::chrono::hours kStillTryingEvery{1};
  // Why the PBX is down: the last failure line until a connection is made or the core
  // closes the link.
  std::string pbxProblem_;
  // Why the login being failed now failed ("" when it did not), and whether the problem
  // is a failed login (a hang-up after it does not replace it).
  std::string loginFailure_;
  bool loginFailed_ = false;
};

}  // namespace tarvex
