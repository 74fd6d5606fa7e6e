#include "logs/CallLogFeed.h"

#include <algorithm>
#include <utility>

#include "logs/PrintRawObj_memo.h"
#include "platform/MainThread.h"

namespace tarvex {

CallLogFeed::CallLogFeed(MainThread& mainThread, TPrintRaw& display)
    : mainThread_(mainThread), display_(display) {}

CallLogFeed::~CallLogFeed() {
  *alive_ = false;
}

void CallLogFeed::Consume(const ChunkRef& chunk) {
  // Cleaned here, chunk by chunk, so a NUL cuts only the chunk it is in, as the
  // display's rules say; the display gets the joined result.
  const std::string text = TPrintRaw::Clean(chunk->View());
  if (text.empty()) return;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += text;
    pendingLines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (pendingLines_ > 2 * kMaxPendingLines) TrimPending();
    post = !showPosted_;
    showPosted_ = true;
  }
  if (!post) return;
  mainThread_.Queue([this, alive = alive_] {
    if (*alive) ShowPending();
  });
}

void CallLogFeed::TrimPending() {
  // Keep the last kMaxPendingLines complete lines and the partial one after them.
  std::size_t keep = kMaxPendingLines;
  std::size_t cut = pending_.size();
  while (cut > 0) {
    --cut;
    if (pending_[cut] == '\n' && keep-- == 0) break;
  }
  pending_.erase(0, cut + 1);
  pendingLines_ = kMaxPendingLines;
  linesDropped_ = true;
}

void CallLogFeed::ShowPending() {
  std::string text;
  bool afterDroppedLines = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text.swap(pending_);
    pendingLines_ = 0;
    afterDroppedLines = std::exchange(linesDropped_, false);
    showPosted_ = false;
  }
  display_.Print(text, afterDroppedLines);
}

}  // namespace tarvex
