#pragma once
// tarvex --headless with a listed client, raw logging on and the cursor file, started again and again.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRelay.h"
#include "RawLogFiles.h"
#include "RelayLines.h"
#include "TestSupport.h"

namespace tarvex::test {

// The listed client's address, and an unlisted one.
inline constexpr char kListed[] = "127.0.0.2";
inline constexpr char kUnlisted[] = "127.0.0.1";

// tarvex --headless with a listed address, raw logging on in a folder of its own, the
// PBX feed as its PBX and a settings folder that holds the cursor file; started again
// and again on the same folders.
class CatchUpRelay {
 public:
  explicit CatchUpRelay(const std::filesystem::path& home)
      : home_(home), settings_(home / "settings"), logs_(home / "logs") {
    std::filesystem::create_directories(settings_);
    std::filesystem::create_directories(logs_);
  }

  std::filesystem::path SettingsFile() const { return settings_ / "tarvex.cfg"; }
  std::filesystem::path CursorFile() const { return settings_ / "tarvex.cursors"; }
  // The raw log folder as the settings give it, with its closing '/'.
  std::string LogFolder() const { return logs_.string() + "/"; }
  std::filesystem::path DayFile(const std::string& name) const { return logs_ / name; }
  std::filesystem::path TodaysFile() const { return logs_ / RawLogFileName(); }
  // Every day file the relay wrote, joined in date order (a run may cross midnight).
  std::string RawLog() const { return RawLogIn(logs_); }
  std::size_t RawLogSize() const { return static_cast<std::size_t>(RawLogSizeIn(logs_)); }
  std::vector<std::filesystem::path> DayFiles() const { return DayFilesIn(logs_); }

  // listen: the client port's address ("::" takes IPv4 clients too).
  void WriteSettings(int pbxPort, const std::string& catchUp = kListed, const std::string& systemLines = "",
                     const std::string& listen = "127.0.0.1") {
    listen_ = listen;
    WriteFile(SettingsFile(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) +
                                  "\nLoginRequired=0\nIPreconnect=1\nIPreconnectDelay=1\n"
                                  "[Clients]\nForceClientIPaddr=" +
                                  listen + "\nClientIPport=0\nCatchUpClients=" + catchUp +
                                  "\n[System]\nRawLogEnabled=1\nRawLogFolder=" + LogFolder() + "\n" +
                                  systemLines);
  }

  // Starts the program on the settings as they are, with more environment variables;
  // the client port it reports, or -1 (a failure is added with its output).
  int Start(const std::map<std::string, std::optional<std::string>>& extraEnv = {}) {
    auto env = RelayEnvironment(RelayMode::kHeadless, home_);
    for (const auto& [name, value] : extraEnv) env[name] = value;
    process_.reset();
    process_ =
        std::make_unique<ChildProcess>(RelayCommand(RelayMode::kHeadless, SettingsFile().string()), env);
    int port = -1;
    const std::string accepts = "Accepts request at: " + listen_ + ":";
    const auto reported = [&](const std::string& out) {
      for (const std::string& line : LineTexts(out))
        if (line.rfind(accepts, 0) == 0) port = std::stoi(line.substr(accepts.size()));
      return port > 0;
    };
    if (!process_->WaitOut(reported, Ms(15000))) {
      ADD_FAILURE() << "no listening report; stdout:\n" << Out() << "stderr:\n" << Err();
      return -1;
    }
    return port;
  }
  // Ends it with the signal; the exit status, or nothing when it did not end in time.
  std::optional<int> Stop(int signal = SIGTERM) {
    process_->Signal(signal);
    return process_->WaitExit(Ms(15000));
  }
  bool Running() { return process_ && !process_->WaitExit(Ms(0)).has_value(); }
  pid_t pid() const { return process_->pid(); }

  std::string Out() const { return process_ ? process_->Out() : std::string(); }
  std::string Err() const { return process_ ? process_->Err() : std::string(); }
  int Count(const std::function<bool(const std::string&)>& match) const { return CountLines(Out(), match); }
  int Count(const std::string& text) const { return Count(Is(text)); }
  bool WaitLine(const std::function<bool(const std::string&)>& match, int count = 1, Ms timeout = Ms(20000)) {
    return process_->WaitOut([&](const std::string& out) { return CountLines(out, match) >= count; },
                             timeout);
  }
  bool WaitLine(const std::string& text, int count = 1, Ms timeout = Ms(20000)) {
    return WaitLine(Is(text), count, timeout);
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path settings_;
  std::filesystem::path logs_;
  std::string listen_ = "127.0.0.1";
  std::unique_ptr<ChildProcess> process_;
};

// The cursor file's text in the documented format.
inline std::string CursorText(const std::string& folder, const std::map<std::string, std::uint64_t>& sizes,
                              const std::map<std::string, std::pair<std::string, std::uint64_t>>& clients,
                              bool end = true) {
  std::string text =
      "# Tarvex catch-up cursors: how far each listed client has the PBX stream. Written by Tarvex.\n"
      "version 1\nfolder " +
      folder + "\n";
  for (const auto& [file, size] : sizes) text += "size " + file + " " + std::to_string(size) + "\n";
  for (const auto& [ip, place] : clients)
    text += "client " + ip + " " + place.first + " " + std::to_string(place.second) + "\n";
  if (end) text += "end\n";
  return text;
}

}  // namespace tarvex::test
