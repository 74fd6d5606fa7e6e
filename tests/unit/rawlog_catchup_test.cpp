// Where the stream went in the raw log, and reading it back for a client that catches
// up: the writer's positions across days, hand edits and gaps; the catch-up reader
// across day files, in bounded pieces, up to the live stream's place, with what is gone
// measured and the cursors that cannot be used told.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "FileSizeLimit.h"
#include "TestSupport.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "rawlog/CatchUpReader.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogRetention.h"
#include "rawlog/RawLogWriter.h"

namespace tarvex {

void PrintTo(const RawLogPlace& place, std::ostream* out) {
  *out << place.Path() << " @" << place.offset;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WaitUntil;
using test::WriteFile;

// Functions, not constants: the date rules are ready only once static start-up is done.
LocalTime Day1() {
  return ToLocalTime({2026, 12, 15, 23, 59, 58, 0});
}
LocalTime Day2() {
  return ToLocalTime({2026, 12, 16, 0, 0, 1, 0});
}
const std::string kFile1 = "Tarvex-2026-12-15.log";
const std::string kFile2 = "Tarvex-2026-12-16.log";

// Records of varying text, so a byte out of place shows.
std::string Records(std::size_t bytes, int first = 0) {
  std::string text;
  for (int n = first; text.size() < bytes; ++n)
    text += "Call " + std::to_string(n * 7919 % 100003) + " ext 2001\r\n";
  text.resize(bytes);
  return text;
}

class RawLogPositionsTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_.str() + "/"; }
  RawLogPlace Place(const std::string& file, std::uint64_t offset) const { return {Folder(), file, offset}; }
  // A place the writer hands out: with the identity of the file as it is now.
  RawLogPlace Written(const std::string& file, std::uint64_t offset) const {
    RawLogPlace place = Place(file, offset);
    struct stat st {};
    if (::stat(place.Path().c_str(), &st) == 0) place.identity = FileIdentity{st.st_dev, st.st_ino};
    return place;
  }

  TempDir dir_;
  MainThread main_;
  ManualClock clock_{Day1()};
  RawLogPositions positions_{clock_};
};

TEST_F(RawLogPositionsTest, FollowTheWriterAcrossDaysHandEditsAndGaps) {
  RawLogWriter writer(main_, clock_, &positions_);
  writer.SetFolder(dir_.str());
  WriteFile(dir_.path() / kFile1, "older run\n");
  writer.Add(Chunk::Of("abc"), 0);
  ASSERT_TRUE(WaitUntil([&] { return positions_.WrittenEnd() == 3; }));
  EXPECT_EQ(positions_.Locate(0), Written(kFile1, 10));
  EXPECT_EQ(positions_.Locate(3), Written(kFile1, 13)) << "the place right after the last byte";
  EXPECT_EQ(positions_.Locate(4), std::nullopt) << "not written yet";

  clock_.Set(Day2());
  writer.Add(Chunk::Of("defg"), 3);
  ASSERT_TRUE(WaitUntil([&] { return positions_.WrittenEnd() == 7; }));
  EXPECT_EQ(positions_.Locate(2), Written(kFile1, 12));
  EXPECT_EQ(positions_.Locate(3), Written(kFile2, 0));

  // Someone appends by hand: the next bytes land after it, and the positions know.
  std::ofstream(dir_.path() / kFile2, std::ios::app) << "XX";
  writer.Add(Chunk::Of("hi"), 7);
  ASSERT_TRUE(WaitUntil([&] { return positions_.WrittenEnd() == 9; }));
  EXPECT_EQ(positions_.Locate(7), Written(kFile2, 6));
  EXPECT_EQ(ReadFile(dir_.path() / kFile2), "defgXXhi");

  // Bytes 9..19 were never logged (logging was off): their place is the next logged byte's.
  writer.Add(Chunk::Of("jk"), 20);
  ASSERT_TRUE(WaitUntil([&] { return positions_.WrittenEnd() == 22; }));
  EXPECT_EQ(positions_.Locate(15), Written(kFile2, 8));
  EXPECT_EQ(positions_.Locate(21), Written(kFile2, 9));
}

TEST_F(RawLogPositionsTest, BeforeAnyWriteTheNextPlaceIsTheEndOfTheDaysFile) {
  positions_.SetFolder(Folder());
  EXPECT_EQ(positions_.Locate(0), Written(kFile1, 0)) << "no file yet";
  WriteFile(dir_.path() / kFile1, "from the last run\n");
  EXPECT_EQ(positions_.Locate(5), Written(kFile1, 18));
  // A chunk before offset 5 waits to be written: its place is not known yet.
  positions_.NoteAdded(2);
  EXPECT_EQ(positions_.Locate(5), std::nullopt);
  EXPECT_EQ(positions_.Locate(2), Written(kFile1, 18)) << "everything before 2 predates this run's writes";
}

class CatchUpReaderTest : public RawLogPositionsTest {
 protected:
  void SetUp() override {
    positions_.SetFolder(Folder());
    reader_ = std::make_unique<CatchUpReader>(positions_, [this](CatchUpReader::Piece piece) {
      std::lock_guard<std::mutex> lock(lock_);
      pieces_.push_back(std::move(piece));
      arrived_.notify_all();
    });
  }

  // This run wrote `size` stream bytes from stream offset 0 at place.
  void RunWrote(std::uint64_t size, const RawLogPlace& place) {
    const MutexLock lock(positions_.WriteMutex());
    positions_.Record(0, size, place);
  }

  CatchUpReader::Piece Ask(CatchUpReader::Request request) {
    reader_->Ask(std::move(request));
    std::unique_lock<std::mutex> lock(lock_);
    EXPECT_TRUE(arrived_.wait_for(lock, 5s, [this] { return !pieces_.empty(); })) << "no piece came";
    if (pieces_.empty()) return {};
    CatchUpReader::Piece piece = std::move(pieces_.front());
    pieces_.erase(pieces_.begin());
    return piece;
  }

  // Runs a whole catch-up as the hub does: one piece at a time, each from where the last ended.
  struct Outcome {
    CatchUpReader::Piece first;
    std::string bytes;
    std::size_t pieces = 0;
    std::size_t largestPiece = 0;
    std::uint64_t lost = 0;  // told with every piece
  };
  Outcome CatchUp(CatchUpReader::StreamPoint from, std::uint64_t liveFrom,
                  std::map<std::string, std::uint64_t> knownSizes = {},
                  const std::function<void()>& afterFirst = {}) {
    Outcome outcome;
    CatchUpReader::Piece piece = Ask({7, from, liveFrom, true, std::move(knownSizes)});
    outcome.first = piece;
    for (int guard = 0; guard < 10000; ++guard) {
      outcome.lost += piece.lostBytes;
      if (piece.bytes) {
        outcome.bytes += piece.bytes->View();
        ++outcome.pieces;
        outcome.largestPiece = std::max(outcome.largestPiece, piece.bytes->Size());
      }
      if (piece.done) break;
      if (guard == 0 && afterFirst) afterFirst();
      piece = Ask({7, piece.next, liveFrom, false, {}});
    }
    return outcome;
  }

  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<CatchUpReader::Piece> pieces_;
  std::unique_ptr<CatchUpReader> reader_;
};

TEST_F(CatchUpReaderTest, ReadsAcrossDayFilesInBoundedPiecesUpToTheLiveStreamsPlace) {
  const std::string day1 = Records(700 * 1024);
  const std::string day2 = Records(300 * 1024, 5000);
  WriteFile(dir_.path() / kFile1, day1);
  WriteFile(dir_.path() / kFile2, day2);
  // This run began at 100 KB of the second day; its live stream for the client starts 20 KB later.
  RunWrote(200 * 1024, Place(kFile2, 100 * 1024));
  const Outcome outcome = CatchUp(Place(kFile1, 1000), 20 * 1024);
  const std::string expected = day1.substr(1000) + day2.substr(0, 120 * 1024);
  EXPECT_EQ(outcome.first.totalBytes, expected.size());
  EXPECT_EQ(outcome.first.lostBytes, 0u);
  EXPECT_TRUE(outcome.bytes == expected)
      << "got " << outcome.bytes.size() << " bytes, wanted " << expected.size();
  EXPECT_LE(outcome.largestPiece, CatchUpReader::kPieceBytes);
  EXPECT_GE(outcome.pieces, 4u);

  // A cursor of this run is a stream offset: it starts at its place.
  const Outcome fromStream = CatchUp(std::uint64_t{5}, 20 * 1024);
  EXPECT_TRUE(fromStream.bytes == day2.substr(100 * 1024 + 5, 20 * 1024 - 5));
}

TEST_F(CatchUpReaderTest, AFileGoneIsMeasuredFromItsKnownSizeAndTheRestIsSent) {
  const std::string day2 = Records(4000);
  WriteFile(dir_.path() / kFile2, day2);
  RunWrote(10, Place(kFile2, 4000));
  const Outcome outcome = CatchUp(Place(kFile1, 1000), 0, {{kFile1, 5000}, {kFile2, 3000}});
  EXPECT_EQ(outcome.first.lostBytes, 4000u);
  EXPECT_TRUE(outcome.bytes == day2);
}

TEST_F(CatchUpReaderTest, ADayFileWithMoreThanOneNameIsNeverRead) {
  // Another file of the same filesystem, linked in as the first day's file.
  const std::string secret = "not a call record: another file's bytes\n";
  WriteFile(dir_.path() / "secret.txt", secret);
  fs::create_hard_link(dir_.path() / "secret.txt", dir_.path() / kFile1);
  const std::string day2 = Records(4000);
  WriteFile(dir_.path() / kFile2, day2);
  RunWrote(10, Place(kFile2, 4000));
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{5}}) {
    SCOPED_TRACE(offset);
    const Outcome outcome = CatchUp(Place(kFile1, offset), 0);
    EXPECT_EQ(outcome.bytes.find("another file"), std::string::npos);
    EXPECT_TRUE(outcome.bytes == day2) << "got " << outcome.bytes.size() << " bytes";
  }
}

TEST_F(CatchUpReaderTest, NothingToCatchUpEndsAtOnceWithoutBytes) {
  WriteFile(dir_.path() / kFile2, Records(4000));
  RunWrote(10, Place(kFile2, 4000));
  const Outcome outcome = CatchUp(Place(kFile2, 4000), 0);
  EXPECT_TRUE(outcome.first.done);
  EXPECT_EQ(outcome.first.totalBytes, 0u);
  EXPECT_TRUE(outcome.first.startsLiveBecause.empty());
  EXPECT_EQ(outcome.pieces, 0u);
}

TEST_F(CatchUpReaderTest, CursorsThatCannotBeUsedStartTheClientLiveWithTheReason) {
  WriteFile(dir_.path() / kFile1, Records(1000));
  WriteFile(dir_.path() / kFile2, Records(4000));
  RunWrote(10, Place(kFile2, 4000));
  struct Case {
    const char* what;
    RawLogPlace from;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another folder",
       {"/elsewhere/", kFile1, 10},
       "its cursor is in another raw log folder (/elsewhere/)"},
      {"past the end of an older file", Place(kFile1, 1001), "its cursor points past the end of " + kFile1},
      {"past the live stream's place", Place(kFile2, 4001), "its cursor points past the end of " + kFile2},
      {"a day after the live stream", Place("Tarvex-2026-12-17.log", 0),
       "its cursor points past the end of Tarvex-2026-12-17.log"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = CatchUp(c.from, 0);
    EXPECT_EQ(outcome.first.startsLiveBecause, c.reason) << c.what;
    EXPECT_TRUE(outcome.first.done) << c.what;
    EXPECT_EQ(outcome.pieces, 0u) << c.what;
  }
}

TEST_F(CatchUpReaderTest, AFileCutByHandWhileItIsReadEndsTheCatchUpTellingWhatIsGone) {
  const std::string day2 = Records(1024 * 1024);
  WriteFile(dir_.path() / kFile2, day2);
  RunWrote(10, Place(kFile2, day2.size()));
  const Outcome outcome =
      CatchUp(Place(kFile2, 0), 0, {}, [&] { fs::resize_file(dir_.path() / kFile2, 1000); });
  EXPECT_TRUE(outcome.bytes == day2.substr(0, CatchUpReader::kPieceBytes)) << outcome.bytes.size();
  EXPECT_EQ(outcome.first.lostBytes, 0u);
  EXPECT_EQ(outcome.lost, day2.size() - CatchUpReader::kPieceBytes);
}

// The file of a cursor is replaced by another file while the catch-up reads it (a new
// file renamed over it): what the old one held past the piece sent is told with its
// size, and the new file's bytes follow.
TEST_F(CatchUpReaderTest, AFileReplacedWhileItIsReadIsToldAndTheNewOneFollows) {
  const std::string day2 = Records(1024 * 1024);
  const std::string replacement = Records(3000, 900);
  WriteFile(dir_.path() / kFile2, day2);
  RunWrote(10, Place(kFile2, day2.size()));
  const Outcome outcome = CatchUp(Place(kFile2, 0), 0, {}, [&] {
    WriteFile(dir_.path() / "new", replacement);
    fs::rename(dir_.path() / "new", dir_.path() / kFile2);
  });
  EXPECT_EQ(outcome.lost, day2.size() - CatchUpReader::kPieceBytes);
  EXPECT_TRUE(outcome.bytes == day2.substr(0, CatchUpReader::kPieceBytes) + replacement)
      << outcome.bytes.size();
}

// A cursor of an earlier run names its file's identity: a file replaced since (today's
// file deleted and made again) is told from the kept size, not read from the old offset.
TEST_F(CatchUpReaderTest, ACursorInAFileReplacedSinceIsToldFromItsKnownSize) {
  WriteFile(dir_.path() / kFile2, Records(8000));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / kFile2).c_str(), &st), 0);
  RawLogPlace cursor = Place(kFile2, 5000);
  cursor.identity = FileIdentity{st.st_dev, st.st_ino};
  const std::string replacement = Records(9000, 300);
  WriteFile(dir_.path() / "new", replacement);
  fs::rename(dir_.path() / "new", dir_.path() / kFile2);
  RunWrote(10, Place(kFile2, replacement.size()));
  const Outcome outcome = CatchUp(cursor, 0, {{kFile2, 8000}});
  EXPECT_EQ(outcome.lost, 3000u);
  EXPECT_TRUE(outcome.bytes == replacement) << outcome.bytes.size();
}

// Today's file is deleted, or cut to nothing, while a listed client is away, and the
// writer goes on into a new one: the client's cursor (a stream offset of this run, or
// the place the keeper saved) is told the bytes after it that are gone, and gets the new
// file's bytes; nothing else is missing.
TEST_F(CatchUpReaderTest, TodaysFileDeletedOrCutWhileAClientIsAwayIsToldWithItsSize) {
  const fs::path file = dir_.path() / kFile1;
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"deleted", [&] { fs::remove(file); }},
      {"cut to nothing", [&] { fs::resize_file(file, 0); }},
  };
  for (const auto& [what, change] : changes) {
    for (const bool asPlace : {false, true}) {
      SCOPED_TRACE(std::string(what) + (asPlace ? ", a saved place" : ", a stream offset"));
      fs::remove(file);
      RawLogPositions positions(clock_);
      RawLogWriter writer(main_, clock_, &positions);
      writer.SetFolder(dir_.str());
      CatchUpReader reader(positions, [this](CatchUpReader::Piece piece) {
        std::lock_guard<std::mutex> lock(lock_);
        pieces_.push_back(std::move(piece));
        arrived_.notify_all();
      });
      const std::string before = Records(100000);
      const std::string after = Records(50000, 4000);
      writer.Add(Chunk::Of(before), 0);
      ASSERT_TRUE(WaitUntil([&] { return positions.WrittenEnd() == before.size(); }));
      const CatchUpReader::StreamPoint cursor = asPlace ? CatchUpReader::StreamPoint{*positions.Locate(40000)}
                                                        : CatchUpReader::StreamPoint{std::uint64_t{40000}};
      change();
      writer.Add(Chunk::Of(after), before.size());
      ASSERT_TRUE(WaitUntil([&] { return positions.WrittenEnd() == before.size() + after.size(); }));
      ASSERT_EQ(ReadFile(file), after);

      reader.Ask({7, cursor, before.size() + after.size(), true, {}});
      std::string got;
      std::uint64_t lost = 0;
      for (int guard = 0; guard < 100; ++guard) {
        std::unique_lock<std::mutex> lock(lock_);
        ASSERT_TRUE(arrived_.wait_for(lock, 5s, [this] { return !pieces_.empty(); }));
        CatchUpReader::Piece piece = std::move(pieces_.front());
        pieces_.erase(pieces_.begin());
        lock.unlock();
        lost += piece.lostBytes;
        EXPECT_TRUE(piece.startsLiveBecause.empty()) << piece.startsLiveBecause;
        if (piece.bytes) got += piece.bytes->View();
        if (piece.done) break;
        reader.Ask({7, piece.next, before.size() + after.size(), false, {}});
      }
      EXPECT_EQ(lost, before.size() - 40000);
      EXPECT_TRUE(got == after) << got.size();
    }
  }
}

// Retention leaves the day files a catch-up reads until it is done with them.
TEST_F(CatchUpReaderTest, RetentionWaitsForTheCatchUpThatReadsTheFiles) {
  const std::string day1 = Records(600 * 1024);
  const std::string day2 = Records(1000, 77);
  WriteFile(dir_.path() / kFile1, day1);
  WriteFile(dir_.path() / kFile2, day2);
  RunWrote(10, Place(kFile2, day2.size()));
  const long today = LocalDayNumber(Day2()) + 10;
  RetentionResult during;
  const Outcome outcome = CatchUp(Place(kFile1, 0), 0, {}, [&] {
    during = DeleteOldRawLogs(Folder(), 1, today, positions_.OldestPinnedDay());
  });
  EXPECT_TRUE(during.deleted.empty());
  EXPECT_EQ(during.kept, 2u);
  EXPECT_EQ(outcome.lost, 0u);
  EXPECT_TRUE(outcome.bytes == day1 + day2) << outcome.bytes.size();
  // Done: nothing is pinned any more, and the files go.
  EXPECT_EQ(positions_.OldestPinnedDay(), std::nullopt);
  EXPECT_EQ(DeleteOldRawLogs(Folder(), 1, today, positions_.OldestPinnedDay()).deleted.size(), 2u);
}

// Bytes the writer let go while the disk was full lie between a cursor and the live
// stream: told with their size, and the records around them are never spliced: the file
// holds the two sides of the gap glued, so the record the gap cuts is sent on neither
// side, and the catch-up goes on at the first record after it (right at the gap when
// the bytes let go ended a line).
TEST_F(CatchUpReaderTest, BytesTheWriterLetGoAreToldAndTheRecordsAroundThemAreNeverSpliced) {
  const std::string stream = Records(64 * 4096 + 2000);
  struct Case {
    const char* name;
    bool chunksEndLines;  // the reads end at line ends, or anywhere
  };
  for (const Case& c : {Case{"reads that cut records", false}, Case{"reads of whole records", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RawLogPositions positions(clock_);
    positions.SetFolder(dir.str() + "/");
    RawLogWriter writer(main_, clock_, &positions);
    writer.SetFolder(dir.str());
    writer.SetBacklogLimit(16 * 1024);
    std::size_t added = 0;
    {
      test::FileSizeLimit disk(1000);
      ASSERT_TRUE(disk.ok());
      while (added < 64 * 4096) {
        std::size_t size = 4096;
        if (c.chunksEndLines) size = stream.find('\n', added + 4096) + 1 - added;
        writer.Add(Chunk::Of(stream.substr(added, size)), added);
        added += size;
      }
      ASSERT_TRUE(WaitUntil([&] { return positions.WriterFailing(); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return !positions.WriterFailing(); }));
    const std::size_t resumed = added;  // the tail follows the bytes let go
    writer.Add(Chunk::Of(stream.substr(resumed)), resumed);
    ASSERT_TRUE(WaitUntil([&] { return positions.WrittenEnd() == stream.size(); }));
    const std::string kept = ReadFile(dir.path() / kFile1);
    ASSERT_LT(kept.size(), stream.size());
    const std::size_t keptUpTo = kept.size() - (stream.size() - resumed);
    ASSERT_TRUE(kept == stream.substr(0, keptUpTo) + stream.substr(resumed))
        << "the file is not as the test thinks";

    reader_ = std::make_unique<CatchUpReader>(positions, [this](CatchUpReader::Piece piece) {
      std::lock_guard<std::mutex> lock(lock_);
      pieces_.push_back(std::move(piece));
      arrived_.notify_all();
    });
    const Outcome outcome = CatchUp(std::uint64_t{0}, stream.size());
    reader_.reset();
    const std::string before = stream.substr(0, stream.rfind('\n', keptUpTo - 1) + 1);
    const std::size_t after = stream[resumed - 1] == '\n' ? resumed : stream.find('\n', resumed) + 1;
    EXPECT_EQ(c.chunksEndLines, before.size() == keptUpTo && after == resumed);
    const std::string expected = before + stream.substr(after);
    EXPECT_TRUE(outcome.bytes == expected) << test::DescribeDifference(outcome.bytes, expected);
    EXPECT_EQ(outcome.lost, stream.size() - expected.size());
    EXPECT_EQ(outcome.first.totalBytes, kept.size());
  }
}

// While the raw log cannot be written, a catch-up waits: what waits to be written reaches
// the files once the disk has room, and skipping it would tell bytes as lost that the raw
// log then holds.
TEST_F(CatchUpReaderTest, ACatchUpWaitsForAWriterThatFailsAndThenMissesNothing) {
  RawLogWriter writer(main_, clock_, &positions_);
  writer.SetFolder(dir_.str());
  test::FileSizeLimit disk(1000);
  ASSERT_TRUE(disk.ok());
  const std::string stream = Records(50000);
  writer.Add(Chunk::Of(stream), 0);
  ASSERT_TRUE(WaitUntil([&] { return positions_.WriterFailing(); }));
  reader_->Ask({7, Place(kFile1, 0), stream.size(), true, {}});
  {
    std::unique_lock<std::mutex> lock(lock_);
    EXPECT_FALSE(arrived_.wait_for(lock, 300ms, [this] { return !pieces_.empty(); }))
        << "the catch-up went on without what waits to be written";
  }
  disk.Lift();
  std::unique_lock<std::mutex> lock(lock_);
  ASSERT_TRUE(arrived_.wait_for(lock, 5s, [this] { return !pieces_.empty(); }));
  const CatchUpReader::Piece& piece = pieces_.front();
  ASSERT_TRUE(piece.bytes);
  EXPECT_TRUE(piece.bytes->View() == stream);
  EXPECT_TRUE(piece.done);
  EXPECT_EQ(piece.lostBytes, 0u);
  EXPECT_EQ(piece.totalBytes, stream.size());
  EXPECT_FALSE(piece.liveAfterGap);
}

TEST_F(CatchUpReaderTest, WaitsForTheWriterWhenTheLiveStartIsNotWrittenYet) {
  WriteFile(dir_.path() / kFile2, Records(100));
  positions_.NoteAdded(0);
  reader_->Ask({7, Place(kFile2, 0), 50, true, {}});
  {
    std::unique_lock<std::mutex> lock(lock_);
    EXPECT_FALSE(arrived_.wait_for(lock, 100ms, [this] { return !pieces_.empty(); }));
  }
  std::ofstream(dir_.path() / kFile2, std::ios::app) << Records(60, 77);
  RunWrote(60, Place(kFile2, 100));
  std::unique_lock<std::mutex> lock(lock_);
  ASSERT_TRUE(arrived_.wait_for(lock, 5s, [this] { return !pieces_.empty(); }));
  EXPECT_EQ(pieces_.front().totalBytes, 150u);
}

}  // namespace
}  // namespace tarvex
