/*
 * Queues stream bytes as a list of entries, each either a shared chunk or a block that small
 * chunks are copied into. Push adds at the back, Gather lends the front as iovecs, and Consume
 * takes off what a write accepted. offset_ counts the bytes of the front entry that are already
 * gone, while bytes_ and footprint_ must follow every change of the entries.
 */
#include "platform/ChunkQueue.h"

#include <algorithm>
#include <utility>

namespace tarvex {

void ChunkQueue::Push(ChunkRef chunk) {
  if (!chunk || chunk->Size() == 0) return;
  const std::size_t size = chunk->Size();
  // In an empty queue even a small chunk is shared, not copied, as there is nothing to join it to.
  if (size < kJoinBelow && !entries_.empty()) {
    if (JoinToLast(*chunk)) {
      bytes_ += size;
      return;
    }
    // A new block, grown as bytes come (a block that only one small chunk joins stays small).
    Entry block;
    block.joined.reserve(std::max<std::size_t>(4 * size, 256));
    block.joined.append(chunk->Data(), size);
    // capacity() leaves out the string's terminating zero, hence the + 1.
    block.footprint = kEntryBytes + Chunk::HeapBlock(block.joined.capacity() + 1);
    entries_.push_back(std::move(block));
    bytes_ += size;
    footprint_ += entries_.back().footprint;
    return;
  }
  const std::size_t footprint = kEntryBytes + chunk->Footprint();
  entries_.push_back(Entry{std::move(chunk), {}, footprint});
  bytes_ += size;
  footprint_ += footprint;
}

// Needs at least one entry. Settles footprint_ alone; Push adds the size to bytes_.
bool ChunkQueue::JoinToLast(const Chunk& chunk) {
  Entry& last = entries_.back();
  const std::size_t size = chunk.Size();
  if (last.shared || last.joined.size() + size > kJoinedBlockSize) return false;
  if (last.joined.size() + size > last.joined.capacity())
    last.joined.reserve(
        std::min(kJoinedBlockSize, std::max(2 * last.joined.capacity(), last.joined.size() + size)));
  last.joined.append(chunk.Data(), size);
  const std::size_t footprint = kEntryBytes + Chunk::HeapBlock(last.joined.capacity() + 1);
  footprint_ += footprint - last.footprint;
  last.footprint = footprint;
  return true;
}

void ChunkQueue::Append(ChunkQueue&& other) noexcept {
  if (&other == this || other.entries_.empty()) return;
  if (entries_.empty()) offset_ = std::exchange(other.offset_, 0);
  // Splicing relinks the nodes without allocating or copying.
  entries_.splice(entries_.end(), other.entries_);
  bytes_ += std::exchange(other.bytes_, 0);
  footprint_ += std::exchange(other.footprint_, 0);
  other.offset_ = 0;
}

std::size_t ChunkQueue::Gather(iovec* parts, std::size_t capacity) const {
  std::size_t count = 0;
  for (const Entry& entry : entries_) {
    if (count == capacity) break;
    const std::size_t skip = count == 0 ? offset_ : 0;
    // iovec has no const member; the bytes are only read by the write.
    parts[count].iov_base = const_cast<char*>(entry.Data() + skip);
    parts[count].iov_len = entry.Size() - skip;
    ++count;
  }
  return count;
}

// With entries of 10 and 5 bytes and offset_ 4, Consume(8) removes the first entry (6 left) and
// sets offset_ to 2. A count above bytes_ would run past the last entry.
void ChunkQueue::Consume(std::size_t count) {
  bytes_ -= count;
  while (count > 0) {
    const std::size_t left = entries_.front().Size() - offset_;
    if (count < left) {
      offset_ += count;
      return;
    }
    count -= left;
    offset_ = 0;
    footprint_ -= entries_.front().footprint;
    entries_.pop_front();
  }
}

void ChunkQueue::Clear() noexcept {
  entries_.clear();
  offset_ = 0;
  bytes_ = 0;
  footprint_ = 0;
}

}  // namespace tarvex
