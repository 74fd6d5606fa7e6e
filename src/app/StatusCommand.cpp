#include "app/StatusCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/Paths.h"
#include "platform/StatusSocket.h"

namespace tarvex {

namespace {

constexpr std::chrono::milliseconds kQueryTimeout{5000};

// What a peer sent is printed for a person: no terminal controls but line ends and tabs.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f ? '?' : c;
  }
  return out;
}

}  // namespace

int RunStatus(const std::string& programName, const std::string& configFile, bool json, std::FILE* out,
              std::FILE* err) {
  const Paths paths(programName, configFile);
  const std::string settings = paths.SettingsFile();
  std::vector<std::string> sockets{paths.StatusSocket()};
  // An administrator's shell has no STATE_DIRECTORY: the packaged units keep their state
  // in /var/lib/<program>/ (tarvex.service) and /var/lib/<program>/NAME/ (tarvex@NAME.service
  // on NAME.cfg). The copy that answers says whether it runs with this settings file.
  if (!std::getenv("STATE_DIRECTORY")) {
    const std::filesystem::path file(settings);
    const std::string base = "/var/lib/" + paths.ProgramName() + "/";
    const std::string socket = "status/" + file.filename().string() + ".socket";
    for (const std::string& candidate : {base + socket, base + file.stem().string() + "/" + socket})
      if (std::find(sockets.begin(), sockets.end(), candidate) == sockets.end()) sockets.push_back(candidate);
  }
  const auto line = [&](const std::string& text) {
    std::fprintf(err, "%s: %s\n", programName.c_str(), Printable(text).c_str());
  };
  const std::string request = std::string(json ? "status json " : "status text ") + settings;
  // The packaged units' places count only when a copy answers there: a user's own
  // status is not told by a service folder it may not enter.
  std::string asked = sockets.front();
  StatusQueryResult result = QueryStatusSocket(asked, request, kQueryTimeout);
  for (std::size_t i = 1; i < sockets.size() && result.outcome == StatusQueryResult::Outcome::kNoInstance;
       ++i) {
    StatusQueryResult there = QueryStatusSocket(sockets[i], request, kQueryTimeout);
    if (there.outcome != StatusQueryResult::Outcome::kAnswered) continue;
    asked = sockets[i];
    result = std::move(there);
  }
  using Outcome = StatusQueryResult::Outcome;
  switch (result.outcome) {
    case Outcome::kNoInstance:
      line("Tarvex is not running with " + settings + " (no status socket at " + sockets.front() + ")");
      return kStatusNotRunning;
    case Outcome::kStale:
      line("Tarvex is not running with " + settings + " (nobody answers on " + asked +
           ", left by a copy that ended)");
      return kStatusNotRunning;
    case Outcome::kForeignOwner:
      line("Refused to ask " + asked + ": " + result.text);
      return 1;
    case Outcome::kFailed:
      line("Cannot ask " + asked + ": " + result.text);
      return 1;
    case Outcome::kAnswered:
      break;
  }
  const std::size_t end = result.text.find('\n');
  const std::string head = result.text.substr(0, end);
  if (head != "ok") {
    const std::string why = head.rfind("error ", 0) == 0 ? head.substr(6) : "an answer that is no status";
    line("Tarvex at " + asked + ": " + why);
    // The copy that answers runs with another settings file: none runs with this one here.
    return head.rfind("error the relay that answers runs with", 0) == 0 ? kStatusNotRunning : 1;
  }
  std::fputs(Printable(result.text.substr(end + 1)).c_str(), out);
  std::fflush(out);
  return 0;
}

}  // namespace tarvex
