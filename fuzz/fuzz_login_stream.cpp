// Fuzzes the login dialogue as the reader runs it (LoginSession over an input): an
// exchange plays its prompts and its reply, each step sent only once the step before
// was answered, and the whole dialogue is read once in whole reads and once in reads
// split at random. Every split must end as the whole does: the same result, the same
// answers sent, the same bytes handed on as the stream. The stream is always the tail
// of what the exchange sent, and a reply that ended with its line is judged by that
// line alone (checked against a reference written here).
//
// Input: byte 0 picks the prompts' texts, bytes 1 and 2 the lengths of the two
// banners (in steps of 32 bytes), bytes 3 to 6 seed the splits; the rest fills the
// banners (with no ':' or '-', so no earlier place holds a prompt) and the reply.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "pbx/LoginDialogue.h"
#include "pbx/LoginSession.h"
#include "pbx/PbxInput.h"
#include "pbx/PbxLogin.h"

namespace {

using tarvex::fuzz::Show;

// An exchange's dialogue as an input: step i+1 comes once i+1 answers were written;
// when the bytes of a step are read and no answer came, the exchange hangs up.
class ScriptedInput final : public tarvex::PbxInput {
 public:
  // seed 0: every read takes all it may; otherwise reads of random sizes.
  ScriptedInput(std::vector<std::string> steps, uint32_t seed) : steps_(std::move(steps)), random_(seed) {}

  bool Open(const tarvex::PbxLinkSettings&, const std::function<bool()>&, int, Failure&) override {
    return true;
  }
  bool IsOpen() const override { return open_; }
  ReadStatus Read(char* buffer, std::size_t size, std::size_t& count, std::string& reason) override {
    while (open_ && step_ < steps_.size() && at_ == steps_[step_].size()) {
      if (answers_ <= step_ || step_ + 1 == steps_.size()) open_ = false;
      ++step_;
      at_ = 0;
    }
    if (!open_ || step_ >= steps_.size()) {
      open_ = false;
      reason.clear();
      return ReadStatus::kEnded;
    }
    std::size_t n = std::min(size, steps_[step_].size() - at_);
    if (random_ != 0) n = std::min(n, NextLength());
    std::memcpy(buffer, steps_[step_].data() + at_, n);
    at_ += n;
    sentOut_.append(buffer, n);
    count = n;
    return ReadStatus::kData;
  }
  void Wait(int, int) override {}
  bool Write(const std::string& bytes) override {
    written_ += bytes;
    ++answers_;
    return true;
  }
  void Close() override { open_ = false; }

  const std::string& Written() const { return written_; }
  const std::string& SentOut() const { return sentOut_; }

 private:
  std::size_t NextLength() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    switch (random_ % 4) {
      case 0:
        return 1;
      case 1:
        return 1 + random_ % 14;  // a serial line's reads
      case 2:
        return 1 + random_ % 300;
      default:
        return 1 + random_ % 5000;
    }
  }

  std::vector<std::string> steps_;
  uint32_t random_;
  std::size_t step_ = 0;
  std::size_t at_ = 0;
  std::size_t answers_ = 0;
  bool open_ = true;
  std::string written_;
  std::string sentOut_;  // every byte the exchange handed over
};

struct Outcome {
  tarvex::LoginResult result;
  std::string written;
  std::string stream;
  std::string sentOut;
};

Outcome Run(const std::vector<std::string>& steps, uint32_t seed) {
  ScriptedInput input(steps, seed);
  tarvex::PbxLinkSettings params;
  params.login = "smdr";
  params.password = "pw";
  params.pauseMs = 3000;
  const tarvex::LoginRun run = tarvex::LoginSession::Run(input, params, -1, [] { return false; });
  Outcome out{run.result, input.Written(), run.stream, {}};
  // The stream's own reads take the rest, as the reader's do.
  char buffer[8192];
  std::size_t count = 0;
  std::string reason;
  while (input.Read(buffer, sizeof buffer, count, reason) == tarvex::PbxInput::ReadStatus::kData)
    out.stream.append(buffer, count);
  out.sentOut = input.SentOut();
  return out;
}

std::string Sanitized(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text)
    if (c == ':' || c == '-') c = '.';
  return text;
}

// The reply's line by the rules: blank lines and blanks before it skipped, up to the first line end, at most
// kMaxReplyBytes bytes taken in all; empty when the bytes end first or it is cut.
bool ReferenceReply(const std::string& bytes, std::string& reply) {
  reply.clear();
  for (std::size_t i = 0; i < bytes.size() && i < tarvex::LoginDialogue::kMaxReplyBytes; ++i) {
    if (reply.empty() && (bytes[i] == ' ' || bytes[i] == '\t')) continue;
    if (tarvex::IsLoginLineEnd(bytes[i])) {
      // The echo of the password ("pw", or a star a character) is no reply.
      if (reply == "pw" || reply == "**")
        reply.clear();
      else if (!reply.empty())
        return true;
    } else {
      reply += bytes[i];
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7 || size > 40000) return 0;
  static const char* const kLoginPrompts[] = {"LOGIN:", "login:", "\r\n-", "User Login:"};
  static const char* const kPasswordPrompts[] = {
      "PASSWORD:", "password:", "Enter Password:", "\r\nPassWord:"};
  const char* loginPrompt = kLoginPrompts[data[0] % 4];
  const char* passwordPrompt = kPasswordPrompts[(data[0] >> 2) % 4];
  uint32_t seed = 0;
  std::memcpy(&seed, data + 3, 4);
  if (seed == 0) seed = 1;
  const uint8_t* rest = data + 7;
  std::size_t left = size - 7;
  const std::size_t banner1 = std::min<std::size_t>(data[1] * 32u, left);
  const std::size_t banner2 = std::min<std::size_t>(data[2] * 32u, left - banner1);
  std::vector<std::string> steps = {
      Sanitized(rest, banner1) + loginPrompt, Sanitized(rest + banner1, banner2) + passwordPrompt,
      std::string(reinterpret_cast<const char*>(rest + banner1 + banner2), left - banner1 - banner2)};
  // The banner's dash is no prompt, but a banner's last line of a lone "-" is avoided
  // by the sanitising above; the CR LF before the dash prompt makes it a line alone.

  const Outcome whole = Run(steps, 0);
  const Outcome split = Run(steps, seed);
  FUZZ_CHECK(split.result == whole.result,
             "outcome " + std::to_string(static_cast<int>(split.result.outcome)) + " vs " +
                 std::to_string(static_cast<int>(whole.result.outcome)) + ", reply " +
                 Show(split.result.reply) + " vs " + Show(whole.result.reply));
  FUZZ_CHECK(split.written == whole.written, Show(split.written) + " vs " + Show(whole.written));
  FUZZ_CHECK(split.stream == whole.stream, Show(split.stream) + " vs " + Show(whole.stream));
  FUZZ_CHECK(split.sentOut == whole.sentOut, "the exchange sent differently");
  // Nothing handed over is lost but the dialogue's own bytes: the stream is their tail.
  FUZZ_CHECK(whole.sentOut.ends_with(whole.stream), Show(whole.stream));
  FUZZ_CHECK(whole.result.outcome != tarvex::LoginOutcome::kPending, "a dialogue that never ended");
  // A reply whose line ended is that line, judged by it alone.
  if (whole.written == "smdr\r\npw\r\n" && whole.result.end == tarvex::LoginStepEnd::kAnswered) {
    std::string reply;
    FUZZ_CHECK(ReferenceReply(steps[2], reply), Show(steps[2]));
    static const std::vector<std::string> words =
        tarvex::ParseLoginRefusedWords(tarvex::kDefaultLoginRefusedWords);
    const bool refused = tarvex::IsLoginRefusal(reply, words);
    // The log never sees the password: the reply holds "***" where it stood.
    for (std::size_t at = reply.find("pw"); at != std::string::npos; at = reply.find("pw", at + 3))
      reply.replace(at, 2, "***");
    FUZZ_CHECK(whole.result.reply == reply, Show(whole.result.reply) + " want " + Show(reply));
    FUZZ_CHECK((whole.result.outcome == tarvex::LoginOutcome::kRefused) == refused, Show(reply));
  }
  return 0;
}
