#include "app/SetPassword.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/UniqueFd.h"
#include "settings/SecretStore.h"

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

// Whom root hands the password file to when it sets the password of a service's
// settings: the user the service runs as.
struct ServiceFiles {
  uid_t serviceUid = 0;
  gid_t serviceGid = 0;
  std::string serviceUser;
};

// Sets owner, group and mode of path, never following a link in its place.
void Hand(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.IsOpen()) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
  const int fd = file.Get();
  struct stat st {};
  const bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
  const int error = errno;
  if (!ok) throw std::runtime_error("Cannot set the owner of " + path + ": " + std::strerror(error));
}

// Run by root: whom the settings file belongs to. Nothing when it is root's own (owner
// and group root) or missing. The service's user is the file's owner, or, for a file
// of root's that a group may read (root:tarvex 0640), the user of that group's name.
// Throws, with how to run it instead, when that user is unknown or when someone other
// than root may change the folder (root must not hand over a file there).
std::optional<ServiceFiles> ServiceFilesOf(const std::string& programName, const Paths& paths) {
  struct stat st {};
  if (::stat(paths.SettingsFile().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid == 0 && st.st_gid == 0) return std::nullopt;
  ServiceFiles files;
  const passwd* user = nullptr;
  if (st.st_uid != 0) {
    user = ::getpwuid(st.st_uid);
  } else if (const group* gr = ::getgrgid(st.st_gid)) {
    user = ::getpwnam(gr->gr_name);
    if (user && user->pw_gid != st.st_gid) user = nullptr;
  }
  const std::string howTo = " --set-password --config " + paths.SettingsFile();
  if (!user) {
    throw std::runtime_error(
        "cannot tell which user runs the relay with " + paths.SettingsFile() +
        " (neither its owner nor its group names a user); run it as that user: runuser -u USER -- " +
        programName + howTo);
  }
  files.serviceUid = user->pw_uid;
  files.serviceGid = user->pw_gid;
  files.serviceUser = user->pw_name;
  struct stat folder {};
  if (::stat(paths.SettingsFolder().c_str(), &folder) != 0 || folder.st_uid != 0 ||
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error("the folder " + paths.SettingsFolder() +
                             " may be changed by users other than root, so root hands over no file there; "
                             "run it as the relay's user: runuser -u " +
                             files.serviceUser + " -- " + programName + howTo);
  }
  return files;
}

// The settings text without the [PBX] Password lines an older file may hold, or nothing
// when it holds none. Every other byte stays as it is (line ends, comments, order).
std::optional<std::string> WithoutClearPassword(const std::string& text) {
  const auto lower = [](std::string word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
  };
  const auto trimmed = [](const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  };
  std::string kept;
  std::string section;
  bool removed = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, next - at);
    const std::string body = trimmed(line.substr(0, line.size() - (end == std::string::npos ? 0 : 1)));
    at = next;
    if (!body.empty() && body.front() == '[') {
      const std::size_t close = body.find(']');
      section = lower(trimmed(body.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
    } else if (section == "pbx" && !body.empty() && body.front() != ';' && body.front() != '#') {
      const std::size_t equals = body.find('=');
      if (equals != std::string::npos && lower(trimmed(body.substr(0, equals))) == "password") {
        removed = true;
        continue;
      }
    }
    kept += line;
  }
  if (!removed) return std::nullopt;
  return kept;
}

// Writes text over the settings file at path where it really lives (a link stays a link,
// pointing where it did), keeping the file's owner, group and mode. A file without write
// permission is the administrator's decision and is not replaced.
void RewriteInPlace(const std::string& path, const std::string& text) {
  std::error_code error;
  const std::string real = std::filesystem::canonical(path, error).string();
  if (error) throw std::runtime_error("Cannot find " + path + ": " + error.message());
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0)
    throw std::runtime_error("Cannot read " + real + ": " + std::strerror(errno));
  if ((st.st_mode & S_IWUSR) == 0)
    throw std::runtime_error(
        "the settings file " + real +
        " is read-only, so its clear [PBX] Password line stays; remove that line by hand");
  WriteFileAtomically(real, text);
  const UniqueFd file(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.IsOpen()) throw std::runtime_error("Cannot open " + real + ": " + std::strerror(errno));
  const bool ok =
      ::fchown(file.Get(), st.st_uid, st.st_gid) == 0 && ::fchmod(file.Get(), st.st_mode & 07777) == 0;
  const int failure = errno;
  if (!ok)
    throw std::runtime_error("Cannot keep the owner and mode of " + real + ": " + std::strerror(failure));
}

}  // namespace

int RunSetPassword(const std::string& programName, const std::string& configFile,
                   const SecretStoreMaker& makeStore, std::FILE* in, std::FILE* out, std::FILE* err) {
  const Paths paths(programName, configFile);
  std::optional<ServiceFiles> service;
  if (::geteuid() == 0) {
    try {
      service = ServiceFilesOf(programName, paths);
    } catch (const std::exception& e) {
      std::fprintf(err, "%s: %s\n", programName.c_str(), e.what());
      return 1;
    }
    // The relay runs as another user, who cannot read root's Secret Service: the
    // password goes to the file beside the settings.
    if (service) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  const std::unique_ptr<SecretStore> store = makeStore(paths);
  SecretStore& secrets = *store;
  bool stored = false;
  try {
    // Only read: the settings file is the administrator's (a package's conffile, a link
    // into another folder, a file with its own owner and mode) and is not written, unless
    // it still holds the password in the clear.
    const std::optional<std::string> text = ReadWholeFile(paths.SettingsFile());
    if (!text) CreateOwnerOnlyFolders(paths.SettingsFolder());  // where the password file goes

    const bool terminal = ::isatty(::fileno(in)) != 0;
    std::optional<std::string> password;
    {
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
    // The password first: if it cannot be stored, the file keeps an older clear copy
    // rather than losing the password altogether.
    secrets.StorePassword(*password);
    stored = true;
    if (service && secrets.StoredInFile())
      Hand(secrets.Where(), service->serviceUid, service->serviceGid, S_IRUSR | S_IWUSR);
    if (const std::optional<std::string> cleaned = text ? WithoutClearPassword(*text) : std::nullopt)
      RewriteInPlace(paths.SettingsFile(), *cleaned);
    if (password->empty()) {
      std::fprintf(out, "The stored PBX password was removed.\n");
    } else {
      const std::string where =
          secrets.StoredInFile() ? "the owner-only file " + secrets.Where() : "the desktop's Secret Service";
      std::fprintf(out, "The PBX password was stored in %s; the settings file %s holds none.\n",
                   where.c_str(), paths.SettingsFile().c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(err, "%s: %s\n", programName.c_str(), e.what());
    if (!stored && ::geteuid() != 0 && ::access(paths.SettingsFolder().c_str(), W_OK) != 0) {
      std::fprintf(
          err,
          "%s: this user may not write in %s; run it as root, which gives the password file to the relay's "
          "user\n",
          programName.c_str(), paths.SettingsFolder().c_str());
    }
    return 1;
  }
  return 0;
}

}  // namespace tarvex
