#pragma once
// Runs the login dialogue over an open input: reads what the exchange sends as it
// comes, hands it to a LoginDialogue, sends the login and the password when their
// prompts came, and keeps each step to its window. The bytes after the reply that the
// dialogue's last read brought are given back, to be handed on as the stream's first.
//
// Threads: the PBX reader's thread.

#include <functional>
#include <string>

#include "pbx/LoginDialogue.h"
#include "pbx/PbxInput.h"
#include "pbx/PbxLinkSettings.h"

namespace tarvex {

struct LoginRun {
  // Every occurrence of the password in its reply is "***".
  LoginResult result;
  // The stream's first bytes: what came after the reply in the dialogue's last read.
  std::string stream;
  // The input ended during the dialogue: why ("" for an orderly close).
  bool inputEnded = false;
  std::string endReason;
  // A stop cut the dialogue short (result is then pending).
  bool stopped = false;
};

class LoginSession {
 public:
  // The window of each prompt, from the step's start.
  static constexpr int kPromptWindowMs = 3000;
  // How long an LF may take to follow the CR that ended the reply.
  static constexpr int kLineEndWaitMs = 100;
  // The dialogue reads at most this much at a time: a flood of records in its place
  // stays in the input for the stream's own reads.
  static constexpr std::size_t kReadSize = 4096;

  // The reply's window is params.pauseMs. stopRequested is asked between reads; wakeFd
  // cuts a wait short.
  static LoginRun Run(PbxInput& input, const PbxLinkSettings& params, int wakeFd,
                      const std::function<bool()>& stopRequested);
};

}  // namespace tarvex
