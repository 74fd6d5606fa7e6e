#include "logs/RawLogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/DateTime.h"
#include "platform/MainThread.h"

namespace tarvex {
namespace {

// After a failed write, the next try comes this much later, not in a tight loop.
constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::size_t kChunksPerWrite = 64;

std::string LogFileName(double now) {
  const LocalDateTime t = DecodeDateTime(now);
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", t.year, t.month, t.day);
  return name;
}

}  // namespace

RawLogWriter::RawLogWriter(MainThread& mainThread, const Clock& clock)
    : mainThread_(mainThread), clock_(clock) {
  // Last, so the thread never sees a half-built writer.
  Start();
}

RawLogWriter::~RawLogWriter() {
  Stop();
  Join();
  const std::string failure = WritePending(TakeQueued());
  if (!failure.empty() && onReport) {
    try {
      if (mainThread_.IsMainThread()) {
        onReport(kReportError, failure);
      } else {
        Report(failure);
      }
    } catch (...) {
      // A destructor must not throw; the bytes are dropped anyway.
    }
  }
  onReport = nullptr;
}

void RawLogWriter::Add(const ChunkRef& chunk) {
  if (!chunk || chunk->Size() == 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    wake = queued_.empty();
    queued_.push_back(chunk);
  }
  if (wake) arrived_.notify_one();
}

void RawLogWriter::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(lock_);
  folder_ = folder;
  if (folder_.empty() || (folder_.back() != '/' && folder_.back() != '\\')) folder_.push_back('/');
}

std::string RawLogWriter::Folder() const {
  std::lock_guard<std::mutex> lock(lock_);
  return folder_;
}

void RawLogWriter::Stop() {
  RequestStop();
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopRequested_ = true;
  }
  arrived_.notify_one();
}

std::string RawLogWriter::TakeQueued() {
  std::vector<ChunkRef> taken;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(lock_);
    taken.swap(queued_);
    folder = folder_;
  }
  for (auto& chunk : taken) unwritten_.Push(std::move(chunk));
  return folder;
}

void RawLogWriter::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      const auto ready = [this] { return stopRequested_ || !queued_.empty(); };
      // While a failed write waits, new chunks do not hurry the retry.
      if (unwritten_.Empty()) {
        arrived_.wait(lock, ready);
      } else {
        arrived_.wait_for(lock, kRetryPause, [this] { return stopRequested_; });
      }
      if (stopRequested_) return;  // the destructor writes the rest
    }
    const std::string failure = WritePending(TakeQueued());
    if (!failure.empty() && onReport) Report(failure);
  }
}

void RawLogWriter::Report(const std::string& failure) {
  // Copied, so the report stays valid even if the writer is gone before it runs.
  mainThread_.Queue([inform = onReport, failure] { inform(kReportError, failure); });
}

std::string RawLogWriter::WritePending(const std::string& folder) {
  if (unwritten_.Empty()) return {};
  const std::string path = folder + LogFileName(clock_.Now());
  int fd;
  do {
    // Owner-only: the file holds call records. Never through a symbolic link planted as
    // the day's file (the folder itself may be a link the user chose).
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return "Failed to save log file: " + path;
  // Only a plain file: a pipe or a device planted there is refused like a link.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "Failed to save log file: " + path;
  }
  std::array<iovec, kChunksPerWrite> parts{};
  bool failed = false;
  while (!unwritten_.Empty()) {
    const std::size_t count = unwritten_.Gather(parts.data(), parts.size());
    const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // a full disk or a file size limit: keep the rest
      failed = true;
      break;
    }
    // Only what was stored leaves the queue, so no byte reaches the file twice.
    unwritten_.Consume(static_cast<std::size_t>(n));
  }
  // Not retried on EINTR: on Linux the descriptor is gone either way. What was
  // written counts as written, so a late error here must not cause a second copy.
  ::close(fd);
  return failed ? "Failed to save log file: " + path : std::string();
}

}  // namespace tarvex
