#pragma once
// Buffers for the reads of the PBX stream, used again instead of being made anew for
// every read: a read goes straight into a buffer, the buffer becomes the chunk's bytes,
// and when the last holder lets the chunk go the buffer goes back to the pool. The pool
// keeps at most a few buffers; what comes back beyond them is given back to the system
// at once (each buffer is its own mapping, so nothing lingers in the heap after a
// burst that a stuck client held).
//
// Threads: Take on any thread (the PBX reader); a buffer may be given back on any
// thread (the hub, the raw log writer, the call log feed), also after the pool object
// itself is gone: the shared state lives as long as the last buffer.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ThreadSafety.h"

namespace tarvex {

class ChunkPool;

// One buffer of the pool, writable by whoever holds it; gives itself back when destroyed.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ~ChunkBuffer() { GiveBack(); }
  ChunkBuffer(ChunkBuffer&& other) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  char* Data() const { return data_; }
  std::size_t Size() const;

 private:
  friend class ChunkPool;
  struct Store;
  ChunkBuffer(char* data, std::shared_ptr<Store> store) : data_(data), store_(std::move(store)) {}
  void GiveBack();

  char* data_ = nullptr;
  std::shared_ptr<Store> store_;
};

class ChunkPool {
 public:
  static constexpr std::size_t kDefaultBufferSize = std::size_t{64} * 1024;
  // Enough for what is in flight between the reader and clients that keep up.
  static constexpr std::size_t kDefaultMaxFree = 64;

  explicit ChunkPool(std::size_t bufferSize = kDefaultBufferSize, std::size_t maxFree = kDefaultMaxFree);

  // A free buffer of BufferSize() bytes, or a new one when none is free. Throws
  // std::bad_alloc when the system gives no memory.
  ChunkBuffer Take();
  std::size_t BufferSize() const;
  // Buffers waiting to be taken again (at most maxFree).
  std::size_t FreeCount() const;
  // Buffers that hold memory now: taken ones and free ones.
  std::size_t LiveCount() const;

 private:
  std::shared_ptr<ChunkBuffer::Store> store_;
};

// The shared state of a pool and its buffers.
struct ChunkBuffer::Store {
  Store(std::size_t bufferSize, std::size_t maxFree);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  char* Take();
  void GiveBack(char* data);

  const std::size_t bufferSize;
  const std::size_t maxFree;
  std::atomic<std::size_t> live{0};
  mutable Mutex mutex;
  std::vector<char*> free GUARDED_BY(mutex);
};

}  // namespace tarvex
