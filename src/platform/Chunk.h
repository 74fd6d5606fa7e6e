#pragma once
// One read from the PBX as it travels to every consumer: immutable bytes shared by
// reference, so the clients, the raw log and the call log display hold the same
// storage instead of copies of their own.
//
// Threads: a chunk never changes after it was made, so any thread may read it; the
// reference count is the only shared state (std::shared_ptr's own, thread-safe).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

  explicit Chunk(std::string bytes) : bytes_(std::move(bytes)) {}

  const char* Data() const { return bytes_.data(); }
  std::size_t Size() const { return bytes_.size(); }
  std::string_view View() const { return bytes_; }

 private:
  const std::string bytes_;
};

// Whatever takes the chunks of the PBX stream in order (the relay's fan-out).
// Threads: Consume is called on the thread that reads the PBX, one chunk at a time;
// it must never wait for the main thread, the disk or a client.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void Consume(const ChunkRef& chunk) = 0;
};

}  // namespace tarvex
