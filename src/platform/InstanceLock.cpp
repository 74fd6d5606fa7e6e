#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/Folders.h"
#include "platform/SystemReason.h"

namespace tarvex {

namespace {

constexpr std::size_t kMaxHolderBytes = 1024;

std::string IdentityOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The first line of the lock file open on fd.
std::string ReadHolder(int fd) {
  std::string text(kMaxHolderBytes, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  text = text.substr(0, text.find('\n'));
  // Shown in a log line: no control bytes.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return text;
}

}  // namespace

bool InstanceLock::WriteHolder(const std::string& text) {
  if (state_ != State::kHeld) return false;
  // Opened again for writing: the lock's own descriptor is read-only, so that a read-only
  // file still locks. Never through a link, and only the file that is locked.
  const UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.IsOpen()) return false;
  struct stat opened {};
  struct stat held {};
  const std::string line = text.substr(0, kMaxHolderBytes - 1) + "\n";
  const bool written = ::fstat(fd.Get(), &opened) == 0 && ::fstat(fd_.Get(), &held) == 0 &&
                       SameFile(opened, held) && ::ftruncate(fd.Get(), 0) == 0 &&
                       ::write(fd.Get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return written;
}

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {
  // The settings folder may not exist yet on a first start: made owner-only, as the
  // settings make it, since the lock is taken first. A failure shows when the file
  // cannot be opened.
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) CreateOwnerOnlyFolders(folder.string());
  Take();
}

void InstanceLock::Take() {
  // The lock held so far goes first, or the new descriptor's flock would wait on it.
  fd_.Reset();
  identity_.clear();
  holder_.clear();
  problem_.clear();
  state_ = State::kUnusable;
  // A previous holder may remove the file between our open and our lock: then the
  // lock is on a file nobody else finds, and it is taken again on the new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read-only is enough for flock, so a read-only file still locks. Not following a
    // link, and not waiting on a pipe that someone put there.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.IsOpen()) {
      problem_ = errno == ELOOP ? std::string("a link, not a file") : SystemReason(errno);
      return;
    }
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      problem_ = "not a plain file";
      return;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) holder_ = ReadHolder(fd.Get());
      fd.Reset();
      if (error == EWOULDBLOCK) {
        state_ = State::kHeldByAnother;
        identity_ = IdentityOf(opened);
      } else {
        problem_ = SystemReason(error);
      }
      return;
    }
    struct stat named {};
    if (::lstat(path_.c_str(), &named) == 0 && SameFile(named, opened)) {
      fd_ = std::move(fd);
      state_ = State::kHeld;
      identity_ = IdentityOf(opened);
      return;
    }
  }
  problem_ = "the file keeps being replaced";
}

InstanceLock::Change InstanceLock::Recheck() {
  if (state_ != State::kHeld) return Change::kNone;
  struct stat named {};
  struct stat held {};
  if (::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_.Get(), &held) == 0 && SameFile(named, held))
    return Change::kNone;
  Take();
  switch (state_) {
    case State::kHeld:
      return Change::kRemade;
    case State::kHeldByAnother:
      return Change::kTakenByAnother;
    case State::kUnusable:
      break;
  }
  return Change::kUnusable;
}

}  // namespace tarvex
