#include "logs/RawLogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

RawLogWriter::RawLogWriter(MainThread& mainThread, const Clock& clock, RawLogPositions* positions)
    : mainThread_(mainThread),
      clock_(clock),
      ownPositions_(positions ? nullptr : std::make_unique<RawLogPositions>(clock)),
      positions_(positions ? *positions : *ownPositions_) {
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
  std::uint64_t streamOffset = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    streamOffset = addedEnd_;
  }
  Add(chunk, streamOffset);
}

void RawLogWriter::Add(const ChunkRef& chunk, std::uint64_t streamOffset) {
  if (!chunk || chunk->Size() == 0) return;
  positions_.NoteAdded(streamOffset);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    wake = queued_.empty();
    queued_.push_back(chunk);
    AppendRun(queuedRuns_, streamOffset, chunk->Size());
    addedEnd_ = streamOffset + chunk->Size();
  }
  if (wake) arrived_.notify_one();
}

void RawLogWriter::AppendRun(std::vector<StreamRun>& runs, std::uint64_t streamOffset, std::uint64_t size) {
  if (!runs.empty() && runs.back().streamOffset + runs.back().size == streamOffset) {
    runs.back().size += size;
  } else {
    runs.push_back(StreamRun{streamOffset, size});
  }
}

void RawLogWriter::SetFolder(const std::string& folder) {
  std::string withSlash = folder;
  if (withSlash.empty() || (withSlash.back() != '/' && withSlash.back() != '\\')) withSlash.push_back('/');
  // Outside lock_: the positions' lock may be held across a write, and lock_ is the
  // data path's.
  positions_.SetFolder(withSlash);
  std::lock_guard<std::mutex> lock(lock_);
  folder_ = std::move(withSlash);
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
  std::vector<StreamRun> runs;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(lock_);
    taken.swap(queued_);
    runs.swap(queuedRuns_);
    folder = folder_;
  }
  for (auto& chunk : taken) unwritten_.Push(std::move(chunk));
  for (const StreamRun& run : runs) {
    if (!unwrittenRuns_.empty() &&
        unwrittenRuns_.back().streamOffset + unwrittenRuns_.back().size == run.streamOffset) {
      unwrittenRuns_.back().size += run.size;
    } else {
      unwrittenRuns_.push_back(run);
    }
  }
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

void RawLogWriter::RecordWritten(std::uint64_t written, RawLogPlace place, off_t end) {
  const bool known = end >= 0 && static_cast<std::uint64_t>(end) >= written;
  place.offset = known ? static_cast<std::uint64_t>(end) - written : 0;
  while (written > 0 && !unwrittenRuns_.empty()) {
    StreamRun& run = unwrittenRuns_.front();
    const std::uint64_t taken = std::min(written, run.size);
    if (known) positions_.Record(run.streamOffset, taken, place);
    place.offset += taken;
    run.streamOffset += taken;
    run.size -= taken;
    written -= taken;
    if (run.size == 0) unwrittenRuns_.pop_front();
  }
}

void RawLogWriter::Report(const std::string& failure) {
  // Copied, so the report stays valid even if the writer is gone before it runs.
  mainThread_.Queue([inform = onReport, failure] { inform(kReportError, failure); });
}

std::string RawLogWriter::WritePending(const std::string& folder) {
  if (unwritten_.Empty()) return {};
  // Held across the write, so a place the positions hand out is never overtaken by it.
  const auto positionsLock = positions_.WriteLock();
  const std::string file = RawLogFileName(clock_.Now());
  const std::string path = folder + file;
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
    // Appending leaves the file offset at the end: the bytes lie right before it, even
    // when the file was changed by hand since it was opened.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    RecordWritten(static_cast<std::uint64_t>(n), RawLogPlace{folder, file, 0}, end);
  }
  // Not retried on EINTR: on Linux the descriptor is gone either way. What was
  // written counts as written, so a late error here must not cause a second copy.
  ::close(fd);
  return failed ? "Failed to save log file: " + path : std::string();
}

}  // namespace tarvex
