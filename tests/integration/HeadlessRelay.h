#pragma once
// `tarvex --headless` as a child process with a settings file of the test's own,
// tarvex-pbxsim as a child process, and what tests read from them: the output lines
// as events, the raw log files, and the process's threads and open descriptors.
//
// Threads: each ChildProcess owns its output reader; everything else runs on the
// test's thread.

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "RelayTestSupport.h"
#include "TestSupport.h"

namespace tarvex::test {

// Sanitizer and unoptimised builds move bytes several times slower: they get smaller bursts.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
inline constexpr bool kSlowBuild = true;
#else
inline constexpr bool kSlowBuild = false;
#endif

// The simulator's --burst pattern, bytes [from, from + size): byte i is (i + i / 256) mod 256.
inline std::string BurstPattern(size_t size, size_t from = 0) {
  std::string bytes(size, '\0');
  for (size_t k = 0; k < size; ++k) {
    const size_t i = from + k;
    bytes[k] = static_cast<char>((i + i / 256) & 0xff);
  }
  return bytes;
}

// Where two byte strings first differ, for a readable failure.
inline std::string DescribeDifference(const std::string& got, const std::string& want) {
  const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (a == got.end() && b == want.end()) return "identical";
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(a - got.begin());
}

// Today's raw log file name (local date).
inline std::string RawLogFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return name;
}

// The headless program's output lines without their time stamps ("<kind> <text>"); a
// line without the time stamp's form is kept whole, marked, so it shows in a diff.
inline std::vector<std::string> OutputEvents(const std::string& out) {
  static const std::regex line(
      "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ((message|state|error|status) .*)$");
  std::vector<std::string> events;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    events.push_back(std::regex_match(text, m, line) ? m[1].str() : "UNFORMATTED: " + text);
  }
  return events;
}

inline int CountEvent(const std::string& out, const std::string& event) {
  const auto events = OutputEvents(out);
  return static_cast<int>(std::count(events.begin(), events.end(), event));
}

// Entries of /proc/<pid>/task and /proc/<pid>/fd; -1 when the process is gone.
inline int ProcEntries(pid_t pid, const char* what) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return ec ? -1 : n;
}
inline int ThreadsOf(pid_t pid) {
  return ProcEntries(pid, "task");
}
inline int DescriptorsOf(pid_t pid) {
  return ProcEntries(pid, "fd");
}
// What a process's threads and descriptors are, for a failure message.
inline std::string DescribeThreadsAndDescriptors(pid_t pid) {
  std::string text = "threads:";
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    text += " " + name;
  }
  text += "; descriptors:";
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec))
    text += " " + std::filesystem::read_symlink(fd.path(), ec).string();
  return text;
}

// Sets a running process's file-size limit (RLIMIT_FSIZE); only the soft limit, so
// it can be lifted again without privileges.
inline bool SetFileSizeLimit(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// Copies the first group of the first match, so nothing refers into text afterwards.
inline bool SearchFirstGroup(const std::string& text, const std::regex& pattern, std::string& group) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return false;
  group = m[1].str();
  return true;
}

// tarvex-pbxsim on 127.0.0.1; port 0: the system picks a free one.
class SimulatedPbx {
 public:
  explicit SimulatedPbx(std::vector<std::string> options, int port = 0) {
    std::vector<std::string> argv{TARVEX_PBXSIM, "--port", std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(argv);
    static const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)\n");
    std::string bound;
    if (!process_->WaitOut([&](const std::string& out) { return SearchFirstGroup(out, listening, bound); }))
      throw std::runtime_error("the simulator did not start: " + process_->Err());
    port_ = std::stoi(bound);
  }
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }
  // The simulator's connection reports ("connected", "reader left", ...) so far.
  int Count(const std::string& what) const { return CountReports(process_->Err(), what); }
  bool WaitFor(const std::string& what, int count, Ms timeout = Ms(10000)) {
    return process_->WaitErr([&](const std::string& err) { return CountReports(err, what) >= count; },
                             timeout);
  }

 private:
  static int CountReports(const std::string& err, const std::string& what) {
    const std::string report = ": " + what + "\n";
    int n = 0;
    for (size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

struct RelaySettings {
  int pbxPort = 0;
  int clientPort = 0;  // 0: the system picks one; Start reads it back from the output
  bool loginRequired = false;
  std::string login = "SMDR";
  std::optional<std::string> password;  // a Password key in [PBX], as older files hold it
  bool rawLog = false;
  std::string rawFolder;  // empty: the settings folder
};

// How a relay test runs the program: without windows, or with its window on Qt's
// offscreen platform, writing the same lines to standard output (--print-log).
enum class RelayMode { kHeadless, kWindowed };

// The modes this build can run: the windowed one only where the windows are built.
inline ::testing::internal::ParamGenerator<RelayMode> RelayModes() {
#ifdef TARVEX_TESTS_WITH_WINDOWS
  return ::testing::Values(RelayMode::kHeadless, RelayMode::kWindowed);
#else
  return ::testing::Values(RelayMode::kHeadless);
#endif
}

inline std::string RelayModeName(const ::testing::TestParamInfo<RelayMode>& info) {
  return info.param == RelayMode::kWindowed ? "windowed" : "headless";
}

// The command line of tarvex on a settings file, in the given mode.
inline std::vector<std::string> RelayCommand(RelayMode mode, const std::string& settingsFile) {
  if (mode == RelayMode::kWindowed) return {TARVEX_EXE, "--print-log", "--config", settingsFile};
  return {TARVEX_EXE, "--headless", "--config", settingsFile};
}

// A home and configuration folder of the test's own and no desktop session, so no real
// keyring is touched; the windowed program draws offscreen at 96 dpi.
inline std::map<std::string, std::optional<std::string>> RelayEnvironment(RelayMode mode,
                                                                          const std::filesystem::path& home) {
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
  if (mode == RelayMode::kWindowed) {
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["QT_FONT_DPI"] = "96";
    env["XDG_RUNTIME_DIR"] = home.string();
  }
  return env;
}

// Standard error without the notes of Qt's offscreen platform, which says on every
// window that it cannot pass size hints on.
inline std::string WithoutPlatformNotes(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line != "This plugin does not support propagateSizeHints()") kept += line + "\n";
  return kept;
}

// tarvex on a settings file in a folder of the test's own (see RelayEnvironment),
// without windows unless another mode is given.
class HeadlessRelay {
 public:
  // settingsFolder: where the settings file goes (its folder is the settings folder).
  explicit HeadlessRelay(std::filesystem::path settingsFolder, RelayMode mode = RelayMode::kHeadless)
      : folder_(std::move(settingsFolder)), mode_(mode) {
    std::filesystem::create_directories(folder_);
  }

  std::filesystem::path SettingsFile() const { return folder_ / "tarvex.cfg"; }
  std::filesystem::path SecretFile() const { return folder_ / "tarvex.secret"; }
  const std::filesystem::path& Folder() const { return folder_; }

  void WriteSettings(const RelaySettings& s) const {
    std::string text = "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(s.pbxPort) +
                       "\nLoginRequired=" + (s.loginRequired ? "1" : "0") + "\nLogin=" + s.login + "\n";
    if (s.password) text += "Password=" + *s.password + "\n";
    text += "IPreconnect=1\nIPreconnectDelay=15\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=" +
            std::to_string(s.clientPort) + "\n[System]\nRawLogEnabled=" + (s.rawLog ? "1" : "0") +
            "\nRawLogFolder=" + s.rawFolder + "\n";
    WriteFile(SettingsFile(), text);
  }

  // Starts the program on the settings file as it is.
  void Launch() {
    process_ = std::make_unique<ChildProcess>(RelayCommand(mode_, SettingsFile().string()),
                                              RelayEnvironment(mode_, folder_.parent_path()));
  }

  // Writes the settings, starts the program and returns the client port it reports
  // (-1 when it reports none in time).
  int Start(const RelaySettings& s) {
    WriteSettings(s);
    Launch();
    return WaitListening();
  }

  int WaitListening(Ms timeout = Ms(10000)) {
    static const std::regex accepts("message Accepts request at: 127\\.0\\.0\\.1:(\\d+)\n");
    std::string port;
    if (!process_->WaitOut([&](const std::string& out) { return SearchFirstGroup(out, accepts, port); },
                           timeout))
      return -1;
    return std::stoi(port);
  }

  bool WaitEvent(const std::string& event, int count = 1, Ms timeout = Ms(10000)) {
    return process_->WaitOut([&](const std::string& out) { return CountEvent(out, event) >= count; },
                             timeout);
  }
  int Count(const std::string& event) const { return CountEvent(process_->Out(), event); }
  std::vector<std::string> Events() const { return OutputEvents(process_->Out()); }
  std::string LastStatus() const {
    const auto events = Events();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->rfind("status ", 0) == 0) return *it;
    return {};
  }

  // SIGTERM, as a service manager stops it; the exit status, or nothing when it did not end.
  std::optional<int> Stop(Ms timeout = Ms(10000)) {
    process_->Signal(SIGTERM);
    return process_->WaitExit(timeout);
  }

  ChildProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::filesystem::path folder_;
  RelayMode mode_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarvex::test
