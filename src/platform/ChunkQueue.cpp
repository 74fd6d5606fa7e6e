/*
 * bytes_ equals the sizes of the queued chunks less offset_, so a writer can loop: Gather, write,
 * then pass the count written to Consume.
 */
#include "platform/ChunkQueue.h"

namespace tarvex {

void ChunkQueue::Push(ChunkRef chunk) {
  if (!chunk || chunk->Size() == 0) return;
  bytes_ += chunk->Size();
  chunks_.push_back(std::move(chunk));
}

std::size_t ChunkQueue::Gather(iovec* parts, std::size_t capacity) const {
  std::size_t count = 0;
  for (const ChunkRef& chunk : chunks_) {
    if (count == capacity) break;
    const std::size_t skip = count == 0 ? offset_ : 0;
    // iovec has no const member; the bytes are only read by the write.
    parts[count].iov_base = const_cast<char*>(chunk->Data() + skip);
    parts[count].iov_len = chunk->Size() - skip;
    ++count;
  }
  return count;
}

void ChunkQueue::Consume(std::size_t count) {
  bytes_ -= count;
  while (count > 0) {
    const std::size_t left = chunks_.front()->Size() - offset_;
    if (count < left) {
      offset_ += count;
      return;
    }
    // Chunks of 5 and 4 bytes with offset_ 2: consuming 4 pops the first (3 left) and leaves
    // offset_ 1.
    count -= left;
    offset_ = 0;
    chunks_.pop_front();
  }
}

}  // namespace tarvex
