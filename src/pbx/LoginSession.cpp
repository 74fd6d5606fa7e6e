/*
 * Drives a LoginDialogue from a loop of non-waiting reads: bytes go in, the answer it asks for is
 * written back before the next read, and a closed window or an ended input is told to it as an
 * event. The loop runs until the dialogue is done or a stop is requested. The input must be open
 * beforehand and is not closed here.
 */
#include "pbx/LoginSession.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace tarvex {

LoginRun LoginSession::Run(PbxInput& input, const PbxLinkSettings& params, int wakeFd,
                           const std::function<bool()>& stopRequested) {
  using SteadyClock = std::chrono::steady_clock;
  LoginRun run;
  LoginDialogue dialogue(params.loginRefusedWords, params.password);
  std::array<char, kReadSize> buffer;
  // A pauseMs of 0 or less still gives the reply a window of 1 ms.
  const auto windowOf = [&](LoginDialogue::Step step) {
    switch (step) {
      case LoginDialogue::Step::kReply:
        return std::max(params.pauseMs, 1);
      case LoginDialogue::Step::kReplyLineEnd:
        return kLineEndWaitMs;
      default:
        return kPromptWindowMs;
    }
  };
  LoginDialogue::Step step = dialogue.CurrentStep();
  auto windowEnd = SteadyClock::now() + std::chrono::milliseconds(windowOf(step));
  while (!dialogue.Done()) {
    if (stopRequested()) {
      run.stopped = true;
      break;
    }
    if (!input.IsOpen()) {
      dialogue.InputEnded();
      run.inputEnded = true;
      break;
    }
    std::size_t count = 0;
    std::string reason;
    switch (input.Read(buffer.data(), buffer.size(), count, reason)) {
      case PbxInput::ReadStatus::kData: {
        const std::string_view bytes(buffer.data(), count);
        const LoginDialogue::Taken taken = dialogue.Take(bytes);
        if (taken.answer == LoginDialogue::Answer::kLogin) input.Write(params.login + "\r\n");
        if (taken.answer == LoginDialogue::Answer::kPassword) input.Write(params.password + "\r\n");
        // With 100 bytes read and 30 taken, the last 70 begin the stream; they must be copied
        // because buffer is local.
        if (dialogue.Done()) run.stream.assign(bytes.substr(taken.bytes));
        // Only a change of step restarts the window, so bytes trickling in without completing a
        // step do not extend it.
        if (dialogue.CurrentStep() != step) {
          step = dialogue.CurrentStep();
          windowEnd = SteadyClock::now() + std::chrono::milliseconds(windowOf(step));
        }
        continue;
      }
      case PbxInput::ReadStatus::kEnded:
        run.inputEnded = true;
        run.endReason = reason;
        dialogue.InputEnded();
        continue;
      case PbxInput::ReadStatus::kFailed:
        // A failed connection (reset) cannot carry the dialogue on; the stream's reads
        // tell whether it lives.
        dialogue.InputEnded();
        continue;
      case PbxInput::ReadStatus::kNothing:
        break;
    }
    const auto now = SteadyClock::now();
    // Checked only when nothing waits, so bytes already here are taken even if the window has just
    // passed.
    if (now >= windowEnd) {
      dialogue.WindowClosed();
      continue;
    }
    // The cast drops fractions: 0.4 ms left gives 0, and the added 1 keeps the loop from spinning
    // on zero-length waits.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(windowEnd - now).count() + 1;
    input.Wait(wakeFd, static_cast<int>(left));
  }
  // The outcome was judged on the reply as it came; only this copy is masked.
  run.result = dialogue.Result();
  // The reply is told in the log: an echo of the password in it never is.
  if (!params.password.empty())
    for (std::size_t at = run.result.reply.find(params.password); at != std::string::npos;
         at = run.result.reply.find(params.password, at + 3))
      run.result.reply.replace(at, params.password.size(), "***");
  return run;
}

}  // namespace tarvex
