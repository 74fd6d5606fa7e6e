#pragma once
// Chunks waiting to be written somewhere, in order, with the bytes of the first that an
// earlier write already took skipped. Hands the waiting bytes out as iovecs for one
// writev or sendmsg, and takes off exactly what such a call wrote, so no byte is
// written twice and none is left out.
//
// Small chunks that come while others wait are copied together into blocks of the
// queue's own instead of being kept one by one: a read of one byte holds about a
// hundred in its chunk, so a backlog of small reads would cost many times its bytes.
// A chunk that finds the queue empty is kept as it is (it is usually written at once),
// so joining costs nothing on the way of a client that keeps up. Footprint tells what
// the waiting bytes hold in memory, which is what the limits on a backlog count.
//
// Threads: one thread uses an object at a time.

#include <sys/uio.h>

#include <cstddef>
#include <list>
#include <memory>

#include "stream/Chunk.h"

namespace tarvex {

class ChunkQueue {
 public:
  // Chunks smaller than this are joined to what waits before them.
  static constexpr std::size_t kJoinBelow = 2048;
  // The most bytes one joined block holds.
  static constexpr std::size_t kJoinedBlockSize = std::size_t{64} * 1024;

  // An empty chunk is not queued. Throws std::bad_alloc (nothing queued) when memory
  // ran out.
  void Push(ChunkRef chunk);
  // Moves every waiting byte of other behind these, without copying or allocating;
  // other must have had nothing consumed unless this queue is empty. other ends empty.
  void Append(ChunkQueue&& other) noexcept;
  bool Empty() const { return entries_.empty(); }
  // The bytes still waiting.
  std::size_t Bytes() const { return bytes_; }
  // The memory the waiting chunks and blocks hold, bookkeeping included.
  std::size_t Footprint() const { return footprint_; }
  // Points parts at the waiting bytes of the first chunks, at most capacity of them;
  // returns how many it filled. Valid until the next Consume or Push.
  std::size_t Gather(iovec* parts, std::size_t capacity) const;
  // Takes count written bytes off the front (at most Bytes()).
  void Consume(std::size_t count);
  // Lets every waiting byte go at once.
  void Clear() noexcept;

 private:
  // One chunk as it came (shared with the other consumers), or small chunks' bytes
  // copied together (this queue's own).
  struct Entry {
    ChunkRef shared;
    std::unique_ptr<char[]> joined;  // of capacity bytes, the first size of them used
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t footprint = 0;
    const char* Data() const { return shared ? shared->Data() : joined.get(); }
    std::size_t Size() const { return shared ? shared->Size() : size; }
  };
  // A list, so that Append moves whole entries without allocating.
  static constexpr std::size_t kEntryBytes = Chunk::HeapBlock(sizeof(Entry) + 2 * sizeof(void*));

  // Joins a small chunk's bytes to the last block; false when that block cannot take them.
  bool JoinToLast(const Chunk& chunk);
  // Gives a block room for capacity bytes, keeping what it holds.
  static void Grow(Entry& block, std::size_t capacity);

  std::list<Entry> entries_;
  std::size_t offset_ = 0;  // into entries_.front()
  std::size_t bytes_ = 0;
  std::size_t footprint_ = 0;
};

}  // namespace tarvex
