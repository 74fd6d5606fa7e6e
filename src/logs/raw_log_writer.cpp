#include "logs/raw_log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/DateTime.h"
#include "platform/MainThread.h"

namespace tarvex {
namespace {

constexpr int kPassMs = 100;
constexpr int kPassesPerFlush = 10;

std::string LogFileName(double now) {
  const LocalDateTime t = DecodeDateTime(now);
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", t.year, t.month, t.day);
  return name;
}

// Appends data to the file at path, creating the file but never its folder.
// Returns how many bytes were stored; fewer than data.size() means failure.
size_t AppendToFile(const std::string& path, const std::string& data, bool& opened) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  opened = fd >= 0;
  if (!opened) return 0;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk or a file size limit: keep the rest
    done += static_cast<size_t>(n);
  }
  // Not retried on EINTR: on Linux the descriptor is gone either way. What was
  // written counts as written, so a late error here must not cause a second copy.
  ::close(fd);
  return done;
}

}  // namespace

TRawLogWriter::TRawLogWriter(MainThread& mainThread, const Clock& clock)
    : mainThread_(mainThread), clock_(clock) {
  // Last, so the thread never sees a half-built writer.
  Start();
}

TRawLogWriter::~TRawLogWriter() {
  Terminate();
  WaitFor();
  const std::string failure = Flush();
  if (!failure.empty() && OnInform) {
    try {
      if (mainThread_.IsMainThread()) {
        OnInform(ikError, failure);
      } else {
        mainThread_.Queue([inform = OnInform, failure] { inform(ikError, failure); });
      }
    } catch (...) {
      // A destructor must not throw; the bytes are dropped anyway.
    }
  }
  OnInform = nullptr;
}

void TRawLogWriter::AddData(const std::string& chunk) {
  std::lock_guard<std::mutex> lock(lock_);
  pending_.append(chunk);
}

void TRawLogWriter::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(lock_);
  folder_ = folder;
  if (folder_.empty() || (folder_.back() != '/' && folder_.back() != '\\')) folder_.push_back('/');
}

std::string TRawLogWriter::Folder() const {
  std::lock_guard<std::mutex> lock(lock_);
  return folder_;
}

void TRawLogWriter::Execute() {
  int counter = 0;
  while (!Terminated()) {
    ++counter;
    if (counter == kPassesPerFlush) {
      const std::string failure = Flush();
      if (!failure.empty() && OnInform) {
        // Copied, so the report stays valid even if the writer is gone before it runs.
        mainThread_.Queue([inform = OnInform, failure] { inform(ikError, failure); });
      }
      counter = 0;
    }
    Sleep(kPassMs);
  }
}

std::string TRawLogWriter::Flush() {
  std::lock_guard<std::mutex> lock(lock_);
  if (pending_.empty()) return {};
  const std::string path = folder_ + LogFileName(clock_.Now());
  bool opened = false;
  const size_t written = AppendToFile(path, pending_, opened);
  // Only the unwritten tail stays, so no byte reaches the file twice.
  pending_.erase(0, written);
  if (opened && pending_.empty()) return {};
  return "Failed to save log file: " + path;
}

}  // namespace tarvex
