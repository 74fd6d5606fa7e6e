// The queue of chunks that the client connections and the raw log write from: whatever
// the writes take, in whatever pieces, the bytes come out once each and in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ChunkQueue.h"

namespace tarvex {
namespace {

// Writes the queue out as a write would that takes at most `take` bytes per call from at
// most `parts` chunks.
std::string Drain(ChunkQueue& queue, std::size_t parts, std::size_t take) {
  std::string out;
  std::vector<iovec> iov(parts);
  while (!queue.Empty()) {
    const std::size_t count = queue.Gather(iov.data(), iov.size());
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count && taken < take; ++i) {
      const std::size_t n = std::min(iov[i].iov_len, take - taken);
      out.append(static_cast<const char*>(iov[i].iov_base), n);
      taken += n;
    }
    queue.Consume(taken);
  }
  return out;
}

TEST(ChunkQueueTest, EveryByteOnceInOrderWhateverTheWritesTake) {
  struct Case {
    std::size_t parts;
    std::size_t take;
  };
  const Case cases[] = {{1, 1}, {1, 1000}, {2, 3}, {3, 7}, {64, 5}, {64, 100000}, {4, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parts) + " parts, " + std::to_string(c.take) + " bytes a write");
    ChunkQueue queue;
    std::string want;
    for (int i = 0; i < 40; ++i) {
      std::string bytes(static_cast<std::size_t>(i * 13 % 97 + 1), '\0');
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((i * 31 + j) & 0xff);
      want += bytes;
      queue.Push(Chunk::Of(bytes));
      queue.Push(Chunk::Of(""));  // nothing to queue
    }
    EXPECT_EQ(queue.Bytes(), want.size());
    EXPECT_EQ(Drain(queue, c.parts, c.take), want);
    EXPECT_EQ(queue.Bytes(), 0u);
  }
}

TEST(ChunkQueueTest, ChunksPushedWhileOneIsHalfWrittenFollowIt) {
  ChunkQueue queue;
  queue.Push(Chunk::Of("abcdef"));
  iovec part{};
  ASSERT_EQ(queue.Gather(&part, 1), 1u);
  queue.Consume(4);
  queue.Push(Chunk::Of("gh"));
  EXPECT_EQ(queue.Bytes(), 4u);
  EXPECT_EQ(Drain(queue, 8, 3), "efgh");
}

}  // namespace
}  // namespace tarvex
