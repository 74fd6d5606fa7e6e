#pragma once
// Keeps a byte-exact copy of the PBX stream, one file per local day
// ("Tarvex-YYYY-MM-DD.log"): the data path queues chunks, the writer thread appends
// them to the day's file as soon as they come, outside any lock the data path takes.
// A failed write keeps exactly the unwritten bytes, reports once per reason (and once
// when writing works again), and is retried a second later.
//
// The raw log is what catch-ups serve from, so it loses nothing to speed alone: while
// the writer makes progress and much waits to be written (a disk slower than the
// stream), it holds the flow gate and the PBX reader waits for it, as it waits for a
// slow client. A writer that makes no progress never holds the stream's consumers: a
// failing write lets the gate go at once, and a hold lapses when no write stored
// anything for a while (a hung disk). What waits to be written is bounded: past the
// backlog limit new bytes are not queued until everything waiting is written, and then
// one line tells how much the raw log missed and why (Add never waits). The limit counts
// what the waiting chunks hold in memory (ChunkQueue::Footprint), and small chunks that
// come while others wait are joined, so a stream of tiny reads costs about its bytes.
// Memory that runs out stops the queue as the limit does, and the line says so.
//
// Threads: Add from any thread (the PBX reader); SetFolder, SetFlowGate, onReport, Stop,
// WaitForEnd and destruction on the main thread; the writer thread writes. Failure
// reports go to the main thread through MainThread::Queue (no wait); the destructor's
// final write reports directly.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "display/Report.h"
#include "platform/ThreadSafety.h"
#include "rawlog/RawLogPositions.h"
#include "stream/Chunk.h"
#include "stream/ChunkQueue.h"

namespace tarvex {

class Clock;
class FlowGate;
class MainThread;

class RawLogWriter final {
 public:
  // Starts the writer thread. mainThread, clock and positions are not owned and must
  // outlive it; without positions the writer keeps its own.
  RawLogWriter(MainThread& mainThread, const Clock& clock, RawLogPositions* positions = nullptr);
  // Stops and joins the thread if the owner did not, then writes what is still
  // pending on the calling thread; a failure of that write is reported at once and
  // the bytes are dropped.
  ~RawLogWriter();
  RawLogWriter(const RawLogWriter&) = delete;
  RawLogWriter& operator=(const RawLogWriter&) = delete;

  // Any thread; never touches the disk. streamOffset is the chunk's place in this run's
  // stream (the count of bytes before it); without it the chunk follows the one before.
  void Add(const ChunkRef& chunk, std::uint64_t streamOffset);
  void Add(const ChunkRef& chunk);
  // Any thread; '/' or '\' is appended unless the text already ends in one, and an
  // empty text becomes "/". Used from the next write on; the folder is never created.
  void SetFolder(const std::string& folder) EXCLUDES(lock_);
  std::string Folder() const EXCLUDES(lock_);
  // Any thread: the most memory that bytes waiting to be written may hold (0: no bound).
  void SetBacklogLimit(std::size_t bytes);
  // Any thread: memory ran out elsewhere on the data path. While at least
  // kRelievedFrom waits, new bytes are no longer queued until all of it is written (told
  // as missed, out of memory); true when so.
  bool RelieveMemory() EXCLUDES(lock_);
  static constexpr std::size_t kRelievedFrom = std::size_t{1} << 20;
  // The gate the PBX reader obeys, held while the disk falls behind. Given before data
  // flows; not owned, and it must outlive the writer.
  void SetFlowGate(FlowGate* gate) { gate_.store(gate, std::memory_order_release); }
  // While the writer holds the gate, a hold lapses when no write stored a byte for this long.
  static constexpr std::chrono::milliseconds kNoProgressPatience{2000};
  // Past this much waiting to be written the writer holds the gate (a quarter of the
  // backlog limit, at most 16 MiB); it lets go once a write brought it below half of it.
  static std::size_t HoldMark(std::size_t backlogLimit);
  // Asks the thread to end and wakes it (the owner then waits for it).
  void Stop() EXCLUDES(lock_);
  // Main thread, after Stop: waits for the thread's end while serving the calls queued
  // to the main thread, and those it queued last (MainThread::WaitFor).
  void WaitForEnd();

  // What the status and the metrics tell. Any thread, never waiting for a write: the
  // bytes written and the failed writes since the start, and the file of the last write
  // tried, its size after the last byte stored, and why that write failed ("" when it
  // did not).
  std::uint64_t BytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
  std::uint64_t FailedWrites() const { return failedWrites_.load(std::memory_order_relaxed); }
  // Bytes waiting to be written now, and bytes missed (not kept past the backlog limit)
  // since the start.
  std::uint64_t PendingBytes() const { return pendingBytesNow_.load(std::memory_order_relaxed); }
  std::uint64_t MissedBytesTotal() const { return missedBytesTotal_.load(std::memory_order_relaxed); }
  struct State {
    std::string file;
    std::uint64_t size = 0;
    std::string error;
  };
  State CurrentState() const EXCLUDES(stateLock_);

  // Assigned before data flows; read by the writer thread when a write fails.
  ReportSink onReport;

 private:
  void Run(const std::stop_token& stop) EXCLUDES(lock_);
  // Bytes that follow each other in the stream.
  struct StreamRun {
    std::uint64_t streamOffset = 0;
    std::uint64_t size = 0;
  };
  static void AppendRun(std::vector<StreamRun>& runs, std::uint64_t streamOffset, std::uint64_t size);
  // Moves the queued chunks behind the unwritten ones; returns the folder to use.
  std::string TakeQueued() EXCLUDES(lock_);
  // Appends the unwritten chunks to the day's file. Returns the failure text, or
  // empty on success and when nothing was pending.
  std::string WritePending(const std::string& folder);
  void Report(ReportKind kind, const std::string& text);
  // How a line reaches onReport: posted to the main thread, or called at once (on the
  // main thread already).
  enum class ReportPath { kPosted, kDirect };
  // Tells what changed since the last write: a new failure, a recovery, missed bytes;
  // lets the gate go once little waits or a write failed.
  void ReportOutcome(const std::string& failure, ReportPath path) EXCLUDES(lock_);
  // After a write that stored bytes: the writer makes progress, so a hold goes on.
  void NoteProgress();
  // Takes written bytes off the unwritten runs and tells the positions where they went:
  // they end at end (the file offset after the write; -1 when unknown).
  void RecordWritten(std::uint64_t written, RawLogPlace place, off_t end) REQUIRES(positions_.WriteMutex());

  MainThread& mainThread_;
  const Clock& clock_;
  mutable Mutex lock_;
  std::condition_variable arrived_;  // waited on with lock_
  ChunkQueue queued_ GUARDED_BY(lock_);
  std::vector<StreamRun> queuedRuns_ GUARDED_BY(lock_);
  std::uint64_t addedEnd_ GUARDED_BY(lock_) = 0;
  std::string folder_ GUARDED_BY(lock_);
  bool stopRequested_ GUARDED_BY(lock_) = false;
  // Bytes added and not yet written (queued_ and unwritten_).
  std::uint64_t pendingBytes_ GUARDED_BY(lock_) = 0;
  std::uint64_t pendingFootprint_ GUARDED_BY(lock_) = 0;  // the memory they hold
  // Set once the backlog limit was passed; until everything waiting is written, new
  // bytes are counted in missedBytes_ instead of queued.
  bool missing_ GUARDED_BY(lock_) = false;
  std::uint64_t missedBytes_ GUARDED_BY(lock_) = 0;
  // Whether a write failed while bytes were missed (else the disk only did not keep up),
  // or memory ran out.
  bool missedOnFailure_ GUARDED_BY(lock_) = false;
  bool missedForMemory_ GUARDED_BY(lock_) = false;
  // Bytes were let go since the last kept chunk, and whether the last of them ended a line.
  bool gapOpen_ GUARDED_BY(lock_) = false;
  bool lastMissedEndedLine_ GUARDED_BY(lock_) = false;
  std::atomic<FlowGate*> gate_{nullptr};
  // Set by Add and cleared by the writer, both under lock_; read by the writer's renewals.
  std::atomic<bool> holdingGate_{false};
  // When a write last stored bytes, or work came to an idle writer.
  std::atomic<std::chrono::steady_clock::time_point> lastProgress_{};
  std::atomic<std::size_t> backlogLimit_{0};
  std::atomic<std::uint64_t> bytesWritten_{0};
  std::atomic<std::uint64_t> failedWrites_{0};
  std::atomic<std::uint64_t> pendingBytesNow_{0};  // pendingBytes_, for the metrics
  std::atomic<std::uint64_t> missedBytesTotal_{0};
  std::atomic<std::uint64_t> fileSize_{0};
  // Taken only to copy the two texts, never across a write.
  mutable Mutex stateLock_;
  std::string stateFile_ GUARDED_BY(stateLock_);
  std::string stateError_ GUARDED_BY(stateLock_);
  // The writer's own (the destructor's after the join): what no write has stored yet.
  ChunkQueue unwritten_;
  std::deque<StreamRun> unwrittenRuns_;            // the stream offsets of unwritten_'s bytes
  std::string lastFailure_;                        // as last reported; empty while writing works
  std::string lastPath_;                           // the file of the last write tried
  std::unique_ptr<RawLogPositions> ownPositions_;  // when none was given
  RawLogPositions& positions_;
  std::atomic<bool> ended_{false};  // set as the thread's run ends
  // Last: the thread ends before the members it uses go.
  std::jthread thread_;  // the owner's side only
};

}  // namespace tarvex
