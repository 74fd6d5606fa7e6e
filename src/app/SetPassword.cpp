/*
 * Changes one setting by a load, replace and save of the whole settings record. Loading comes
 * first, so an exception from it ends the run before anyone is asked to type. The line is then
 * read inside a scope that holds the terminal's echo off. Only a line that was really read reaches
 * the save, and exceptions from either end become one error line and status 1.
 */
#include "app/SetPassword.h"

#include <termios.h>
#include <unistd.h>

#include <exception>
#include <optional>

#include "core/Settings.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"

namespace tarvex {

namespace {

// Turns the terminal's echo off for its lifetime; does nothing when fd is no terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Set only when the change took effect, so the destructor never restores a state that was not
    // saved. TCSAFLUSH also discards input typed before this point, which was still echoed.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One line without its line end; nothing when the input ended before any byte.
std::optional<std::string> ReadLine(std::FILE* in) {
  std::string line;
  // Tells an empty line from no input: "\n" gives an empty string, an immediate end of input gives
  // nullopt. "ab\r\n" and an unterminated "ab" both give "ab".
  bool any = false;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int RunSetPassword(const std::string& programName, const std::string& configFile, std::FILE* in,
                   std::FILE* out, std::FILE* err) {
  const Paths paths(programName, configFile);
  SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
  Settings data(paths, secrets);
  try {
    // The other settings are written back as they are; Load reports an unreadable file.
    data.Load();

    const bool terminal = ::isatty(::fileno(in)) != 0;
    std::optional<std::string> password;
    {
      // Echo goes off before the prompt appears and comes back when this block ends, also on an
      // exception.
      const EchoOff quiet(::fileno(in));
      if (terminal) {
        std::fprintf(err, "PBX password for %s: ", paths.SettingsFile().c_str());
        std::fflush(err);
      }
      password = ReadLine(in);
      if (terminal) std::fputc('\n', err);
    }
    if (!password) {
      std::fprintf(err, "%s: no password given on standard input; nothing was changed\n",
                   programName.c_str());
      return 1;
    }
    data.password = *password;
    data.Save();
  } catch (const std::exception& e) {
    std::fprintf(err, "%s: %s\n", programName.c_str(), e.what());
    return 1;
  }
  if (data.password.empty()) {
    std::fprintf(out, "The stored PBX password was removed.\n");
  } else {
    const std::string where =
        secrets.UsedFallback() ? "the owner-only file " + secrets.Where() : "the desktop's Secret Service";
    std::fprintf(out, "The PBX password was stored in %s; the settings file %s holds none.\n", where.c_str(),
                 paths.SettingsFile().c_str());
  }
  return 0;
}

}  // namespace tarvex
