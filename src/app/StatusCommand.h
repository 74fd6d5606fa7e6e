#pragma once
// `tarvex --status [--json]`: asks the copy that runs with a settings file what it does,
// over its status socket, and prints the answer.

#include <cstdio>
#include <string>

namespace tarvex {

// Exit status when no copy runs with the settings file.
constexpr int kStatusNotRunning = 3;

// Asks the copy running with configFile (empty: the default settings file): the socket
// in its state folder ($STATE_DIRECTORY, else the settings folder; without
// STATE_DIRECTORY also the packaged units' /var/lib/<program>/ and
// /var/lib/<program>/<settings name>/). Prints the status on
// out (JSON when json), or one line on err. Returns 0 when answered, 3 when no copy runs
// with the file (no socket, or one nobody listens on), 1 when asking failed (a socket
// of another user, no answer in time).
int RunStatus(const std::string& programName, const std::string& configFile, bool json, std::FILE* out,
              std::FILE* err);

}  // namespace tarvex
