#include "rawlog/RawLogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/TextFormat.h"
#include "platform/UniqueFd.h"
#include "platform/Worker.h"
#include "stream/FlowGate.h"

namespace tarvex {
namespace {

// After a failed write, the next try comes this much later, not in a tight loop.
constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::size_t kChunksPerWrite = 64;
// After memory ran out in the writer, the next try comes this much later.
constexpr int kMemoryPauseMs = 100;

constexpr char kFailedToSave[] = "Failed to save log file: %s: %s";
constexpr char kWrittenAgain[] = "Raw log written again: %s";
constexpr char kMissed[] = "Raw log missed %d KB while it could not be written";
constexpr char kMissedSlow[] = "Raw log missed %d KB while the disk did not keep up";
constexpr char kMissedForMemory[] = "Raw log missed %d KB: out of memory";
constexpr std::size_t kMostHoldMark = std::size_t{16} << 20;

int Kilobytes(std::uint64_t bytes) {
  return static_cast<int>(std::min<std::uint64_t>((bytes + 1023) / 1024, INT32_MAX));
}

std::string Failure(const std::string& path, int error) {
  // Opening a link with O_NOFOLLOW fails with ELOOP, a FIFO without a reader with ENXIO.
  const char* why = error == ELOOP   ? "it is a symbolic link"
                    : error == ENXIO ? "it is not a plain file"
                                     : std::strerror(error);
  return FormatText(kFailedToSave, path.c_str(), why);
}

}  // namespace

RawLogWriter::RawLogWriter(MainThread& mainThread, const Clock& clock, RawLogPositions* positions)
    : mainThread_(mainThread),
      clock_(clock),
      ownPositions_(positions ? nullptr : std::make_unique<RawLogPositions>(clock)),
      positions_(positions ? *positions : *ownPositions_) {
  // Last, so the thread never sees a half-built writer.
  thread_ = std::jthread([this](const std::stop_token& stop) {
    RunWorker([this, &stop] { Run(stop); });
    ended_.store(true, std::memory_order_release);
  });
}

RawLogWriter::~RawLogWriter() {
  Stop();
  if (thread_.joinable()) thread_.join();
  try {
    const std::string failure = WritePending(TakeQueued());
    ReportOutcome(failure, mainThread_.IsMainThread() ? ReportPath::kDirect : ReportPath::kPosted);
  } catch (...) {
    // A destructor must not throw; the bytes are dropped anyway.
  }
  onReport = nullptr;
}

void RawLogWriter::Add(const ChunkRef& chunk) {
  std::uint64_t streamOffset = 0;
  {
    MutexLock lock(lock_);
    streamOffset = addedEnd_;
  }
  Add(chunk, streamOffset);
}

void RawLogWriter::Add(const ChunkRef& chunk, std::uint64_t streamOffset) {
  if (!chunk || chunk->Size() == 0) return;
  positions_.NoteAdded(streamOffset);
  bool wake = false;
  bool afterGap = false;
  bool gapEndedLine = false;
  {
    MutexLock lock(lock_);
    addedEnd_ = streamOffset + chunk->Size();
    // Past the limit (a full disk, a folder gone) the bytes are counted, not kept, until
    // everything waiting is written: one gap, told once. Something always waits then,
    // so the writer comes round to end it.
    const std::size_t limit = backlogLimit_.load(std::memory_order_relaxed);
    // The limit counts what the waiting bytes hold in memory, not only the bytes.
    if (missing_ || (limit > 0 && pendingBytes_ > 0 && pendingFootprint_ + chunk->Footprint() > limit)) {
      if (!missing_) missedOnFailure_ = positions_.WriterFailing();
      missing_ = true;
      missedBytes_ += chunk->Size();
      missedBytesTotal_.fetch_add(chunk->Size(), std::memory_order_relaxed);
      lastMissedEndedLine_ = chunk->Data()[chunk->Size() - 1] == '\n';
      gapOpen_ = true;
      return;
    }
    wake = queued_.Empty();
    const std::size_t footprint = queued_.Footprint();
    const std::size_t runs = queuedRuns_.size();
    const std::uint64_t lastRunSize = runs > 0 ? queuedRuns_.back().size : 0;
    try {
      AppendRun(queuedRuns_, streamOffset, chunk->Size());
      queued_.Push(chunk);
    } catch (const std::bad_alloc&) {
      // Kept nowhere: the bytes are missed as past the limit, and told so.
      queuedRuns_.resize(runs);
      if (runs > 0) queuedRuns_.back().size = lastRunSize;
      missing_ = true;
      missedForMemory_ = true;
      missedBytes_ += chunk->Size();
      missedBytesTotal_.fetch_add(chunk->Size(), std::memory_order_relaxed);
      lastMissedEndedLine_ = chunk->Data()[chunk->Size() - 1] == '\n';
      gapOpen_ = true;
      return;
    }
    // The first byte kept after bytes let go: whether it begins a record is known here only.
    afterGap = std::exchange(gapOpen_, false);
    gapEndedLine = lastMissedEndedLine_;
    // Work for an idle writer: the time it has to make progress starts now.
    if (pendingBytes_ == 0) lastProgress_.store(std::chrono::steady_clock::now());
    pendingBytes_ += chunk->Size();
    pendingBytesNow_.store(pendingBytes_, std::memory_order_relaxed);
    pendingFootprint_ += queued_.Footprint() - footprint;
    // The disk falls behind: the reader waits for it, as long as it makes progress.
    FlowGate* const gate = gate_.load(std::memory_order_acquire);
    if (gate && !holdingGate_.load() && pendingBytes_ > HoldMark(limit) && !positions_.WriterFailing()) {
      holdingGate_.store(true);
      gate->HoldUntil(FlowGate::Holder::kRawLog, lastProgress_.load() + kNoProgressPatience);
    }
  }
  if (afterGap) positions_.NoteGapEnd(streamOffset, gapEndedLine);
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
  // Only a slash ends a folder's name here: a backslash is one of the name's characters.
  std::string withSlash = folder;
  if (withSlash.empty() || withSlash.back() != '/') withSlash.push_back('/');
  // Outside lock_: the positions' lock may be held across a write, and lock_ is the
  // data path's.
  positions_.SetFolder(withSlash);
  MutexLock lock(lock_);
  folder_ = std::move(withSlash);
}

std::string RawLogWriter::Folder() const {
  MutexLock lock(lock_);
  return folder_;
}

void RawLogWriter::SetBacklogLimit(std::size_t bytes) {
  backlogLimit_.store(bytes, std::memory_order_relaxed);
}

bool RawLogWriter::RelieveMemory() {
  MutexLock lock(lock_);
  if (missing_) return true;
  if (pendingFootprint_ < kRelievedFrom) return false;
  missing_ = true;
  missedForMemory_ = true;
  return true;
}

std::size_t RawLogWriter::HoldMark(std::size_t backlogLimit) {
  return backlogLimit == 0 ? kMostHoldMark : std::min(backlogLimit / 4, kMostHoldMark);
}

void RawLogWriter::NoteProgress() {
  // No lock: the positions' lock is held across the write. Only this thread lets the
  // gate go, so a hold renewed here is one that Add made.
  const auto now = std::chrono::steady_clock::now();
  lastProgress_.store(now);
  FlowGate* const gate = gate_.load(std::memory_order_acquire);
  if (gate && holdingGate_.load()) gate->HoldUntil(FlowGate::Holder::kRawLog, now + kNoProgressPatience);
}

void RawLogWriter::WaitForEnd() {
  mainThread_.WaitFor(thread_, ended_);
}

void RawLogWriter::Stop() {
  thread_.request_stop();
  {
    MutexLock lock(lock_);
    stopRequested_ = true;
  }
  arrived_.notify_one();
}

std::string RawLogWriter::TakeQueued() {
  MutexLock lock(lock_);
  std::string folder = folder_;
  // A writer that had nothing left over starts afresh: its time to make progress too.
  if (unwritten_.Empty() && !queued_.Empty()) lastProgress_.store(std::chrono::steady_clock::now());
  // The runs first: memory that runs out while they are noted leaves everything queued.
  const std::size_t runs = unwrittenRuns_.size();
  const std::uint64_t lastRunSize = runs > 0 ? unwrittenRuns_.back().size : 0;
  try {
    for (const StreamRun& run : queuedRuns_) {
      if (!unwrittenRuns_.empty() &&
          unwrittenRuns_.back().streamOffset + unwrittenRuns_.back().size == run.streamOffset) {
        unwrittenRuns_.back().size += run.size;
      } else {
        unwrittenRuns_.push_back(run);
      }
    }
  } catch (const std::bad_alloc&) {
    unwrittenRuns_.resize(runs);
    if (runs > 0) unwrittenRuns_.back().size = lastRunSize;
    throw;
  }
  queuedRuns_.clear();
  // Moved as they are, without a copy or an allocation.
  unwritten_.Append(std::move(queued_));
  return folder;
}

void RawLogWriter::Run(const std::stop_token& stop) {
  for (;;) {
    {
      MutexLock lock(lock_);
      const auto ready = [this]() REQUIRES(lock_) { return stopRequested_ || !queued_.Empty(); };
      // While a failed write waits, new chunks do not hurry the retry.
      if (unwritten_.Empty()) {
        arrived_.wait(lock.Native(), ready);
      } else {
        arrived_.wait_for(lock.Native(), kRetryPause, [this]() REQUIRES(lock_) { return stopRequested_; });
      }
      if (stopRequested_) return;  // the destructor writes the rest
    }
    try {
      const std::string failure = WritePending(TakeQueued());
      ReportOutcome(failure, ReportPath::kPosted);
    } catch (const std::bad_alloc&) {
      // What waits stays queued (the data path stops adding once memory is short) and
      // is written when memory comes back.
      PauseUnlessStopped(stop, std::chrono::milliseconds(kMemoryPauseMs));
    }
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

void RawLogWriter::Report(ReportKind kind, const std::string& text) {
  if (!onReport) return;
  // Copied, so the report stays valid even if the writer is gone before it runs.
  mainThread_.Queue([inform = onReport, kind, text] { inform(kind, text); });
}

RawLogWriter::State RawLogWriter::CurrentState() const {
  State state;
  state.size = fileSize_.load(std::memory_order_relaxed);
  MutexLock lock(stateLock_);
  state.file = stateFile_;
  state.error = stateError_;
  return state;
}

void RawLogWriter::ReportOutcome(const std::string& failure, ReportPath path) {
  if (!failure.empty()) failedWrites_.fetch_add(1, std::memory_order_relaxed);
  {
    MutexLock lock(stateLock_);
    stateFile_ = lastPath_;
    if (!failure.empty() || unwritten_.Empty()) stateError_ = failure;
  }
  std::uint64_t missed = 0;
  bool missedOnFailure = false;
  bool missedForMemory = false;
  std::uint64_t settledEnd = 0;
  {
    MutexLock lock(lock_);
    pendingBytes_ = unwritten_.Bytes() + queued_.Bytes();
    pendingFootprint_ = unwritten_.Footprint() + queued_.Footprint();
    pendingBytesNow_.store(pendingBytes_, std::memory_order_relaxed);
    if (!failure.empty() && missing_) missedOnFailure_ = true;
    if (missing_ && pendingBytes_ == 0) {
      missing_ = false;
      missed = std::exchange(missedBytes_, 0);
      missedOnFailure = std::exchange(missedOnFailure_, false);
      missedForMemory = std::exchange(missedForMemory_, false);
    }
    settledEnd = addedEnd_;
    // A failing write never holds the reader; a disk that caught up lets it read on.
    const std::size_t limit = backlogLimit_.load(std::memory_order_relaxed);
    FlowGate* const gate = gate_.load(std::memory_order_acquire);
    if (holdingGate_.load() && (!failure.empty() || pendingBytes_ <= HoldMark(limit) / 2)) {
      holdingGate_.store(false);
      if (gate) gate->Release(FlowGate::Holder::kRawLog);
    }
  }
  std::vector<std::pair<ReportKind, std::string>> reports;
  if (!failure.empty()) {
    positions_.SetWriterFailing(true);
    // Once per reason: a disk that stays full is not told every second.
    if (failure != lastFailure_) reports.emplace_back(ReportKind::kError, failure);
    lastFailure_ = failure;
  } else if (!lastFailure_.empty() && unwritten_.Empty()) {
    lastFailure_.clear();
    positions_.SetWriterFailing(false);
    reports.emplace_back(ReportKind::kMessage, FormatText(kWrittenAgain, lastPath_.c_str()));
  }
  if (missed > 0) {
    // Every byte before settledEnd is now written or counted as missed.
    positions_.NoteSettled(settledEnd);
    const char* const why = missedForMemory ? kMissedForMemory : missedOnFailure ? kMissed : kMissedSlow;
    reports.emplace_back(ReportKind::kError, FormatText(why, Kilobytes(missed)));
  }
  for (const auto& [kind, text] : reports) {
    if (!onReport) break;
    if (path == ReportPath::kDirect) {
      onReport(kind, text);
    } else {
      Report(kind, text);
    }
  }
}

std::string RawLogWriter::WritePending(const std::string& folder) {
  if (unwritten_.Empty()) return {};
  // Held across the write, so a place the positions hand out is never overtaken by it.
  const MutexLock positionsLock(positions_.WriteMutex());
  const std::string file = RawLogFileName(clock_.Now());
  const std::string path = folder + file;
  lastPath_ = path;
  UniqueFd dayFile;
  do {
    // Owner-only: the file holds call records. Never through a symbolic link planted as
    // the day's file (the folder itself may be a link the user chose).
    dayFile.Reset(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  } while (!dayFile.IsOpen() && errno == EINTR);
  if (!dayFile.IsOpen()) return Failure(path, errno);
  const int fd = dayFile.Get();
  // Only a plain file: a pipe or a device planted there is refused like a link.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string failure = S_ISREG(st.st_mode) || st.st_mode == 0
                                    ? Failure(path, errno)
                                    : FormatText(kFailedToSave, path.c_str(), "it is not a plain file");
    return failure;
  }
  // The file as it is now: one replaced or cut short since the last write is noticed.
  fileSize_.store(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
  const FileIdentity identity = positions_.NoteFile(RawLogPlace{
      folder, file, static_cast<std::uint64_t>(st.st_size),
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}});
  std::array<iovec, kChunksPerWrite> parts{};
  std::string failed;
  while (!unwritten_.Empty()) {
    const std::size_t count = unwritten_.Gather(parts.data(), parts.size());
    const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // a full disk or a file size limit: keep the rest
      failed = n < 0 ? Failure(path, errno) : FormatText(kFailedToSave, path.c_str(), "nothing was written");
      break;
    }
    // Only what was stored leaves the queue, so no byte reaches the file twice.
    unwritten_.Consume(static_cast<std::size_t>(n));
    // Appending leaves the file offset at the end: the bytes lie right before it, even
    // when the file was changed by hand since it was opened.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    bytesWritten_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    if (end >= 0) fileSize_.store(static_cast<std::uint64_t>(end), std::memory_order_relaxed);
    RecordWritten(static_cast<std::uint64_t>(n), RawLogPlace{folder, file, 0, identity}, end);
    NoteProgress();
  }
  // The file closes as it goes: not retried on EINTR (on Linux the descriptor is gone
  // either way), and what was written counts as written, so a late error there must not
  // cause a second copy.
  return failed;
}

}  // namespace tarvex
