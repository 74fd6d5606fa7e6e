// The pipe's byte ring: positions, extraction across the wrap, byte transparency,
// the display step and the data event.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "logs/MemoryMemo.h"
#include "logs/PrintRawObj_memo.h"
#include "pbx/PipeObj.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"

namespace tarvex {
namespace {

// The smallest concrete pipe: the ring without any connection.
class RingPipe final : public TPipe {
 public:
  using TPipe::TPipe;
  void Open() override {}
  void Close() override {}
  bool IsConnected() const override { return false; }
  bool IsOpen() const override { return false; }
};

// Byte k of a long test stream; 8193 is not a multiple of the period, so a byte
// landing at the wrong ring index shows.
char StreamByte(long long k) {
  return static_cast<char>((k * 7 + k / 251) & 0xff);
}

std::string Stream(long long from, long long count) {
  std::string s;
  for (long long k = from; k < from + count; ++k) s += StreamByte(k);
  return s;
}

// Feeds count stream bytes starting at stream index from, in chunks of at most 256.
void Feed(TPipe& pipe, long long from, long long count) {
  const std::string bytes = Stream(from, count);
  for (size_t at = 0; at < bytes.size(); at += 256) {
    const size_t n = std::min<size_t>(256, bytes.size() - at);
    pipe.DataArrived(bytes.data() + at, static_cast<int>(n));
  }
}

class RingTest : public ::testing::Test {
 protected:
  MainThread mainThread_;
  ManualClock clock_{45000.5};
};

TEST_F(RingTest, ExtractionsAcrossTheWrapReturnBytesInArrivalOrder) {
  struct Case {
    const char* name;
    long long before;  // bytes written before the reader takes its position
    long long after;   // bytes written after it
    long long expectedCount;
  };
  const Case cases[] = {
      {"nothing new", 100, 0, 0},
      {"at the start", 0, 10, 10},
      {"across the wrap", 8190, 10, 10},
      {"ending exactly at the wrap", 8183, 10, 10},
      {"starting exactly at the wrap", 8193, 10, 10},
      {"second time round", 2 * 8193 - 5, 300, 300},
      {"exactly 8192 behind", 100, 8192, 8192},
      {"8192 behind across the wrap", 5000, 8192, 8192},
      {"8193 behind sees nothing", 100, 8193, 0},
      {"8194 behind sees only one byte", 100, 8194, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingPipe pipe(mainThread_, clock_, nullptr, nullptr);
    Feed(pipe, 0, c.before);
    const int reader = pipe.WritePos();
    EXPECT_EQ(reader, c.before % TPipe::kRingSize);
    Feed(pipe, c.before, c.after);
    EXPECT_EQ(pipe.WritePos(), (c.before + c.after) % TPipe::kRingSize);
    const std::string got = pipe.ExtractData(reader, pipe.WritePos());
    ASSERT_EQ(static_cast<long long>(got.size()), c.expectedCount);
    // What a reader gets is always the newest bytes that fit behind the writer.
    EXPECT_EQ(got, Stream(c.before + c.after - c.expectedCount, c.expectedCount));
  }
}

TEST_F(RingTest, DistanceAndNextFollowTheRingOf8193) {
  EXPECT_EQ(TPipe::Next(8191), 8192);
  EXPECT_EQ(TPipe::Next(8192), 0);
  EXPECT_EQ(TPipe::Distance(5, 5), 0);
  EXPECT_EQ(TPipe::Distance(8192, 0), 1);
  EXPECT_EQ(TPipe::Distance(1, 0), 8192);
  EXPECT_EQ(TPipe::Distance(0, 8192), 8192);
}

TEST_F(RingTest, PositionsOutsideTheRingExtractNothing) {
  RingPipe pipe(mainThread_, clock_, nullptr, nullptr);
  Feed(pipe, 0, 50);
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{-1, 10}, {0, 8193}, {8193, 0}, {0, -5}}) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    EXPECT_TRUE(pipe.ExtractData(from, to).empty());
  }
}

TEST_F(RingTest, ControlBytesAndHighBytesPassUnchangedToEveryConsumer) {
  std::string chunk = {'\0', '\x03', '\x04', '\r', '\n', '\x15', 'A', '\0'};
  for (int b = 128; b < 256; ++b) chunk += static_cast<char>(b);
  std::string toClients, toRawLog;
  RingPipe pipe(
      mainThread_, clock_,
      [&](TPipe& p) {
        const int w = p.WritePos();
        toClients += p.ExtractData(p.ClientReadPos, w);
        p.ClientReadPos = w;
        const int w2 = p.WritePos();
        toRawLog += p.ExtractData(p.RawLogReadPos, w2);
        p.RawLogReadPos = w2;
      },
      nullptr);
  // Two arrivals, the second crossing the wrap.
  Feed(pipe, 0, 8100);
  toClients.clear();
  toRawLog.clear();
  pipe.DataArrived(chunk.data(), static_cast<int>(chunk.size()));
  pipe.DataArrived(chunk.data(), static_cast<int>(chunk.size()));
  EXPECT_EQ(toClients, chunk + chunk);
  EXPECT_EQ(toRawLog, chunk + chunk);
}

TEST_F(RingTest, WithoutDisplayTheDisplayPositionStaysAtZero) {
  int events = 0;
  std::string received;
  RingPipe pipe(
      mainThread_, clock_,
      [&](TPipe& p) {
        ++events;
        received += p.ExtractData(p.ClientReadPos, p.WritePos());
        p.ClientReadPos = p.WritePos();
      },
      nullptr);
  Feed(pipe, 0, 1000);
  EXPECT_EQ(pipe.DisplayReadPos(), 0);
  EXPECT_EQ(events, 4);
  EXPECT_EQ(received, Stream(0, 1000));
}

TEST_F(RingTest, LastDataTimeFollowsNonEmptyChunksOnly) {
  RingPipe pipe(mainThread_, clock_, nullptr, nullptr);
  EXPECT_EQ(pipe.LastDataTime(), 0.0);
  pipe.DataArrived("abc", 3);
  EXPECT_EQ(pipe.LastDataTime(), 45000.5);
  clock_.AdvanceSeconds(600);
  pipe.DataArrived("", 0);
  EXPECT_EQ(pipe.LastDataTime(), 45000.5);
  EXPECT_EQ(pipe.WritePos(), 3);
  pipe.DataArrived("d", 1);
  EXPECT_DOUBLE_EQ(pipe.LastDataTime(), 45000.5 + 600.0 / 86400.0);
}

// The display step is handed to the main thread; run the arrivals on a second
// thread as the connection worker does.
class DisplayRingTest : public RingTest {
 protected:
  // Runs fn on a worker thread while this (main) thread serves its calls; returns
  // how many main-thread calls ran meanwhile.
  int OnWorker(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
      done.store(true);
    });
    int served = 0;
    while (!done.load())
      if (mainThread_.CheckSynchronize(5)) ++served;
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return served;
  }

  MemoryMemo memo_{1000, 10};
  TPrintRaw printRaw_{memo_};
};

TEST_F(DisplayRingTest, ZeroByteChunkStillRunsTheDisplayStepAndTheDataEvent) {
  int events = 0;
  std::string seenByEvent;
  RingPipe pipe(
      mainThread_, clock_,
      [&](TPipe& p) {
        ++events;
        seenByEvent += p.ExtractData(p.ClientReadPos, p.WritePos());
        p.ClientReadPos = p.WritePos();
      },
      &printRaw_);
  EXPECT_EQ(OnWorker([&] { pipe.DataArrived("ONE\r\n", 5); }), 1);
  const double stamp = pipe.LastDataTime();
  clock_.AdvanceSeconds(60);
  EXPECT_EQ(OnWorker([&] { pipe.DataArrived(nullptr, 0); }), 1);
  EXPECT_EQ(pipe.LastDataTime(), stamp);
  EXPECT_EQ(events, 2);
  EXPECT_EQ(seenByEvent, "ONE\r\n");
  EXPECT_EQ(pipe.DisplayReadPos(), pipe.WritePos());
  EXPECT_EQ(memo_.Lines(), std::vector<std::string>{"ONE"});
}

TEST_F(DisplayRingTest, DisplayHasTheChunkBeforeTheDataEventRuns) {
  std::vector<size_t> linesAtEvent;
  RingPipe pipe(
      mainThread_, clock_, [&](TPipe&) { linesAtEvent.push_back(memo_.Lines().size()); }, &printRaw_);
  OnWorker([&] {
    pipe.DataArrived("A\r\n", 3);
    pipe.DataArrived("B\r\nC\r\n", 6);
  });
  EXPECT_EQ(linesAtEvent, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(memo_.Lines(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(DisplayRingTest, FailingDisplayClearsBusySkipsTheEventAndLosesNoByte) {
  std::string toClients;
  RingPipe pipe(
      mainThread_, clock_,
      [&](TPipe& p) {
        toClients += p.ExtractData(p.ClientReadPos, p.WritePos());
        p.ClientReadPos = p.WritePos();
      },
      &printRaw_);
  memo_.FailAppends(true);
  EXPECT_THROW(OnWorker([&] { pipe.DataArrived("LOST?\r\n", 7); }), std::runtime_error);
  EXPECT_FALSE(pipe.Busy());
  EXPECT_TRUE(toClients.empty());
  memo_.FailAppends(false);
  OnWorker([&] { pipe.DataArrived("NEXT\r\n", 6); });
  // The clients' position was not moved by the failed arrival: both chunks arrive now.
  EXPECT_EQ(toClients, "LOST?\r\nNEXT\r\n");
  EXPECT_EQ(memo_.Lines(), std::vector<std::string>{"NEXT"});
}

}  // namespace
}  // namespace tarvex
