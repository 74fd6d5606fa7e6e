#include "platform/PseudoTerminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/SystemReason.h"

namespace tarvex {
namespace {

constexpr const char* kTerminalFolder = "/dev/pts/";

std::optional<std::string> LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

// Why the link may not go at path, or "" when the path is free or holds a link that
// is ours to replace.
std::string WhyNotFree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      const std::string folder = std::filesystem::path(path).parent_path().string();
      struct stat folderStat {};
      if (!folder.empty() && ::stat(folder.c_str(), &folderStat) != 0)
        return "the folder " + folder + " does not exist";
      if (!folder.empty() && !S_ISDIR(folderStat.st_mode)) return folder + " is not a folder";
      return "";
    }
    return SystemReason(errno);
  }
  if (!S_ISLNK(st.st_mode)) return "something else is there (not a link of ours): it is left alone";
  const std::optional<std::string> target = LinkTarget(path);
  const bool intoTerminals = target && target->rfind(kTerminalFolder, 0) == 0;
  struct stat targetStat {};
  const bool dangling = ::stat(path.c_str(), &targetStat) != 0 && errno == ENOENT;
  if (intoTerminals && dangling) return "";
  if (intoTerminals) return "another program's terminal is linked there (" + *target + "): it is left alone";
  return "another link is there: it is left alone";
}

}  // namespace

PseudoTerminal::~PseudoTerminal() {
  Close();
}

PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : master_(std::move(other.master_)),
      slave_(std::move(other.slave_)),
      deviceName_(std::move(other.deviceName_)),
      linkPath_(std::exchange(other.linkPath_, {})) {}

PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
  if (this != &other) {
    Close();
    master_ = std::move(other.master_);
    slave_ = std::move(other.slave_);
    deviceName_ = std::move(other.deviceName_);
    linkPath_ = std::exchange(other.linkPath_, {});
  }
  return *this;
}

PseudoTerminal PseudoTerminal::Open(const std::string& linkPath, int speed, std::string& error) {
  const std::string setting = "SerialOut pty:" + linkPath;
  if (linkPath.empty()) {
    error = "SerialOut pty: names no path for the link";
    return {};
  }
  if (const std::string why = WhyNotFree(linkPath); !why.empty()) {
    error = setting + ": " + why;
    return {};
  }
  PseudoTerminal pty;
  pty.master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  char name[PATH_MAX];
  if (!pty.master_.IsOpen() || ::grantpt(pty.master_.Get()) != 0 || ::unlockpt(pty.master_.Get()) != 0 ||
      ::ptsname_r(pty.master_.Get(), name, sizeof name) != 0) {
    error = setting + ": no pseudo-terminal: " + SystemReason(errno);
    return {};
  }
  pty.deviceName_ = name;
  pty.slave_.Reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios tio{};
  if (!pty.slave_.IsOpen() || ::tcgetattr(pty.slave_.Get(), &tio) != 0) {
    error = setting + ": " + name + ": " + SystemReason(errno);
    return {};
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // Only what a reader asking the line's speed sees: the pacing is the writer's.
  speed_t code = B9600;
  switch (speed) {
    case 1200:
      code = B1200;
      break;
    case 2400:
      code = B2400;
      break;
    case 4800:
      code = B4800;
      break;
    case 19200:
      code = B19200;
      break;
    case 38400:
      code = B38400;
      break;
    case 57600:
      code = B57600;
      break;
    case 115200:
      code = B115200;
      break;
    default:
      break;
  }
  ::cfsetispeed(&tio, code);
  ::cfsetospeed(&tio, code);
  if (::tcsetattr(pty.slave_.Get(), TCSANOW, &tio) != 0) {
    error = setting + ": " + name + ": " + SystemReason(errno);
    return {};
  }
  // A temporary link renamed over the path: a reader never finds it half made, and a
  // dangling link of ours is replaced in one step.
  const std::string temporary = linkPath + ".tarvex-new";
  ::unlink(temporary.c_str());
  if (::symlink(name, temporary.c_str()) != 0) {
    error = setting + ": " + SystemReason(errno);
    return {};
  }
  // The path may have been taken since it was looked at; check again right before.
  if (const std::string why = WhyNotFree(linkPath);
      !why.empty() || ::rename(temporary.c_str(), linkPath.c_str()) != 0) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    error = setting + ": " + (why.empty() ? SystemReason(reason) : why);
    return {};
  }
  pty.linkPath_ = linkPath;
  error.clear();
  return pty;
}

void PseudoTerminal::RemoveLink() {
  if (linkPath_.empty()) return;
  if (LinkTarget(linkPath_) == deviceName_) ::unlink(linkPath_.c_str());
  linkPath_.clear();
}

void PseudoTerminal::Close() {
  RemoveLink();
  slave_.Reset();
  master_.Reset();
}

}  // namespace tarvex
