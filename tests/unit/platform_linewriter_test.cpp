// The bounded line writer on a real pipe: a reader that stops reading costs bounded
// memory and one line per run of dropped lines, never a wait; a stop is not held up by
// a reader that never reads; the slot keeps the newest line and writes it in its time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "Fd.h"
#include "TestSupport.h"
#include "platform/BoundedLineWriter.h"

namespace tarvex {
namespace {

using test::Fd;
using test::Ms;
using SteadyClock = std::chrono::steady_clock;

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
  // Reads what arrives until it ends with suffix or the time is up.
  std::string ReadUntilEndsWith(const std::string& suffix, Ms timeout = Ms(10000)) {
    return ReadUntil([&](const std::string& got) { return got.ends_with(suffix); }, timeout);
  }
  // Reads what arrives until done(what came) holds or the time is up.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, Ms timeout = Ms(10000)) {
    std::string got;
    const auto deadline = SteadyClock::now() + timeout;
    while (!done(got)) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
      if (left <= 0) break;
      pollfd p{read.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads what arrives until nothing came for quiet.
  std::string ReadUntilQuiet(Ms quiet = Ms(300)) {
    std::string got;
    for (;;) {
      pollfd p{read.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
      char buffer[65536];
      const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Dropped(std::uint64_t n) {
  return "dropped " + std::to_string(n) + "\n";
}

TEST(BoundedLineWriterTest, AReaderThatStopsReadingCostsBoundedMemoryAndOneLinePerRunOfDroppedLines) {
  Pipe pipe;
  constexpr std::size_t kBound = 16 * 1024;
  BoundedLineWriter writer(pipe.write.get(), kBound, Dropped);
  // Nobody reads: the pipe (64 KiB) and the queue fill, the rest is dropped, and no
  // Write waits for the reader.
  const int kLines = 20000;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kLines; ++i) writer.Write("line " + std::to_string(i) + std::string(40, '.') + "\n");
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(test::WaitUntil([&] { return writer.Dropped() > 0; }));
  const std::uint64_t dropped = writer.Dropped();
  EXPECT_GT(dropped, static_cast<std::uint64_t>(kLines / 2));
  // The reader comes back: the kept lines, whole and in order, each run of dropped ones
  // told in its place by one line with its count, until every dropped line is told (the
  // queue is empty then; a line written while it is still full is dropped as well), then
  // what is written from now on.
  const auto toldIn = [](const std::string& text) {
    std::uint64_t told = 0;
    for (const std::string& line : Lines(text.substr(0, text.rfind('\n') + 1)))
      if (line.rfind("dropped ", 0) == 0) told += std::stoull(line.substr(8));
    return told;
  };
  std::string out = pipe.ReadUntil([&](const std::string& got) { return toldIn(got) == dropped; });
  ASSERT_EQ(toldIn(out), dropped) << "awaited: a line telling each run of dropped lines";
  writer.Write("after\n");
  out += pipe.ReadUntilEndsWith("after\n");
  const std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after");
  std::uint64_t next = 0, told = 0, kept = 0;
  bool afterDropLine = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("dropped ", 0) == 0) {
      ASSERT_FALSE(afterDropLine) << "two drop lines in a row at " << i;
      const std::uint64_t n = std::stoull(lines[i].substr(8));
      next += n;
      told += n;
      afterDropLine = true;
      continue;
    }
    ASSERT_EQ(lines[i], "line " + std::to_string(next) + std::string(40, '.')) << i;
    ++next;
    ++kept;
    afterDropLine = false;
  }
  EXPECT_EQ(next, static_cast<std::uint64_t>(kLines));
  EXPECT_EQ(told, dropped);
  // What waited at most: the pipe's 64 KiB, the queue and the piece being written.
  EXPECT_LT(kept * 46, 64 * 1024 + 2 * kBound + 4096);
}

// Memory that runs out on the writer's thread (here: while a run of dropped lines is
// told) costs that one line: every kept line still comes whole and in order, and so does
// what is written later.
TEST(BoundedLineWriterTest, MemoryThatRunsOutCostsOnlyTheLineBeingMade) {
  Pipe pipe;
  std::atomic<int> made{0};
  BoundedLineWriter writer(pipe.write.get(), 4096, [&made](std::uint64_t n) -> std::string {
    if (made++ == 0) throw std::bad_alloc();
    return Dropped(n);
  });
  // Nobody reads: the pipe and the queue fill, and the rest is dropped.
  int written = 0;
  while (writer.Dropped() == 0 && written < 100000)
    writer.Write("line " + std::to_string(written++) + std::string(40, '.') + "\n");
  ASSERT_GT(writer.Dropped(), 0u) << "awaited: a full queue";
  std::string out = pipe.ReadUntilQuiet();
  writer.Write("after\n");
  out += pipe.ReadUntilEndsWith("after\n");
  const std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after") << "the writer ended when memory ran out";
  EXPECT_EQ(made.load(), 1);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    ASSERT_EQ(lines[i], "line " + std::to_string(i) + std::string(40, '.')) << i;
}

TEST(BoundedLineWriterTest, AStopIsNotHeldUpByAReaderThatNeverReads) {
  Pipe pipe;
  BoundedLineWriter writer(pipe.write.get(), 1 << 20, Dropped);
  // More than the pipe holds: the writer's thread waits for room.
  for (int i = 0; i < 4000; ++i) writer.Write(std::string(99, 'x') + "\n");
  const auto start = SteadyClock::now();
  writer.Stop(Ms(200));
  EXPECT_LT(SteadyClock::now() - start, Ms(2000));
  // Written up to the stop: whole lines from the start, in the pipe.
  const std::string out = pipe.ReadUntilQuiet();
  EXPECT_GE(out.size(), 4096u);
  EXPECT_LT(out.size(), 4000u * 100);
}

TEST(BoundedLineWriterTest, TheSlotKeepsTheNewestLineAndWritesItInItsTime) {
  Pipe pipe;
  BoundedLineWriter writer(pipe.write.get(), 1 << 20, Dropped);
  const auto later = SteadyClock::now() + Ms(400);
  writer.SetLatest("status 1\n", later);
  writer.SetLatest("status 2\n", later);
  writer.Write("message\n");
  // The message goes at once, the slot's newest line not before its time.
  EXPECT_EQ(pipe.ReadUntilEndsWith("status 2\n"), "message\nstatus 2\n");
  EXPECT_GE(SteadyClock::now(), later);
  // An emptied slot writes nothing; a line in it at the stop is written then.
  writer.SetLatest("status 3\n", SteadyClock::now() + Ms(100));
  writer.SetLatest(std::nullopt);
  EXPECT_EQ(pipe.ReadUntilQuiet(Ms(400)), "");
  writer.SetLatest("status 4\n", SteadyClock::now() + std::chrono::hours(1));
  writer.Stop(Ms(1000));
  EXPECT_EQ(pipe.ReadUntilQuiet(Ms(100)), "status 4\n");
}

TEST(BoundedLineWriterTest, AReaderThatWentAwayEndsNothingButTheWriting) {
  Pipe pipe;
  BoundedLineWriter writer(pipe.write.get(), 1 << 20, Dropped);
  pipe.read.Reset();
  // SIGPIPE is ignored by the program; here as well, so the write fails with EPIPE.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  for (int i = 0; i < 1000; ++i) writer.Write("into nothing\n");
  const auto start = SteadyClock::now();
  writer.Stop(Ms(5000));
  EXPECT_LT(SteadyClock::now() - start, Ms(2000));
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace tarvex
