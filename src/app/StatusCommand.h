#pragma once
// `tarvex --status [--json]`: asks the copy that runs with a settings file what it does,
// over its status socket, and prints the answer; without a settings file, asks every
// running copy it can find (the packaged units' and the user's own), as chronyc needs no
// arguments.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

// Exit status when no copy runs with the settings file.
constexpr int kStatusNotRunning = 3;

// Replaces the folders searched for the packaged units' sockets (colon-separated), for
// tests that run copies from temporary state folders.
constexpr const char* kStatusRootsVariable = "TARVEX_STATUS_ROOTS";

// The folders under which the packaged units keep their state: /var/lib/<program>
// (tarvex.service's status/ in it, each tarvex@NAME's in NAME/status/), or those of
// TARVEX_STATUS_ROOTS.
std::vector<std::string> StatusSearchRoots(const std::string& programName);

struct StatusSockets {
  std::vector<std::string> sockets;                          // in the order to ask them
  std::vector<std::pair<std::string, std::string>> refused;  // folder, why it could not be searched
};
// Every "status/*.socket" in each root and in each folder one level below it (by name,
// the root's own first).
StatusSockets FindStatusSockets(const std::vector<std::string>& roots);

// Without configFile: asks every socket FindStatusSockets finds under StatusSearchRoots,
// then the user's own copy's (the default settings file's), and prints one block each (a
// "Status socket: PATH" line and the status; with json, one object a line). A socket or
// folder that refuses is named with who may ask. Returns 0 when every copy found
// answered, 3 when none runs, else 1.
//
// With configFile: asks the copy running with configFile: the socket
// in its state folder ($STATE_DIRECTORY, else the settings folder; without
// STATE_DIRECTORY also the packaged units' /var/lib/<program>/ and
// /var/lib/<program>/<settings name>/). Prints the status on
// out (JSON when json), or one line on err. Returns 0 when answered, 3 when no copy runs
// with the file (no socket, or one nobody listens on), 1 when asking failed (a socket
// of another user, no answer in time).
int RunStatus(const std::string& programName, const std::string& configFile, bool json, std::FILE* out,
              std::FILE* err);

}  // namespace tarvex
