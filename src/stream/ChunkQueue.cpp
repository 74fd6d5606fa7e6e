/*
 * Keeps a list of entries, each a shared chunk or an owned block, and a read offset into the front
 * one. Push adds at the back, Gather describes the front without removing it, and Consume then
 * drops what was written. Byte and footprint totals are updated alongside the list.
 */
#include "stream/ChunkQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarvex {

void ChunkQueue::Push(ChunkRef chunk) {
  if (!chunk || chunk->Size() == 0) return;
  const std::size_t size = chunk->Size();
  if (size < kJoinBelow && !entries_.empty()) {
    if (JoinToLast(*chunk)) {
      bytes_ += size;
      return;
    }
    // A new block, grown as bytes come (a block that only one small chunk joins stays small).
    Entry block;
    // 1 byte gets a block of 256, 1000 bytes get 4000. The totals change only after push_back, so
    // a throw leaves the queue as it was.
    Grow(block, std::max<std::size_t>(4 * size, 256));
    std::memcpy(block.joined.get(), chunk->Data(), size);
    block.size = size;
    entries_.push_back(std::move(block));
    bytes_ += size;
    footprint_ += entries_.back().footprint;
    return;
  }
  // Read before the move below empties chunk.
  const std::size_t footprint = kEntryBytes + chunk->Footprint();
  entries_.push_back(Entry{std::move(chunk), nullptr, 0, 0, footprint});
  bytes_ += size;
  footprint_ += footprint;
}

void ChunkQueue::Grow(Entry& block, std::size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (block.size > 0) std::memcpy(bigger.get(), block.joined.get(), block.size);
  block.joined = std::move(bigger);
  block.capacity = capacity;
  block.footprint = kEntryBytes + Chunk::HeapBlock(capacity);
}

bool ChunkQueue::JoinToLast(const Chunk& chunk) {
  Entry& last = entries_.back();
  const std::size_t size = chunk.Size();
  if (last.shared || last.size + size > kJoinedBlockSize) return false;
  const std::size_t before = last.footprint;
  // A full block of 256 bytes joined by 10 more grows to 512; doubling keeps the copying in Grow
  // rare.
  if (last.size + size > last.capacity)
    Grow(last, std::min(kJoinedBlockSize, std::max(2 * last.capacity, last.size + size)));
  std::memcpy(last.joined.get() + last.size, chunk.Data(), size);
  last.size += size;
  footprint_ += last.footprint - before;
  return true;
}

void ChunkQueue::Append(ChunkQueue&& other) noexcept {
  if (&other == this || other.entries_.empty()) return;
  // The offset counts into the front entry, so it carries over only when other's front becomes the
  // front here.
  if (entries_.empty()) offset_ = std::exchange(other.offset_, 0);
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

void ChunkQueue::Consume(std::size_t count) {
  bytes_ -= count;
  while (count > 0) {
    // With entries of 100 and 50 bytes and offset 30, a count of 90 uses up the 70 left in the
    // first, drops it and leaves the offset at 20.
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
