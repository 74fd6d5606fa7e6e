#include "app/StatusCommand.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "admin/StatusSocket.h"
#include "platform/Paths.h"

namespace tarvex {

namespace {

namespace fs = std::filesystem;
using Outcome = StatusQueryResult::Outcome;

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

// Who may ask a socket under path: root and the owner of the nearest folder above it that
// exists (the service's user, who owns its state folder), as a hint after a refusal.
std::string WhoMayAsk(const std::string& path) {
  std::error_code error;
  for (fs::path folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (st.st_uid == 0) return "only root may ask";
      const passwd* owner = ::getpwuid(st.st_uid);
      const std::string name = owner ? owner->pw_name : std::to_string(st.st_uid);
      return "only root and the user " + name + " (the owner of " + folder.string() + ") may ask";
    }
    if (folder == folder.root_path()) break;
  }
  return "only root and the service's user may ask";
}

bool IsRefusal(const StatusQueryResult& result) {
  return result.outcome == Outcome::kForeignOwner ||
         (result.outcome == Outcome::kFailed && result.text.find("Permission denied") != std::string::npos);
}

// The line for a socket that could not be asked, naming it and, for a refusal, who may.
std::string CannotAsk(const std::string& socket, const StatusQueryResult& result) {
  if (result.outcome == Outcome::kForeignOwner)
    return "Refused to ask " + socket + ": " + result.text + "; " + WhoMayAsk(socket);
  return "Cannot ask " + socket + ": " + result.text + (IsRefusal(result) ? "; " + WhoMayAsk(socket) : "");
}

// The sockets "status/*.socket" in folder, by name; folders that could not be searched
// (other than missing) go to refused with the reason.
void SocketsIn(const fs::path& folder, std::vector<std::string>& sockets,
               std::vector<std::pair<std::string, std::string>>& refused) {
  const fs::path status = folder / "status";
  std::error_code error;
  std::vector<std::string> found;
  fs::directory_iterator it(status, error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
      refused.emplace_back(status.string(), error.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& p = it->path();
    if (p.extension() == ".socket") found.push_back(p.string());
  }
  std::sort(found.begin(), found.end());
  sockets.insert(sockets.end(), found.begin(), found.end());
}

}  // namespace

std::vector<std::string> StatusSearchRoots(const std::string& programName) {
  std::vector<std::string> roots;
  if (const char* env = std::getenv(kStatusRootsVariable); env && *env) {
    const std::string text = env;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find(':', at), text.size());
      if (end > at) roots.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return roots;
  }
  return {"/var/lib/" + programName};
}

StatusSockets FindStatusSockets(const std::vector<std::string>& roots) {
  StatusSockets found;
  for (const std::string& root : roots) {
    std::error_code error;
    SocketsIn(root, found.sockets, found.refused);
    std::vector<fs::path> instances;
    fs::directory_iterator it(root, error);
    if (error) {
      if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        found.refused.emplace_back(root, error.message());
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().filename() != "status" && it->is_directory(error) && !it->is_symlink(error))
        instances.push_back(it->path());
    }
    std::sort(instances.begin(), instances.end());
    for (const fs::path& instance : instances) SocketsIn(instance, found.sockets, found.refused);
  }
  return found;
}

namespace {

// Without --config: every copy that can be found, one block each.
int StatusOfEvery(const std::string& programName, bool json, std::FILE* out, std::FILE* err) {
  const auto line = [&](const std::string& text) {
    std::fprintf(err, "%s: %s\n", programName.c_str(), Printable(text).c_str());
  };
  const std::vector<std::string> roots = StatusSearchRoots(programName);
  StatusSockets found = FindStatusSockets(roots);
  const std::string own = Paths(programName, "").StatusSocket();
  if (std::find(found.sockets.begin(), found.sockets.end(), own) == found.sockets.end())
    found.sockets.push_back(own);

  int answered = 0;
  bool failed = false;
  for (const auto& [folder, reason] : found.refused) {
    std::string text = "Cannot look in " + folder;
    text += ": " + reason;
    text += "; " + WhoMayAsk(folder + "/x");
    line(text);
    failed = true;
  }
  const std::string request = json ? "status json" : "status text";
  for (const std::string& socket : found.sockets) {
    const StatusQueryResult result = QueryStatusSocket(socket, request, kQueryTimeout);
    // A socket left by a copy that ended, or none, is no running copy.
    if (result.outcome == Outcome::kNoInstance || result.outcome == Outcome::kStale) continue;
    if (result.outcome != Outcome::kAnswered) {
      line(CannotAsk(socket, result));
      failed = true;
      continue;
    }
    const std::size_t end = result.text.find('\n');
    const std::string head = result.text.substr(0, end);
    if (head != "ok") {
      // A copy that is stopping says so.
      line("Tarvex at " + socket + ": " +
           (head.rfind("error ", 0) == 0 ? head.substr(6) : std::string("an answer that is no status")));
      failed = true;
      continue;
    }
    const std::string body = Printable(result.text.substr(end + 1));
    if (json) {
      std::fputs(body.c_str(), out);
    } else {
      std::fprintf(out, "%sStatus socket: %s\n%s", answered > 0 ? "\n" : "", socket.c_str(), body.c_str());
    }
    ++answered;
  }
  std::fflush(out);
  if (answered == 0 && !failed) {
    std::string places;
    for (const std::string& root : roots) {
      places += root;
      places += "/status/, ";
      places += root;
      places += "/*/status/, ";
    }
    line("Tarvex is not running (no copy answers in " + places + "or at " + own + ")");
    return kStatusNotRunning;
  }
  return failed ? 1 : 0;
}

}  // namespace

int RunStatus(const std::string& programName, const std::string& configFile, bool json, std::FILE* out,
              std::FILE* err) {
  if (configFile.empty()) return StatusOfEvery(programName, json, out, err);
  const Paths paths(programName, configFile);
  const std::string settings = paths.SettingsFile();
  std::vector<std::string> sockets{paths.StatusSocket()};
  // An administrator's shell has no STATE_DIRECTORY: the packaged units keep their state
  // in /var/lib/<program>/ (tarvex.service) and /var/lib/<program>/NAME/ (tarvex@NAME.service
  // on NAME.cfg). The copy that answers says whether it runs with this settings file.
  if (!std::getenv("STATE_DIRECTORY")) {
    const fs::path file(settings);
    const std::string socket = "status/" + file.filename().string() + ".socket";
    for (const std::string& root : StatusSearchRoots(programName)) {
      const std::string instance = (fs::path(root) / file.stem() / socket).string();
      for (const std::string& candidate : {(fs::path(root) / socket).string(), instance})
        if (std::find(sockets.begin(), sockets.end(), candidate) == sockets.end())
          sockets.push_back(candidate);
    }
  }
  const auto line = [&](const std::string& text) {
    std::fprintf(err, "%s: %s\n", programName.c_str(), Printable(text).c_str());
  };
  const std::string request = std::string(json ? "status json " : "status text ") + settings;
  // The first place that answers counts. Where none does, the one to name is the first
  // that exists beyond the settings folder (a service's state folder, which an ordinary
  // user may not enter), else the settings folder's own.
  std::string asked = sockets.front();
  StatusQueryResult result = QueryStatusSocket(asked, request, kQueryTimeout);
  bool placeOfService = false;
  for (std::size_t i = 1; i < sockets.size() && result.outcome != Outcome::kAnswered; ++i) {
    StatusQueryResult there = QueryStatusSocket(sockets[i], request, kQueryTimeout);
    if (there.outcome == Outcome::kNoInstance) continue;
    if (there.outcome != Outcome::kAnswered && placeOfService) continue;
    asked = sockets[i];
    result = std::move(there);
    placeOfService = true;
  }
  switch (result.outcome) {
    case Outcome::kNoInstance:
      line("Tarvex is not running with " + settings + " (no status socket at " + sockets.front() + ")");
      return kStatusNotRunning;
    case Outcome::kStale:
      line("Tarvex is not running with " + settings + " (nobody answers on " + asked +
           ", left by a copy that ended)");
      return kStatusNotRunning;
    case Outcome::kForeignOwner:
    case Outcome::kFailed:
      line(CannotAsk(asked, result));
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
