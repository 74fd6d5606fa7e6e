#pragma once
// The PBX's login dialogue as a stream: the bytes the exchange sends go in as they
// arrive, in reads of any size, and what comes out does not depend on where the reads
// split them. A prompt is looked for at the end of what has arrived so far (the newest
// kMaxPromptLine bytes of its last line are kept); the answer to it is asked for; the
// reply to the password is its first line (after any blank ones, and after blanks at
// its start, such as the blank a prompt "Password: " sends after its colon, which a
// slow line hands over after the answer has gone) and is judged by that
// line alone; every byte after the reply's line end is the stream's and is left to the
// caller. Every step is bounded in bytes, and the caller closes its windows in time.
//
// Threads: one owner thread; no system calls.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// What a login dialogue came to.
enum class LoginOutcome {
  kPending,           // still under way
  kLoggedIn,          // the reply holds no refusal word (or the PBX said nothing)
  kRefused,           // the reply holds a refusal word
  kNoLoginPrompt,     // no login prompt in its window or within kMaxPromptBytes
  kNoPasswordPrompt,  // the same for the password prompt
  kEnded,             // the input ended before the PBX replied (or with a reply that refused nothing)
};

// How the dialogue's last step ended.
enum class LoginStepEnd {
  kAnswered,      // the prompt, or the reply's line end, came
  kWindowClosed,  // its window closed first
  kByteBound,     // more bytes came than the step takes without its prompt or line end
  kInputEnded,    // the exchange closed the connection (or the line hung up)
};

struct LoginResult {
  LoginOutcome outcome = LoginOutcome::kPending;
  LoginStepEnd end = LoginStepEnd::kAnswered;
  // The reply's line as it came (at most kMaxReplyBytes, without its line end); empty
  // before the reply and when the PBX said nothing.
  std::string reply;
  bool operator==(const LoginResult&) const = default;
};

class LoginDialogue {
 public:
  // The newest bytes of a prompt's line that are kept to look for the prompt in.
  static constexpr std::size_t kMaxPromptLine = 256;
  // The bytes a prompt step takes without its prompt before the dialogue gives up (the
  // rest is the stream's): an exchange that sends records without asking loses no more.
  static constexpr std::size_t kMaxPromptBytes = 4096;
  // The bytes the reply step takes (blank lines before the reply included) before its
  // line counts as ended.
  static constexpr std::size_t kMaxReplyBytes = 256;

  enum class Step {
    kLoginPrompt,
    kPasswordPrompt,
    kReply,
    kReplyLineEnd,  // the reply ended with CR: an LF right after it belongs to it
    kDone,
  };
  enum class Answer { kNone, kLogin, kPassword };
  struct Taken {
    std::size_t bytes = 0;  // of those given, taken by the dialogue; the rest is the stream's
    Answer answer = Answer::kNone;
  };

  // refusedWords: as ParseLoginRefusedWords gives them. password: what is answered to
  // the password prompt; an exchange that echoes it (as itself, or as one '*' a
  // character) sends a line that is no reply, and it is skipped like a blank one.
  explicit LoginDialogue(std::vector<std::string> refusedWords, std::string password = {});

  // Bytes that arrived. Once the dialogue is done, the bytes it did not take are the
  // first of the stream; before that it takes them all. The answer is sent before the
  // next bytes are given.
  Taken Take(std::string_view bytes);
  // The current step's window closed: a prompt step fails, the reply is judged by what
  // came of it (nothing at all is a success).
  void WindowClosed();
  // The input ended (or a read failed): the dialogue ends; a reply is judged as far as
  // it came, so a refusal that the PBX hangs up after is still named.
  void InputEnded();

  Step CurrentStep() const { return step_; }
  bool Done() const { return step_ == Step::kDone; }
  const LoginResult& Result() const { return result_; }

 private:
  Taken TakePrompt(std::string_view bytes);
  std::size_t TakeReply(std::string_view bytes);
  void Finish(LoginOutcome outcome, LoginStepEnd end);
  void JudgeReply(LoginStepEnd end);
  bool IsPasswordEcho(const std::string& line) const;

  const std::vector<std::string> refusedWords_;
  const std::string password_;
  Step step_ = Step::kLoginPrompt;
  std::string line_;           // the prompt step's last line so far, its newest bytes
  std::size_t stepBytes_ = 0;  // bytes the current step took
  bool replyStarted_ = false;  // a byte of the reply's text came (blanks and blank lines before it skipped)
  LoginResult result_;
};

}  // namespace tarvex
