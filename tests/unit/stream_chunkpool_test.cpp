// The pool of read buffers: a buffer comes back for the next read once its chunk is let
// go, on whatever thread that happens; the pool keeps only a few and gives the rest of
// the memory back to the system at once; a buffer is never handed out while a chunk
// still holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream/Chunk.h"
#include "stream/ChunkPool.h"

namespace tarvex {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// This process's resident memory in KiB.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

TEST(ChunkPoolTest, ALetGoChunksBufferServesTheNextReadAndKeepsItsBytesUntilThen) {
  ChunkPool pool(kBufferSize, 4);
  ChunkBuffer buffer = pool.Take();
  ASSERT_TRUE(buffer);
  ASSERT_EQ(buffer.Size(), kBufferSize);
  char* const storage = buffer.Data();
  std::memcpy(storage, "record one\r\n", 12);
  ChunkRef chunk = Chunk::Of(std::move(buffer), 12);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(chunk->View(), "record one\r\n");
  // While the chunk lives its buffer is not handed out again.
  ChunkBuffer other = pool.Take();
  EXPECT_NE(other.Data(), storage);
  EXPECT_EQ(chunk->View(), "record one\r\n");
  chunk.reset();
  EXPECT_EQ(pool.FreeCount(), 1u);
  ChunkBuffer again = pool.Take();
  EXPECT_EQ(again.Data(), storage);
  EXPECT_EQ(pool.FreeCount(), 0u);
  EXPECT_EQ(pool.LiveCount(), 2u);
}

TEST(ChunkPoolTest, KeepsAtMostItsBoundAndGivesTheRestBack) {
  struct Case {
    std::size_t bound;
    std::size_t taken;
  };
  const Case cases[] = {{0, 3}, {1, 1}, {4, 2}, {4, 4}, {4, 40}, {64, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.taken) + " taken, bound " + std::to_string(c.bound));
    ChunkPool pool(kBufferSize, c.bound);
    {
      std::vector<ChunkRef> held;
      for (std::size_t i = 0; i < c.taken; ++i) held.push_back(Chunk::Of(pool.Take(), kBufferSize));
      EXPECT_EQ(pool.LiveCount(), c.taken);
      EXPECT_EQ(pool.FreeCount(), 0u);
    }
    const std::size_t kept = std::min(c.bound, c.taken);
    EXPECT_EQ(pool.FreeCount(), kept);
    EXPECT_EQ(pool.LiveCount(), kept);
    // What it kept serves new reads before anything new is made.
    std::vector<ChunkBuffer> again;
    for (std::size_t i = 0; i < kept; ++i) again.push_back(pool.Take());
    EXPECT_EQ(pool.LiveCount(), kept);
  }
}

TEST(ChunkPoolTest, ABurstThatAStuckHolderKeptIsGivenBackToTheSystemWhenLetGo) {
  ChunkPool pool(kBufferSize, 16);
  const long before = ResidentKib();
  ASSERT_GT(before, 0);
  constexpr std::size_t kBurst = 1024;  // 64 MiB
  {
    std::vector<ChunkRef> backlog;
    for (std::size_t i = 0; i < kBurst; ++i) {
      ChunkBuffer buffer = pool.Take();
      std::memset(buffer.Data(), static_cast<int>(i), buffer.Size());
      backlog.push_back(Chunk::Of(std::move(buffer), kBufferSize));
    }
    EXPECT_GT(ResidentKib(), before + 60 * 1024);
  }
  // Sixteen buffers (1 MiB) stay for the next reads; the rest left the process.
  EXPECT_LT(ResidentKib(), before + 8 * 1024);
}

TEST(ChunkPoolTest, ABufferOutlivesItsPoolAndGoesBackSafely) {
  ChunkRef chunk;
  {
    ChunkPool pool(kBufferSize, 2);
    ChunkBuffer buffer = pool.Take();
    std::memcpy(buffer.Data(), "late", 4);
    chunk = Chunk::Of(std::move(buffer), 4);
  }
  EXPECT_EQ(chunk->View(), "late");
  chunk.reset();  // the shared state goes with the last buffer
}

TEST(ChunkPoolTest, ChunksLetGoOnOtherThreadsComeBackWholeAndNeverWhileHeld) {
  // The reader takes buffers and fills each with its sequence number; consumers on other
  // threads check every byte before they let go. A buffer handed out again while a chunk
  // still held it would show as a wrong byte.
  ChunkPool pool(kBufferSize, 8);
  constexpr int kConsumers = 3;
  constexpr int kChunks = 3000;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::deque<ChunkRef>> queues(kConsumers);
  bool done = false;
  std::atomic<int> wrong{0};
  std::atomic<int> checked{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        ChunkRef chunk;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return done || !queues[c].empty(); });
          if (queues[c].empty()) return;
          chunk = std::move(queues[c].front());
          queues[c].pop_front();
        }
        const auto mark = static_cast<unsigned char>(chunk->Data()[0]);
        for (std::size_t i = 0; i < chunk->Size(); ++i)
          if (static_cast<unsigned char>(chunk->Data()[i]) != mark) ++wrong;
        ++checked;
      }
    });
  }
  for (int i = 0; i < kChunks; ++i) {
    ChunkBuffer buffer = pool.Take();
    std::memset(buffer.Data(), i & 0xff, buffer.Size());
    const ChunkRef chunk = Chunk::Of(std::move(buffer), kBufferSize);
    {
      // Every consumer holds the same chunk, as the clients and the raw log do.
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& queue : queues) queue.push_back(chunk);
    }
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  for (auto& consumer : consumers) consumer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(checked.load(), kConsumers * kChunks);
  EXPECT_LE(pool.FreeCount(), 8u);
  EXPECT_EQ(pool.LiveCount(), pool.FreeCount());
}

}  // namespace
}  // namespace tarvex
