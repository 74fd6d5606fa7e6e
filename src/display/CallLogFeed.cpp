#include "display/CallLogFeed.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include "display/CallLog.h"
#include "platform/MainThread.h"

namespace tarvex {

CallLogFeed::CallLogFeed(MainThread& mainThread, CallLog& display)
    : mainThread_(mainThread), display_(display) {}

CallLogFeed::~CallLogFeed() {
  *alive_ = false;
}

void CallLogFeed::Consume(const ChunkRef& chunk) {
  try {
    Take(*chunk);
  } catch (const std::bad_alloc&) {
    // The display shows that lines are missing, as when it falls behind; the stream's
    // other consumers have the bytes.
    MutexLock lock(mutex_);
    linesDropped_ = true;
  }
}

void CallLogFeed::Take(const Chunk& chunk) {
  // Cleaned here, chunk by chunk, so a NUL cuts only the chunk it is in, as the
  // display's rules say; the display gets the joined result.
  const std::string text = cleaner_.Clean(chunk.View());
  if (text.empty()) return;
  bool post = false;
  {
    MutexLock lock(mutex_);
    pending_ += text;
    pendingLines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const std::size_t keep = keepLines_.load(std::memory_order_relaxed);
    if (pendingLines_ > 2 * keep || pending_.size() > 2 * PendingBytesFor(keep)) TrimPending(keep);
    post = !showPosted_ && std::chrono::steady_clock::now() - lastShown_ >= kMinShowInterval;
    if (post) showPosted_ = true;
  }
  if (!post) return;
  mainThread_.Queue([this, alive = alive_] {
    if (*alive) ShowPending();
  });
}

void CallLogFeed::TrimPending(std::size_t keep) {
  // Keep the last `keep` complete lines and the partial one after them...
  if (pendingLines_ > keep) {
    std::size_t cut = pending_.size();
    for (std::size_t lines = keep; cut > 0;) {
      --cut;
      if (pending_[cut] == '\n' && lines-- == 0) break;
    }
    pending_.erase(0, cut + 1);
    pendingLines_ = keep;
    linesDropped_ = true;
  }
  // ...and of them no more bytes than keep display lines hold, cut where a UTF-8
  // character begins.
  const std::size_t most = PendingBytesFor(keep);
  if (pending_.size() > most) {
    std::size_t cut = pending_.size() - most;
    for (int ahead = 0;
         ahead < 3 && cut < pending_.size() && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80;
         ++ahead)
      ++cut;
    pendingLines_ -= static_cast<std::size_t>(
        std::count(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
    pending_.erase(0, cut);
    linesDropped_ = true;
  }
}

std::size_t CallLogFeed::PendingBytes() const {
  MutexLock lock(mutex_);
  return pending_.size();
}

void CallLogFeed::ShowIfPending() {
  assert(mainThread_.IsMainThread());
  {
    MutexLock lock(mutex_);
    if (showPosted_ || pending_.empty()) return;
  }
  ShowPending();
}

void CallLogFeed::ShowPending() {
  assert(mainThread_.IsMainThread());
  std::string text;
  bool afterDroppedLines = false;
  {
    MutexLock lock(mutex_);
    text.swap(pending_);
    pendingLines_ = 0;
    afterDroppedLines = std::exchange(linesDropped_, false);
    showPosted_ = false;
    lastShown_ = std::chrono::steady_clock::now();
  }
  if (text.empty() && !afterDroppedLines) return;
  display_.Show(text, afterDroppedLines);
  const auto shown = static_cast<std::size_t>(display_.LinesShown());
  keepLines_.store(std::clamp(2 * shown, kMinPendingLines, kMaxPendingLines), std::memory_order_relaxed);
}

}  // namespace tarvex
