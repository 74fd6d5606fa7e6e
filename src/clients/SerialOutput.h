#pragma once
// A consumer that reads a serial line rather than a socket: a program on a serial port
// of this computer (SerialOut=/dev/ttyUSB1), or one that opens a pseudo-terminal this
// program makes and names by a stable link (SerialOut=pty:/run/tarvex/smdr). It gets the
// stream as a line of its speed carries it: a real line paces itself, a pseudo-terminal
// has no speed, so the writer paces it to the line's characters per second.
//
// A consumer that is not reading (flow control held, nobody has the terminal open, the
// device gone) keeps at most maxBacklogBytes of memory unsent (what the waiting chunks
// hold, as ChunkQueue::Footprint counts it, not only their bytes); past that chunks are dropped,
// told once per episode, and a line says how much was dropped when it flows again. After
// a drop the stream starts again at the start of a record. A device that cannot be
// opened, or that vanishes, is opened again every 3 s, its failure told once per reason.
// It is not counted as a client (it is no network connection); a configured one keeps
// the PBX link up as a listed client does.
//
// Threads: construction, Start and destruction on the main thread; Consume on the PBX
// reader's thread, never waiting for the line; the writer has a thread of its own.
// Reports are posted to the main thread (onReport, set before Start).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "display/Report.h"
#include "platform/SerialLine.h"
#include "platform/ThreadSafety.h"
#include "platform/WakeUpFd.h"
#include "stream/Chunk.h"
#include "stream/ChunkQueue.h"

namespace tarvex {

class MainThread;

class SerialOutput final : public ChunkSink {
 public:
  static constexpr std::chrono::milliseconds kReopenInterval{3000};

  SerialOutput(MainThread& mainThread, SerialOutTarget target, std::size_t maxBacklogBytes);
  // Stops and joins the writer; what was not written is dropped.
  ~SerialOutput() override;
  SerialOutput(const SerialOutput&) = delete;
  SerialOutput& operator=(const SerialOutput&) = delete;

  void Start();
  // Never throws: a chunk that cannot be queued (memory ran out) is dropped and told.
  void Consume(const ChunkRef& chunk) override EXCLUDES(inboxMutex_);
  const SerialOutTarget& Target() const { return target_; }

  // Any thread, without waiting: bytes written to the line, dropped, and waiting now.
  std::uint64_t WrittenTotal() const { return writtenTotal_.load(std::memory_order_relaxed); }
  std::uint64_t DroppedTotal() const { return droppedTotal_.load(std::memory_order_relaxed); }
  std::size_t Backlog() const { return pending_.load(std::memory_order_relaxed); }
  bool IsOpen() const { return open_.load(std::memory_order_relaxed); }

  ReportSink onReport;

 private:
  class Line;
  struct WriterState;
  using SteadyClock = std::chrono::steady_clock;

  // The writer thread's loop, and its steps.
  void Run(const std::stop_token& stop) EXCLUDES(inboxMutex_);
  // Moves what Consume queued into the writer's own queue.
  void TakeInbox(WriterState& state) EXCLUDES(inboxMutex_);
  // Opens the line, or tells why not (once per reason) and sets when to try again.
  void Open(WriterState& state, SteadyClock::time_point now);
  // Writes what may go now without waiting (a pseudo-terminal within its pace).
  void Write(WriterState& state, SteadyClock::time_point now);
  // Closes a line that failed or hung up, tells it, and sets when to open it again.
  void Lose(WriterState& state, const std::string& why);
  // How long the wait may last: until the next open, the pace's next slice, or a wake-up.
  int WaitTimeoutMs(const WriterState& state) const;
  // Waits for the line or a wake-up; throws away what the reader sends, notices a hang-up.
  void WaitAndServe(WriterState& state);
  void Post(ReportKind kind, std::string text);

  MainThread& mainThread_;
  const SerialOutTarget target_;
  const std::size_t maxBacklogBytes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread only
  WakeUpFd wakeUp_;

  Mutex inboxMutex_;
  ChunkQueue inbox_ GUARDED_BY(inboxMutex_);
  bool dropping_ GUARDED_BY(inboxMutex_) = false;
  bool lastEndedLine_ GUARDED_BY(inboxMutex_) = true;  // the last chunk seen ended a record
  std::uint64_t droppedInEpisode_ GUARDED_BY(inboxMutex_) = 0;

  std::atomic<std::size_t> pending_{0};          // bytes in the inbox and the writer's queue
  std::atomic<std::size_t> queuedFootprint_{0};  // the writer's queue's memory
  std::atomic<std::uint64_t> writtenTotal_{0};
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::atomic<bool> open_{false};
  std::jthread thread_;  // owned by the main thread; last, so it stops first
};

}  // namespace tarvex
