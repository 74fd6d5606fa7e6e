#pragma once
// One read from the PBX as it travels to every consumer: immutable bytes shared by
// reference, so the clients, the raw log and the call log display hold the same
// storage instead of copies of their own. The bytes are a string of their own or a
// pool's buffer that the read went into (given back to the pool with the chunk).
//
// Threads: a chunk never changes after it was made, so any thread may read it; the
// reference count is the only shared state (std::shared_ptr's own, thread-safe).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "stream/ChunkPool.h"

namespace tarvex {

class Chunk;
using ChunkRef = std::shared_ptr<const Chunk>;

class Chunk {
 public:
  // A chunk holding a copy of size bytes at data.
  static ChunkRef Copy(const char* data, std::size_t size) {
    return std::make_shared<const Chunk>(std::string(data, size));
  }
  static ChunkRef Of(std::string bytes) { return std::make_shared<const Chunk>(std::move(bytes)); }

  // A chunk of the first size bytes of a buffer that a read filled. The buffer is taken
  // only once the chunk is made: when memory runs out (std::bad_alloc) it still holds
  // the bytes.
  static ChunkRef Of(ChunkBuffer&& buffer, std::size_t size) {
    return std::make_shared<const Chunk>(std::move(buffer), size);
  }

  explicit Chunk(std::string bytes) : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()) {}
  Chunk(ChunkBuffer buffer, std::size_t size)
      : buffer_(std::move(buffer)), data_(buffer_.Data()), size_(size) {}

  const char* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::string_view View() const { return {data_, size_}; }
  // The memory this chunk holds, not only its bytes: the object and its reference count
  // (one heap block), the string's heap block or the whole pool buffer. A read of one
  // byte costs about a hundred; the limits on what waits count this, so they bound memory.
  std::size_t Footprint() const {
    const std::size_t storage = buffer_ ? buffer_.Size() : HeapBlock(bytes_.capacity() + 1);
    // std::make_shared's one block: the chunk beside its counts and their table pointer.
    return HeapBlock(sizeof(Chunk) + 2 * sizeof(long) + sizeof(void*)) + storage;
  }
  // What the heap takes for a block of size bytes: its header, rounded up to its alignment.
  static constexpr std::size_t HeapBlock(std::size_t size) {
    return (size + kHeapHeaderBytes + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment;
  }

 private:
  static constexpr std::size_t kHeapHeaderBytes = sizeof(std::size_t);
  static constexpr std::size_t kHeapAlignment = 2 * sizeof(void*);

  const std::string bytes_;
  const ChunkBuffer buffer_;
  const char* const data_;
  const std::size_t size_;
};

// Whatever takes the chunks of the PBX stream in order (the relay's fan-out).
// Threads: Consume is called on the thread that reads the PBX, one chunk at a time;
// it must never wait for the main thread, the disk or a client.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Takes the chunk, or throws std::bad_alloc having taken it nowhere, so the caller can
  // make room and hand the same chunk on again.
  virtual void Consume(const ChunkRef& chunk) = 0;
  // Memory ran out while a chunk was made or handed on: the consumers let go of what
  // they can (and say so). Never waits; the caller tries again a little later.
  virtual void RelieveMemory() {}
};

}  // namespace tarvex
