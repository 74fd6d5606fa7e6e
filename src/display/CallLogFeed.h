#pragma once
// Carries the PBX stream to the call log display without the reader ever waiting for
// the main thread. Each chunk is cleaned as it comes (text cut at a NUL, every line end
// made one LF, the display's own rules) and appended to a pending text; one posted
// call at a time hands the pending text to the display, at most every
// kMinShowInterval, so a flood cannot keep the main thread drawing; what comes within
// that time after a display step waits for the next chunk or for ShowIfPending (the
// one-second tick). While text waits, only the newest lines are kept, and no more
// bytes than they can fill (a stream without line ends is bounded too).
//
// Threads: Consume on the reader's thread (one reader at a time); construction, destruction, ShowIfPending
// and the posted display step on the main thread. Posted calls that run after
// destruction do nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "display/CallLog.h"
#include "platform/ThreadSafety.h"
#include "stream/Chunk.h"

namespace tarvex {

class MainThread;

class CallLogFeed final : public ChunkSink {
 public:
  // Lines kept while the display is behind: twice what it showed last (at least
  // kMinPendingLines), and never more than kMaxPendingLines.
  static constexpr std::size_t kMaxPendingLines = 1000;
  static constexpr std::size_t kMinPendingLines = 64;
  // The most bytes kept while the display is behind, for that many lines: each is
  // at most as long as the display keeps a line.
  static constexpr std::size_t PendingBytesFor(std::size_t lines) { return lines * CallLog::kMaxLineLength; }

  // Neither is owned; the display must outlive the feed.
  CallLogFeed(MainThread& mainThread, CallLog& display);
  ~CallLogFeed() override;
  CallLogFeed(const CallLogFeed&) = delete;
  CallLogFeed& operator=(const CallLogFeed&) = delete;

  // Never throws: text that memory cannot hold is dropped, and the display says lines
  // are missing.
  void Consume(const ChunkRef& chunk) override EXCLUDES(mutex_);
  // Main thread: shows what waits, unless a display step is already on its way.
  void ShowIfPending() EXCLUDES(mutex_);
  // The bytes waiting for the display (any thread).
  std::size_t PendingBytes() const EXCLUDES(mutex_);

  static constexpr std::chrono::milliseconds kMinShowInterval{40};

 private:
  // Cleans one chunk and adds it to what waits for the display.
  void Take(const Chunk& chunk) EXCLUDES(mutex_);
  void ShowPending() EXCLUDES(mutex_);
  // Drops the oldest complete lines beyond keep, then the oldest bytes beyond what
  // keep lines can hold.
  void TrimPending(std::size_t keep) REQUIRES(mutex_);

  MainThread& mainThread_;
  CallLog& display_;
  CallLog::Cleaner cleaner_;                                    // the reader's only
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread only
  mutable Mutex mutex_;
  std::string pending_ GUARDED_BY(mutex_);
  std::size_t pendingLines_ GUARDED_BY(mutex_) = 0;  // line feeds in pending_
  bool linesDropped_ GUARDED_BY(mutex_) = false;     // pending_ begins after dropped text
  bool showPosted_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastShown_ GUARDED_BY(mutex_){};
  // Set on the main thread after each display step, read by the reader: a display that
  // shows few lines is never handed thousands.
  std::atomic<std::size_t> keepLines_{kMaxPendingLines};
};

}  // namespace tarvex
