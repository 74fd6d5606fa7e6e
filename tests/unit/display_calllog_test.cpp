// The call log display: cleaning, splitting, joining across chunks, trimming to the height.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "display/CallLog.h"
#include "display/CallLogFeed.h"
#include "display/MemoryLineView.h"
#include "platform/MainThread.h"
#include "stream/Chunk.h"

namespace tarvex {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// A 12-pixel font gives 15-pixel lines; 150 pixels hold 10 of them.
constexpr int kFont = 12;
constexpr int kTall = 150;

struct PrintCase {
  const char* name;
  int height;
  int fontPixelSize;
  std::vector<std::string> chunks;
  Lines expected;
};

const PrintCase kCases[] = {
    {"partial line joined, then an open line", kTall, kFont, {"AB", "C\r\n", "D"}, {"ABC", "D"}},
    {"the open last line keeps joining", kTall, kFont, {"AB", "C\r\n", "D", "E\r\n"}, {"ABC", "DE"}},
    {"CR LF after a partial line finishes it", kTall, kFont, {"AB", "\r\n"}, {"AB"}},
    {"after CR LF the next text starts a line", kTall, kFont, {"AB", "\r\n", "X"}, {"AB", "X"}},
    {"two LFs after a complete line", kTall, kFont, {"A\n", "\n\n"}, {"A", "", ""}},
    {"two LFs after a partial line", kTall, kFont, {"A", "\n\n"}, {"A", ""}},
    {"a single LF after a complete line", kTall, kFont, {"A\n", "\n"}, {"A", ""}},
    {"NUL in the middle cuts the chunk", kTall, kFont, {"AB\0CD\n"s}, {"AB"}},
    {"text before NUL stays open for joining", kTall, kFont, {"AB\0CD\n"s, "E"}, {"ABE"}},
    {"NUL first: nothing changes", kTall, kFont, {"A", "\0\n"s, "B"}, {"AB"}},
    {"NUL first after a CR: the CR still ends the line",
     kTall,
     kFont,
     {"A\r", "\0\n"s, "\nB"},
     {"A", "", "B"}},
    {"a lone CR ends a line", kTall, kFont, {"A\rB\rC"}, {"A", "B", "C"}},
    {"a lone CR after a partial line finishes it", kTall, kFont, {"AB", "\r", "C"}, {"AB", "C"}},
    {"CR-only records keep their lines", kTall, kFont, {"r1\r", "r2\r", "r3\r"}, {"r1", "r2", "r3"}},
    {"a lone LF ends a line", kTall, kFont, {"A\nB\n"}, {"A", "B"}},
    {"CR CR LF ends one line", kTall, kFont, {"A\r\r\nB\r\r\n"}, {"A", "B"}},
    {"a run of CRs ends one line", kTall, kFont, {"A\r\r\rB"}, {"A", "B"}},
    {"CR LF then CR ends two lines", kTall, kFont, {"A\r\n\rB"}, {"A", "", "B"}},
    {"CR at a chunk's end, LF at the next one's start: one end",
     kTall,
     kFont,
     {"A\r", "\nB\r", "\n"},
     {"A", "B"}},
    {"CR CR across chunks, then LF: one end", kTall, kFont, {"A\r", "\r", "\nB"}, {"A", "B"}},
    {"LF after a CR ended line, in a later chunk: no second end",
     kTall,
     kFont,
     {"A\r", "", "\nB"},
     {"A", "B"}},
    {"LF LF after CR: one more empty line", kTall, kFont, {"A\r", "\n\nB"}, {"A", "", "B"}},
    {"CRs only after a complete line: one empty line", kTall, kFont, {"A\n", "\r\r\r", "C"}, {"A", "", "C"}},
    {"invalid UTF-8 passes as bytes",
     kTall,
     kFont,
     {"\xc3\x28\xa0\xa1\r", "\xf0\x28\x8c\r\n"},
     {"\xc3\x28\xa0\xa1", "\xf0\x28\x8c"}},
    {"empty chunk: nothing changes", kTall, kFont, {"A", "", "B"}, {"AB"}},
    {"first chunk is never joined", kTall, kFont, {"A"}, {"A"}},
    {"first chunk a lone LF gives one empty line", kTall, kFont, {"\n", "B"}, {"", "B"}},
    {"tabs, control and high bytes pass", kTall, kFont, {"a\tb\x01\xff\x80\n"}, {"a\tb\x01\xff\x80"}},
    {"many lines in one chunk", kTall, kFont, {"1\n2\n3\n"}, {"1", "2", "3"}},
    {"lower than one line keeps the newest, open", 10, kFont, {"1\n2\n3"}, {"3"}},
    {"lower than one line, the kept line still joins", 10, kFont, {"1\n2\n3", "4"}, {"34"}},
    {"height zero keeps one line", 0, kFont, {"1\n2\n"}, {"2"}},
    {"more lines than fit keeps the last", 45, kFont, {"1\n2\n3\n4\n5\n"}, {"3", "4", "5"}},
    {"the line count is rounded down", 44, kFont, {"1\n2\n3\n4\n5\n"}, {"4", "5"}},
    {"trimming across chunks", 45, kFont, {"1\n2\n", "3\n4\n"}, {"2", "3", "4"}},
    {"a negative font height counts by its size", 45, -kFont, {"1\n2\n3\n4\n5\n"}, {"3", "4", "5"}},
    {"a font of height 1 gives 1-pixel lines", 3, 1, {"1\n2\n3\n4\n5\n"}, {"3", "4", "5"}},
    {"a font of height 0 keeps one line", kTall, 0, {"1\n2\n3\n"}, {"3"}},
};

TEST(CallLogTest, ChunksBecomeLines) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryLineView lineView(c.height, c.fontPixelSize);
    CallLog callLog(lineView);
    for (const auto& chunk : c.chunks) callLog.Print(chunk);
    EXPECT_EQ(lineView.Lines(), c.expected);
    EXPECT_EQ(lineView.UpdateDepth(), 0);
    EXPECT_EQ(lineView.ChangesOutsideUpdate(), 0);
  }
}

TEST(CallLogTest, OneRepaintBatchPerShownChunkAndNoneForIgnoredChunks) {
  MemoryLineView lineView(kTall, kFont);
  CallLog callLog(lineView);
  callLog.Print("1\n2\n3\n4\n");
  EXPECT_EQ(lineView.BeginBatchCount(), 1);
  callLog.Print("");
  callLog.Print("\0\r\n"s);
  callLog.Print("\0abc"s);
  EXPECT_EQ(lineView.BeginBatchCount(), 1);
  EXPECT_EQ(lineView.HeightReads(), 1);
  callLog.Print("5");
  EXPECT_EQ(lineView.BeginBatchCount(), 2);
  EXPECT_EQ(lineView.UpdateDepth(), 0);
}

TEST(CallLogTest, HeightIsReadEveryCallButTheLineHeightOnce) {
  MemoryLineView lineView(30, kFont);  // two 15-pixel lines
  CallLog callLog(lineView);
  callLog.Print("1\n2\n3\n");
  EXPECT_EQ(lineView.Lines(), (Lines{"2", "3"}));

  // A taller window keeps more lines from the next chunk on; a bigger font is not
  // measured again (with 24-pixel text, 31-pixel lines, only one would fit).
  lineView.SetHeight(60);
  lineView.SetFontPixelSize(24);
  callLog.Print("4\n5\n");
  EXPECT_EQ(lineView.Lines(), (Lines{"2", "3", "4", "5"}));
  EXPECT_EQ(lineView.HeightReads(), 2);
  EXPECT_EQ(lineView.FontReads(), 1);

  lineView.SetHeight(15);
  callLog.Print("6");
  EXPECT_EQ(lineView.Lines(), (Lines{"6"}));
}

TEST(CallLogTest, FontWithoutHeightIsMeasuredAgainOnceItReportsOne) {
  MemoryLineView lineView(45, 0);
  CallLog callLog(lineView);
  callLog.Print("1\n2\n");
  EXPECT_EQ(lineView.Lines(), (Lines{"2"}));
  lineView.SetFontPixelSize(kFont);
  callLog.Print("3\n4\n");
  EXPECT_EQ(lineView.Lines(), (Lines{"2", "3", "4"}));
}

TEST(CallLogTest, RepaintResumesWhenTheDisplayFails) {
  MemoryLineView lineView(kTall, kFont);
  CallLog callLog(lineView);
  callLog.Print("A\n");
  lineView.FailAppends(true);
  EXPECT_THROW(callLog.Print("B\n"), std::runtime_error);
  EXPECT_EQ(lineView.UpdateDepth(), 0);
  lineView.FailAppends(false);
  callLog.Print("C\n");
  EXPECT_EQ(lineView.Lines(), (Lines{"A", "C"}));
}

struct LongLineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::size_t> lengths;  // of the lines shown, in bytes
};

std::vector<std::string> Repeat(const std::string& chunk, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), chunk);
}

TEST(CallLogTest, NoLineIsLongerThanTheBoundAndNoByteIsLost) {
  constexpr std::size_t kMax = CallLog::kMaxLineLength;
  const std::string euro = "\xe2\x82\xac";
  const LongLineCase cases[] = {
      {"one long chunk", {std::string(3000, 'x')}, {kMax, kMax, 3000 - 2 * kMax}},
      {"byte by byte", Repeat("x", 3000), {kMax, kMax, 3000 - 2 * kMax}},
      {"an open line filled up, the rest goes on",
       {std::string(1000, 'x'), std::string(100, 'y') + "\n"},
       {kMax, 76}},
      {"a full line ended by a later LF", {std::string(kMax, 'x'), "\n", "z"}, {kMax, 1}},
      {"a full line ended by a later CR LF", {std::string(kMax, 'x'), "\r", "\nz"}, {kMax, 1}},
      {"a character that does not fit goes whole", {std::string(kMax - 1, 'a') + euro}, {kMax - 1, 3}},
      {"also when it comes in a later chunk", {std::string(kMax - 2, 'a'), euro}, {kMax - 2, 3}},
      {"invalid text is cut at the bound", {std::string(2000, '\x80')}, {kMax, 2000 - kMax}},
      {"short lines stay whole", {"a\r", std::string(kMax, 'b') + "\r\n", "c"}, {1, kMax, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLineView lineView(1000 * 15, kFont);
    CallLog callLog(lineView);
    std::string all;
    for (const auto& chunk : c.chunks) {
      callLog.Print(chunk);
      all += CallLog::Clean(chunk);
    }
    std::vector<std::size_t> lengths;
    std::string shown;
    for (const auto& line : lineView.Lines()) {
      lengths.push_back(line.size());
      shown += line;
    }
    EXPECT_EQ(lengths, c.lengths);
    std::erase(all, '\n');
    EXPECT_EQ(shown, all);
  }
}

// Each Print writes only the text it brings: a line growing byte by byte, or a stream
// without any line end, costs the line view its own size, not the size of the line each time.
TEST(CallLogTest, PrintingWritesOnlyTheNewTextAndTheDisplayStaysBounded) {
  for (const int height : {15, kTall}) {
    SCOPED_TRACE(height);
    MemoryLineView lineView(height, kFont);
    CallLog callLog(lineView);
    constexpr int kBytes = 20000;
    for (int i = 0; i < kBytes; ++i) callLog.Print(std::string(1, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(lineView.BytesWritten(), static_cast<std::size_t>(kBytes));
    EXPECT_LE(lineView.LineCount(), height / 15);
    // A stream of 8 MB without a line end, in chunks as a socket gives them.
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 128; ++i) callLog.Print(chunk);
    EXPECT_LE(lineView.BytesWritten(), static_cast<std::size_t>(kBytes) + 128 * chunk.size());
    EXPECT_LE(lineView.LineCount(), height / 15);
    for (const auto& line : lineView.Lines()) EXPECT_LE(line.size(), CallLog::kMaxLineLength);
    EXPECT_EQ(lineView.Lines().back().back(), 'z');
  }
}

// Records that end in CR alone, CR LF, LF or CR CR LF show the same lines at the same cost.
TEST(CallLogTest, EveryLineEndCostsTheSame) {
  std::vector<std::string> shown;
  std::vector<std::size_t> written;
  for (const std::string end : {"\r\n", "\r", "\n", "\r\r\n"}) {
    MemoryLineView lineView(kTall, kFont);
    CallLog callLog(lineView);
    for (int i = 0; i < 5000; ++i) callLog.Print("03/14/24 09:12AM 252 02 record " + std::to_string(i) + end);
    ASSERT_EQ(lineView.LineCount(), 10);
    EXPECT_EQ(lineView.Lines().back(), "03/14/24 09:12AM 252 02 record 4999");
    shown.push_back(lineView.Lines().front());
    written.push_back(lineView.BytesWritten());
  }
  for (std::size_t i = 1; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i], shown[0]);
    EXPECT_EQ(written[i], written[0]);
  }
}

// Where the line view wraps long lines, a line takes as many rows as its characters fill, and
// only the newest lines whose rows fit the height are kept (at least one).
TEST(CallLogTest, WrappedLinesAreKeptByTheRowsTheyTake) {
  const std::string euro = "\xe2\x82\xac";
  std::string euros;
  for (int i = 0; i < 10; ++i) euros += euro;
  const LongLineCase cases[] = {
      {"lines of one row fill the height", Repeat(std::string(100, 'r') + "\r\n", 12),
       std::vector<std::size_t>(10, 100)},
      {"lines of three rows: three fit", Repeat(std::string(250, 'w') + "\n", 5), {250, 250, 250}},
      {"a line taller than the display stays alone",
       {std::string(300, 's') + "\n", std::string(1024, 'l')},
       {1024}},
      {"a stream without line ends keeps its newest part", {std::string(5000, 'x')}, {5000 - 4 * 1024}},
      {"an open line that grows pushes out older lines",
       {"a\nb\nc\nd\ne\nf\ng\nh\n", std::string(150, 'o'), std::string(100, 'o')},
       {1, 1, 1, 1, 1, 1, 1, 250}},
      {"characters fill a row, not bytes", Repeat(euros + "\n", 12), std::vector<std::size_t>(10, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLineView lineView(kTall, kFont);  // ten rows
    lineView.SetColumns(100);
    CallLog callLog(lineView);
    for (const auto& chunk : c.chunks) callLog.Print(chunk);
    std::vector<std::size_t> lengths;
    for (const auto& line : lineView.Lines()) lengths.push_back(line.size());
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(lineView.ChangesOutsideUpdate(), 0);
  }
}

// The feed joins what arrived while the display was busy into one print: the lines must
// come out exactly as if every chunk had been printed on its own.
// A call log display on a line view, fed through a feed, with the main thread's queue.
struct FedDisplay {
  FedDisplay(int height, int fontPixelSize) : lineView(height, fontPixelSize) {}
  // Lets the display catch up as the window would: the posted step, if one was posted,
  // and the tick for what came within the display's pace.
  void CatchUp() {
    while (main.RunQueuedCalls(0)) {
    }
    feed.ShowIfPending();
  }

  MainThread main;
  MemoryLineView lineView;
  CallLog callLog{lineView};
  CallLogFeed feed{main, callLog};
};

TEST(CallLogFeedTest, JoinedChunksShowAsIfPrintedOneByOne) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FedDisplay d(c.height, c.fontPixelSize);
    MainThread& main = d.main;
    MemoryLineView& lineView = d.lineView;
    CallLogFeed& feed = d.feed;  // a plain reference: a lambda below captures it
    std::thread reader([&] {
      for (const auto& chunk : c.chunks) feed.Consume(Chunk::Of(chunk));
    });
    reader.join();
    while (main.RunQueuedCalls(0)) {
    }
    EXPECT_EQ(lineView.Lines(), c.expected);
    EXPECT_LE(lineView.BeginBatchCount(), 1);  // one print for the whole batch, none for nothing shown
    EXPECT_EQ(lineView.ChangesOutsideUpdate(), 0);
  }
}

TEST(CallLogFeedTest, ReaderNeverWaitsAndABusyDisplayGetsOnlyTheNewestLines) {
  for (const std::string end : {"\r\n", "\r", "\n", "\r\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    FedDisplay d(150, kFont);  // ten lines
    MainThread& main = d.main;
    MemoryLineView& lineView = d.lineView;
    CallLogFeed& feed = d.feed;  // a plain reference: a lambda below captures it
    lineView.AppendLines({"older"});
    constexpr int kRecords = 20000;
    std::atomic<bool> done{false};
    // The main thread serves nothing meanwhile: the reader must finish all the same,
    // and what waits for the display stays bounded.
    std::size_t mostPending = 0;
    std::thread reader([&] {
      for (int i = 0; i < kRecords; ++i) {
        feed.Consume(Chunk::Of("record " + std::to_string(i) + end));
        mostPending = std::max(mostPending, feed.PendingBytes());
      }
      done = true;
    });
    ASSERT_TRUE(test::WaitUntil([&] { return done.load(); }));
    reader.join();
    EXPECT_LE(mostPending, 2 * CallLogFeed::kMaxPendingLines * 20);
    // One posted call carries it all.
    EXPECT_TRUE(main.RunQueuedCalls(0));
    EXPECT_FALSE(main.RunQueuedCalls(0));
    Lines expected;
    for (int i = kRecords - 10; i < kRecords; ++i) expected.push_back("record " + std::to_string(i));
    EXPECT_EQ(lineView.Lines(), expected);
    // What follows continues the stream as usual.
    feed.Consume(Chunk::Of("last"s));
    feed.Consume(Chunk::Of(" line" + end));
    d.CatchUp();
    EXPECT_EQ(lineView.Lines().back(), "last line");
  }
}

// A stream without any line end, while the display serves nothing: what waits is bounded
// by what the display could show, and the display then shows the stream's newest bytes.
TEST(CallLogFeedTest, AStreamWithoutLineEndsIsBoundedWhileTheDisplayIsBusy) {
  FedDisplay d(150, kFont);  // ten lines
  auto& [main, lineView, callLog, feed] = d;
  std::string chunk(64 * 1024, 'x');
  std::size_t mostPending = 0;
  for (int i = 0; i < 512; ++i) {  // 32 MB
    chunk.back() = static_cast<char>('a' + i % 26);
    feed.Consume(Chunk::Of(chunk));
    mostPending = std::max(mostPending, feed.PendingBytes());
  }
  EXPECT_LE(mostPending, 2 * CallLogFeed::PendingBytesFor(CallLogFeed::kMaxPendingLines) + chunk.size());
  d.CatchUp();
  EXPECT_EQ(feed.PendingBytes(), 0u);
  ASSERT_EQ(lineView.LineCount(), 10);
  for (const auto& line : lineView.Lines()) EXPECT_LE(line.size(), CallLog::kMaxLineLength);
  EXPECT_EQ(lineView.Lines().back().back(), static_cast<char>('a' + 511 % 26));
  // Once the display has shown ten lines, the feed keeps fewer bytes for it.
  for (int i = 0; i < 64; ++i) feed.Consume(Chunk::Of(chunk));
  EXPECT_LE(feed.PendingBytes(),
            2 * CallLogFeed::PendingBytesFor(CallLogFeed::kMinPendingLines) + chunk.size());
}

TEST(CallLogFeedTest, AFloodIsShownAtAPaceAndTheLastRecordsByTheTickAtTheLatest) {
  FedDisplay d(150, kFont);
  auto& [main, lineView, callLog, feed] = d;
  // Right after a display step, a new record is held back, not posted...
  feed.Consume(Chunk::Of("first\r\n"s));
  const auto beforeStep = std::chrono::steady_clock::now();
  EXPECT_TRUE(main.RunQueuedCalls(0));
  feed.Consume(Chunk::Of("second\r\n"s));
  // (A machine too slow to get here within the pace has nothing to show about it.)
  if (std::chrono::steady_clock::now() - beforeStep < CallLogFeed::kMinShowInterval) {
    EXPECT_FALSE(main.RunQueuedCalls(0));
    EXPECT_EQ(lineView.Lines(), (Lines{"first"}));
  }
  // ...the tick shows it...
  d.CatchUp();
  EXPECT_EQ(lineView.Lines(), (Lines{"first", "second"}));
  // ...and once the interval has passed, the next record is posted again.
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return std::chrono::steady_clock::now() - shown > CallLogFeed::kMinShowInterval; }));
  feed.Consume(Chunk::Of("third\r\n"s));
  EXPECT_TRUE(main.RunQueuedCalls(0));
  EXPECT_EQ(lineView.Lines().back(), "third");
  // Nothing waiting: the tick draws nothing.
  const int batches = lineView.BeginBatchCount();
  feed.ShowIfPending();
  EXPECT_EQ(lineView.BeginBatchCount(), batches);
}

TEST(CallLogFeedTest, LinesDroppedWhileBusyNeverJoinAnOpenLine) {
  FedDisplay d(100000, kFont);  // taller than anything the feed keeps
  auto& [main, lineView, callLog, feed] = d;
  feed.Consume(Chunk::Of("open line without end"s));
  main.RunQueuedCalls(0);
  std::string many;
  for (std::size_t i = 0; i < 3 * CallLogFeed::kMaxPendingLines; ++i) many += "r" + std::to_string(i) + "\n";
  feed.Consume(Chunk::Of(many));
  d.CatchUp();
  // The open line's continuation was dropped, so what is kept starts a line of its own.
  EXPECT_EQ(lineView.Lines().front(), "open line without end");
  EXPECT_EQ(lineView.Lines()[1], "r" + std::to_string(2 * CallLogFeed::kMaxPendingLines));
  EXPECT_EQ(lineView.Lines().back(), "r" + std::to_string(3 * CallLogFeed::kMaxPendingLines - 1));
  EXPECT_EQ(lineView.LineCount(), static_cast<int>(CallLogFeed::kMaxPendingLines) + 1);
}

TEST(CallLogFeedTest, CallsPostedBeforeTheFeedWentDoNothing) {
  MainThread main;
  MemoryLineView lineView(150, kFont);
  CallLog callLog(lineView);
  {
    CallLogFeed feed(main, callLog);
    feed.Consume(Chunk::Of("late\n"s));
  }
  main.RunQueuedCalls(0);
  EXPECT_TRUE(lineView.Lines().empty());
}

}  // namespace
}  // namespace tarvex
