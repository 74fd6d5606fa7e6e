#include "core/LinkWatcher.h"

#include <utility>

#include "core/Texts.h"
#include "pbx/LoginDialogue.h"
#include "pbx/LoginSession.h"
#include "pbx/PbxLogin.h"
#include "platform/TextFormat.h"

namespace tarvex {

bool LookUpLinkState(LinkState state, StateMessage& out) {
  switch (state) {
    case LinkState::kConnecting:
      out = {ReportKind::kMessage, kTryingToConnect};
      return true;
    case LinkState::kWaiting:
      out = {ReportKind::kMessage, kWaitingForPbx};
      return true;
    case LinkState::kLoginFailed:
      out = {ReportKind::kError, kConnectionFailed};
      return true;
    case LinkState::kConnected:
      out = {ReportKind::kState, kPbxSuccessfullyConnected};
      return true;
    default:
      return false;
  }
}

LinkWatcher::LinkWatcher(const Clock& clock, RelayCounters& counters, ReportSink report)
    : clock_(clock), counters_(counters), report_(std::move(report)) {}

void LinkWatcher::NoteState(LinkState state) {
  // Counted before the line is written: a reader of the line then finds the count moved.
  if (state == LinkState::kConnected) counters_.pbxConnects.fetch_add(1, std::memory_order_relaxed);
  // A connection was made: the next attempt starts a new outage.
  if (state == LinkState::kConnected || state == LinkState::kLoginFailed) outage_.reset();
  StateMessage message;
  if (state == LinkState::kConnecting)
    NoteConnectAttempt();
  else if (LookUpLinkState(state, message))
    report_(message.kind, message.text);
  history_.NoteState(state);
  if (state == LinkState::kConnected) {
    pbxProblem_.clear();
    loginFailed_ = false;
  }
  if (state == LinkState::kLoginFailed) {
    // Why it failed came just before, when the dialogue knew.
    loginFailed_ = !loginFailure_.empty();
    pbxProblem_ = loginFailed_ ? loginFailure_ : std::string(kConnectionFailed);
    if (loginFailed_) {
      report_(ReportKind::kError, loginFailure_);
      history_.NoteFailure(loginFailure_);
    }
    loginFailure_.clear();
  }
}

void LinkWatcher::NoteConnectAttempt() {
  const Clock::MonotonicTime now = clock_.Monotonic();
  if (!outage_) {
    outage_ = Outage{clock_.Now(), now, 1};
    report_(ReportKind::kMessage, kTryingToConnect);
    return;
  }
  ++outage_->attempts;
  // An attempt every few seconds for a day would be thousands of lines saying nothing new.
  if (now - outage_->toldAt < kStillTryingEvery) return;
  outage_->toldAt = now;
  report_(ReportKind::kMessage,
          FormatText(kStillTryingToConnect, FormatIsoTime(outage_->since).c_str(), outage_->attempts));
}

void LinkWatcher::NoteConnectFailed(const std::string& host, int port, const std::string& reason) {
  report_(ReportKind::kError, kConnectionFailed);
  history_.NoteFailure(reason);
  loginFailed_ = false;
  if (port > 0)
    pbxProblem_ = FormatText(kPbxFailureFormat, host.c_str(), port, reason.c_str());
  else if (!host.empty())
    pbxProblem_ = FormatText(kPbxInputFailureFormat, host.c_str(), reason.c_str());
  else
    pbxProblem_ = FormatText(kPbxReasonFormat, reason.c_str());
  report_(ReportKind::kError, pbxProblem_);
}

void LinkWatcher::NoteDropped(const std::string& reason, bool told) {
  const std::string line =
      reason.empty() ? std::string(kPbxClosedConnection) : FormatText(kPbxConnectionLost, reason.c_str());
  if (told) report_(ReportKind::kError, line);
  // An exchange that hangs up after refusing the login is still refusing it.
  if (!loginFailed_) pbxProblem_ = line;
}

void LinkWatcher::NoteLoginResult(const LoginResult& result, int replySeconds) {
  loginFailure_.clear();
  history_.NoteLogin(result);
  const std::string reply = ShownLoginReply(result.reply);
  const auto noPrompt = [&](const char* prompt) {
    return result.end == LoginStepEnd::kByteBound
               ? FormatText(kPbxNoPromptInBytes, prompt, static_cast<int>(LoginDialogue::kMaxPromptBytes))
               : FormatText(kPbxNoPromptInTime, prompt, LoginSession::kPromptWindowMs / 1000);
  };
  switch (result.outcome) {
    case LoginOutcome::kRefused:
      counters_.pbxLoginsRefused.fetch_add(1, std::memory_order_relaxed);
      loginFailure_ = FormatText(kPbxRefusedLogin, reply.c_str());
      break;
    case LoginOutcome::kNoLoginPrompt:
      loginFailure_ = noPrompt("login");
      break;
    case LoginOutcome::kNoPasswordPrompt:
      loginFailure_ = noPrompt("password");
      break;
    case LoginOutcome::kLoggedIn:
      // Logged in all the same; the line tells why records may look cut at the start.
      if (result.end == LoginStepEnd::kByteBound)
        report_(ReportKind::kMessage,
                FormatText(kPbxReplyTooLong, static_cast<int>(LoginDialogue::kMaxReplyBytes), reply.c_str()));
      else if (result.end == LoginStepEnd::kWindowClosed && !result.reply.empty())
        report_(ReportKind::kMessage, FormatText(kPbxReplyUnended, replySeconds, reply.c_str()));
      break;
    case LoginOutcome::kEnded:
    case LoginOutcome::kPending:
      // The end of the connection tells its own line.
      break;
  }
}

bool LinkWatcher::CheckForSilence(std::optional<Clock::MonotonicTime> lastData, bool linkRuns, int minutes) {
  const Clock::MonotonicTime now = clock_.Monotonic();
  if (lastData && lastData != lastDataSeen_) {
    lastDataSeen_ = lastData;
    silentSince_ = lastData;
    if (alarmMinutes_ > 0) {
      alarmMinutes_ = 0;
      report_(ReportKind::kMessage, kDataFromPbxAgain);
      return true;
    }
  }
  // Silence counts while the link runs, across its reconnects and while the PBX cannot be
  // reached (no data is no data, whatever the reason); a link the core closed (no client
  // left) starts counting afresh when it opens again.
  if (!silentSince_ && linkRuns) silentSince_ = now;
  if (minutes <= 0 || alarmMinutes_ > 0 || !silentSince_) return false;
  if (now - *silentSince_ < std::chrono::minutes(minutes)) return false;
  alarmMinutes_ = minutes;
  report_(ReportKind::kError, FormatText(kNoDataFromPbx, minutes));
  return true;
}

void LinkWatcher::NoteClosed() {
  silentSince_.reset();
  history_.NoteClosed();
  pbxProblem_.clear();
  loginFailed_ = false;
  outage_.reset();
}

void LinkWatcher::NoteReopened() {
  silentSince_.reset();
  loginFailed_ = false;
  outage_.reset();
}

void LinkWatcher::NoteNoSettingsYet() {
  pbxProblem_ = kNoPbxSetYet;
}

void LinkWatcher::NoteSettingsGiven() {
  if (pbxProblem_ == kNoPbxSetYet) pbxProblem_.clear();
}

}  // namespace tarvex
