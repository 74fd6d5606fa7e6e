#pragma once
// Carries the PBX stream to the call log display without the reader ever waiting for
// the main thread. Each chunk is cleaned as it comes (text cut at a NUL, carriage
// returns removed, the display's own rules) and appended to a pending text; one posted
// call at a time hands the pending text to the display. While that call waits, only
// the newest lines are kept, more than any display shows.
//
// Threads: Consume on the reader's thread; construction, destruction and the posted
// display step on the main thread. Posted calls that run after destruction do nothing.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Chunk.h"

namespace tarvex {

class MainThread;
class TPrintRaw;

class CallLogFeed final : public ChunkSink {
 public:
  // Lines kept while the display is behind.
  static constexpr std::size_t kMaxPendingLines = 1000;

  // Neither is owned; the display must outlive the feed.
  CallLogFeed(MainThread& mainThread, TPrintRaw& display);
  ~CallLogFeed() override;
  CallLogFeed(const CallLogFeed&) = delete;
  CallLogFeed& operator=(const CallLogFeed&) = delete;

  void Consume(const ChunkRef& chunk) override;

 private:
  void ShowPending();
  // Drops the oldest complete lines beyond kMaxPendingLines.
  void TrimPending();

  MainThread& mainThread_;
  TPrintRaw& display_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread only
  std::mutex mutex_;
  std::string pending_;           // guarded by mutex_
  std::size_t pendingLines_ = 0;  // guarded by mutex_: line feeds in pending_
  bool linesDropped_ = false;     // guarded by mutex_: pending_ begins after a dropped line feed
  bool showPosted_ = false;       // guarded by mutex_
};

}  // namespace tarvex
