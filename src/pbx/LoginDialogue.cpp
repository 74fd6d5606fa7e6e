#include "pbx/LoginDialogue.h"

#include <algorithm>

#include "pbx/PbxLogin.h"

namespace tarvex {

LoginDialogue::LoginDialogue(std::vector<std::string> refusedWords, std::string password)
    : refusedWords_(std::move(refusedWords)), password_(std::move(password)) {}

bool LoginDialogue::IsPasswordEcho(const std::string& line) const {
  if (password_.empty()) return false;
  return line == password_ || line == std::string(password_.size(), '*');
}

LoginDialogue::Taken LoginDialogue::Take(std::string_view bytes) {
  switch (step_) {
    case Step::kLoginPrompt:
    case Step::kPasswordPrompt:
      return TakePrompt(bytes);
    case Step::kReply:
    case Step::kReplyLineEnd:
      return {TakeReply(bytes), Answer::kNone};
    case Step::kDone:
      break;
  }
  return {};
}

LoginDialogue::Taken LoginDialogue::TakePrompt(std::string_view bytes) {
  // Only what the step may still take; a prompt must end within its bound.
  const std::size_t room = kMaxPromptBytes - stepBytes_;
  const bool overflows = bytes.size() > room;
  const std::string_view taken = bytes.substr(0, std::min(bytes.size(), room));
  stepBytes_ += taken.size();
  const std::size_t lastEnd = taken.find_last_of(std::string_view("\r\n\x03\x04\x15", 5));
  if (lastEnd != std::string_view::npos) line_.clear();
  line_.append(lastEnd == std::string_view::npos ? taken : taken.substr(lastEnd + 1));
  if (line_.size() > kMaxPromptLine) line_.erase(0, line_.size() - kMaxPromptLine);
  const bool login = step_ == Step::kLoginPrompt;
  if (overflows) {
    Finish(login ? LoginOutcome::kNoLoginPrompt : LoginOutcome::kNoPasswordPrompt, LoginStepEnd::kByteBound);
    return {taken.size(), Answer::kNone};
  }
  // A prompt ends what has arrived: the PBX waits for its answer.
  if (taken.empty() || !(login ? IsLoginPrompt(line_) : IsPasswordPrompt(line_)))
    return {taken.size(), Answer::kNone};
  line_.clear();
  stepBytes_ = 0;
  step_ = login ? Step::kPasswordPrompt : Step::kReply;
  return {taken.size(), login ? Answer::kLogin : Answer::kPassword};
}

std::size_t LoginDialogue::TakeReply(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && step_ != Step::kDone) {
    const char c = bytes[i];
    if (step_ == Step::kReplyLineEnd) {
      // CR LF ends the line as one; anything else is the stream's first byte.
      if (c == '\n') {
        ++i;
        ++stepBytes_;
      }
      Finish(result_.outcome, LoginStepEnd::kAnswered);
      break;
    }
    ++i;
    ++stepBytes_;
    if (!replyStarted_ && (c == ' ' || c == '\t')) {
      // Blanks before the reply's text are skipped: the rest of a prompt "Password: "
      // whose blank came after its colon, or a line of blanks.
    } else if (IsLoginLineEnd(c)) {
      // Blank lines before the reply (the echo of the password's line end) are skipped.
      if (replyStarted_ && IsPasswordEcho(result_.reply)) {
        result_.reply.clear();
        replyStarted_ = false;
      } else if (replyStarted_) {
        JudgeReply(LoginStepEnd::kAnswered);
        if (c == '\r')
          step_ = Step::kReplyLineEnd;
        else
          Finish(result_.outcome, LoginStepEnd::kAnswered);
        continue;
      }
    } else {
      replyStarted_ = true;
      result_.reply += c;
    }
    if (stepBytes_ >= kMaxReplyBytes) {
      JudgeReply(LoginStepEnd::kByteBound);
      Finish(result_.outcome, LoginStepEnd::kByteBound);
    }
  }
  return i;
}

void LoginDialogue::JudgeReply(LoginStepEnd end) {
  result_.outcome =
      IsLoginRefusal(result_.reply, refusedWords_) ? LoginOutcome::kRefused : LoginOutcome::kLoggedIn;
  result_.end = end;
}

void LoginDialogue::Finish(LoginOutcome outcome, LoginStepEnd end) {
  result_.outcome = outcome;
  result_.end = end;
  step_ = Step::kDone;
  line_.clear();
  line_.shrink_to_fit();
}

void LoginDialogue::WindowClosed() {
  switch (step_) {
    case Step::kLoginPrompt:
      Finish(LoginOutcome::kNoLoginPrompt, LoginStepEnd::kWindowClosed);
      break;
    case Step::kPasswordPrompt:
      Finish(LoginOutcome::kNoPasswordPrompt, LoginStepEnd::kWindowClosed);
      break;
    case Step::kReply:
      JudgeReply(LoginStepEnd::kWindowClosed);
      Finish(result_.outcome, LoginStepEnd::kWindowClosed);
      break;
    case Step::kReplyLineEnd:
      Finish(result_.outcome, LoginStepEnd::kAnswered);
      break;
    case Step::kDone:
      break;
  }
}

void LoginDialogue::InputEnded() {
  switch (step_) {
    case Step::kReply:
      // A refusal the PBX hung up after is still a refusal; anything else is no login.
      if (IsLoginRefusal(result_.reply, refusedWords_)) {
        Finish(LoginOutcome::kRefused, LoginStepEnd::kInputEnded);
        return;
      }
      [[fallthrough]];
    case Step::kLoginPrompt:
    case Step::kPasswordPrompt:
      Finish(LoginOutcome::kEnded, LoginStepEnd::kInputEnded);
      break;
    case Step::kReplyLineEnd:
      // The reply was whole; the connection's end after it is the stream's news.
      Finish(result_.outcome, LoginStepEnd::kAnswered);
      break;
    case Step::kDone:
      break;
  }
}

}  // namespace tarvex
