#pragma once
// tarvex as a child process on a settings file of the test's own, and what it reports.
//
// Without windows, or with its window offscreen; tests read the output lines as events,
// the client port it reports, and the raw log file's name.
//
// Threads: each ChildProcess owns its output reader; everything else runs on the
// test's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimulatedPbx.h"
#include "TestSupport.h"

namespace tarvex::test {

// The raw log file name of today (local date), or of the day that many days back (-1:
// tomorrow).
inline std::string RawLogFileName(int daysBack = 0) {
  const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(daysBack) * 86400;
  std::tm local{};
  localtime_r(&then, &local);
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

inline std::string LastStatusIn(const std::string& out) {
  const auto events = OutputEvents(out);
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->rfind("status ", 0) == 0) return *it;
  return {};
}

inline int CountEvent(const std::string& out, const std::string& event) {
  const auto events = OutputEvents(out);
  return static_cast<int>(std::count(events.begin(), events.end(), event));
}

// The client port that the program's output reports it accepts requests on ("message
// Accepts request at: 127.0.0.1:PORT", the port it is bound to, also when its setting
// is 0), or -1 while it reports none.
inline int ReportedClientPort(const std::string& out) {
  static const std::regex accepts("message Accepts request at: 127\\.0\\.0\\.1:(\\d+)\n");
  std::string port;
  return SearchFirstGroup(out, accepts, port) ? std::stoi(port) : -1;
}

// Clients that the output tells of as having come (or gone) from ip: each "New client:
// <ip>" (or "Client <ip> disconnected") line, plus the clients of each summary line "N
// clients connected and left in the last S s" (a summary names no address: every client
// it counts is taken for ip's).
inline int ClientsTold(const std::string& out, const std::string& ip, bool departures) {
  static const std::regex summary("^message (\\d+) clients connected and left in the last \\d+ s$");
  const std::string one = departures ? "message Client " + ip + " disconnected" : "message New client: " + ip;
  int told = 0;
  for (const std::string& event : OutputEvents(out)) {
    std::smatch m;
    if (event == one)
      ++told;
    else if (std::regex_match(event, m, summary))
      told += std::stoi(m[1].str());
  }
  return told;
}

struct RelaySettings {
  int pbxPort = 0;
  int clientPort = 0;  // 0: the system picks one; Start reads it back from the output
  bool loginRequired = false;
  std::string login = "SMDR";
  std::optional<std::string> password;  // a Password key in [PBX], as older files hold it
  bool rawLog = false;
  std::string rawFolder;    // empty: the settings folder
  std::string systemLines;  // more [System] lines, each ending in a newline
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
            "\nRawLogFolder=" + s.rawFolder + "\n" + s.systemLines;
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
    int port = -1;
    process_->WaitOut([&](const std::string& out) { return (port = ReportedClientPort(out)) > 0; }, timeout);
    return port;
  }

  bool WaitEvent(const std::string& event, int count = 1, Ms timeout = Ms(10000)) {
    return process_->WaitOut([&](const std::string& out) { return CountEvent(out, event) >= count; },
                             timeout);
  }
  int Count(const std::string& event) const { return CountEvent(process_->Out(), event); }
  std::vector<std::string> Events() const { return OutputEvents(process_->Out()); }
  std::string LastStatus() const { return LastStatusIn(process_->Out()); }
  // Status lines are paced: the newest is told a moment after what changed it.
  bool WaitLastStatus(const std::string& status, Ms timeout = Ms(10000)) {
    return process_->WaitOut([&](const std::string& out) { return LastStatusIn(out) == status; }, timeout);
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
