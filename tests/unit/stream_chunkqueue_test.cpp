// The queue of chunks that the client connections and the raw log write from: whatever
// the writes take, in whatever pieces, the bytes come out once each and in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "stream/ChunkPool.h"
#include "stream/ChunkQueue.h"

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

// A read of one byte is a chunk of about a hundred: small chunks that come while others
// wait are copied together, so what the queue holds is about its bytes, the chunks
// themselves are let go, and the bytes still come out once each and in order.
TEST(ChunkQueueTest, SmallChunksThatWaitHoldAboutTheirBytes) {
  struct Case {
    std::size_t smallest;
    std::size_t largest;
  };
  const Case cases[] = {{1, 1}, {1, 14}, {80, 200}, {1000, ChunkQueue::kJoinBelow - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.smallest) + " to " + std::to_string(c.largest) + " bytes a chunk");
    ChunkQueue queue;
    std::string want;
    std::vector<std::weak_ptr<const Chunk>> pushed;
    for (std::size_t i = 0; want.size() < (std::size_t{1} << 20); ++i) {
      std::string bytes(c.smallest + i * 7 % (c.largest - c.smallest + 1), '\0');
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((want.size() + j) * 13);
      want += bytes;
      ChunkRef chunk = Chunk::Of(std::move(bytes));
      pushed.push_back(chunk);
      queue.Push(std::move(chunk));
    }
    EXPECT_EQ(queue.Bytes(), want.size());
    EXPECT_LE(queue.Footprint(), want.size() * 21 / 20) << "the queue holds far more than its bytes";
    // Only the first found the queue empty and is kept as it came.
    EXPECT_FALSE(pushed.front().expired());
    EXPECT_TRUE(std::all_of(pushed.begin() + 1, pushed.end(), [](const auto& w) { return w.expired(); }));
    EXPECT_EQ(Drain(queue, 64, 100000), want);
    EXPECT_EQ(queue.Footprint(), 0u);
  }
}

// A chunk that finds the queue empty is kept as it is (no copy on the way of a client that
// keeps up), and so is every large one; the footprint counts the whole buffer behind it.
TEST(ChunkQueueTest, LargeChunksAndTheFirstAreSharedAndCountedWhole) {
  ChunkQueue queue;
  const ChunkRef first = Chunk::Of(std::string(5, 'a'));
  queue.Push(first);
  EXPECT_EQ(first.use_count(), 2);
  ChunkPool pool(64 * 1024, 0);
  ChunkBuffer buffer = pool.Take();
  std::fill(buffer.Data(), buffer.Data() + 48 * 1024, 'b');
  const ChunkRef read = Chunk::Of(std::move(buffer), 48 * 1024);
  queue.Push(read);
  EXPECT_EQ(read.use_count(), 2);
  EXPECT_EQ(queue.Bytes(), 5u + 48 * 1024);
  // The 64 KiB buffer, not only the 48 KiB it holds.
  EXPECT_GE(queue.Footprint(), 64u * 1024 + 5);
  EXPECT_LE(queue.Footprint(), 64u * 1024 + 1024);
  EXPECT_EQ(Drain(queue, 8, 7000), std::string(5, 'a') + std::string(48 * 1024, 'b'));
}

// Append moves every waiting byte, the half-written chunk's rest included when it goes
// into an empty queue, and leaves the other queue empty.
TEST(ChunkQueueTest, AppendMovesEverythingInOrder) {
  ChunkQueue a;
  ChunkQueue b;
  a.Push(Chunk::Of("0123456789"));
  iovec part{};
  ASSERT_EQ(a.Gather(&part, 1), 1u);
  a.Consume(3);
  ChunkQueue empty;
  empty.Append(std::move(a));
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(a.Bytes(), 0u);
  EXPECT_EQ(a.Footprint(), 0u);
  b.Push(Chunk::Of("ab"));
  b.Push(Chunk::Of("cd"));
  const std::size_t footprint = empty.Footprint() + b.Footprint();
  empty.Append(std::move(b));
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(empty.Bytes(), 11u);
  EXPECT_EQ(empty.Footprint(), footprint);
  empty.Push(Chunk::Of("e"));
  EXPECT_EQ(Drain(empty, 3, 4), "3456789abcde");
}

}  // namespace
}  // namespace tarvex
