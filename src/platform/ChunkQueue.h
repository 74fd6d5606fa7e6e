#pragma once
// Chunks waiting to be written somewhere, in order, with the bytes of the first that an
// earlier write already took skipped. Hands the waiting bytes out as iovecs for one
// writev or sendmsg, and takes off exactly what such a call wrote, so no byte is
// written twice and none is left out.
//
// Threads: one thread uses an object at a time.

#include <sys/uio.h>

#include <cstddef>
#include <deque>

#include "platform/Chunk.h"

namespace tarvex {

class ChunkQueue {
 public:
  // An empty chunk is not queued.
  void Push(ChunkRef chunk);
  bool Empty() const { return chunks_.empty(); }
  // The bytes still waiting.
  std::size_t Bytes() const { return bytes_; }
  // Points parts at the waiting bytes of the first chunks, at most capacity of them;
  // returns how many it filled. Valid until the next Consume or Push.
  std::size_t Gather(iovec* parts, std::size_t capacity) const;
  // Takes count written bytes off the front (at most Bytes()).
  void Consume(std::size_t count);

 private:
  std::deque<ChunkRef> chunks_;
  std::size_t offset_ = 0;  // into chunks_.front()
  std::size_t bytes_ = 0;
};

}  // namespace tarvex
