// The raw log writer against real files: daily names, byte-exact appends, failures
// reported through the main thread and retried, the final flush, partial writes.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileSizeLimit.h"
#include "TestSupport.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogWriter.h"
#include "stream/FlowGate.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FileSizeLimit;
using test::PumpUntil;
using test::ReadFile;
using test::TempDir;
using test::WaitUntil;

const std::string kFailure = "Failed to save log file: ";

// count bytes running through every byte value, starting at first.
std::string AllBytes(size_t count, int first = 0) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s.push_back(static_cast<char>((first + i) % 256));
  return s;
}

struct Report {
  ReportKind kind;
  std::string text;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
};

class RawLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWriter(dir_.str()); }

  // A writer into folder, its reports kept; positions, when given, learn where the bytes went.
  void StartWriter(const std::string& folder, RawLogPositions* positions = nullptr) {
    writer_ = std::make_unique<RawLogWriter>(main_, clock_, positions);
    writer_->SetFolder(folder);
    writer_->onReport = [this](ReportKind kind, const std::string& text) {
      reports_.push_back({kind, text, std::this_thread::get_id(), std::chrono::steady_clock::now()});
    };
  }

  // As the owner does at shutdown: stop, wait, destroy, and the main loop's next turn,
  // which serves what the thread posted just before it ended (WaitFor returns once the
  // thread has finished, and a report it posted at its last moment may still be queued).
  void StopWriter() {
    writer_->Stop();
    writer_->WaitForEnd();
    writer_.reset();
    main_.RunQueuedCalls(0);
  }

  bool FileHolds(const fs::path& path, const std::string& content, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&] { return fs::exists(path) && ReadFile(path) == content; }, timeout);
  }

  bool PumpUntilReports(size_t count) {
    return PumpUntil(
        main_, [&] { return reports_.size() >= count; }, 5s);
  }

  void Add(const std::string& bytes) { writer_->Add(Chunk::Of(bytes)); }

  MainThread main_;
  ManualClock clock_{ToLocalTime({2024, 3, 7, 14, 5, 9, 0})};
  TempDir dir_;
  std::vector<Report> reports_;
  std::unique_ptr<RawLogWriter> writer_;
};

TEST_F(RawLogWriterTest, DayFileHoldsEveryByteValueExactly) {
  const std::string first = AllBytes(256 * 3);
  const std::string second = "\r\n\0\r"s + AllBytes(300, 128);
  Add(first);
  Add(second);
  EXPECT_TRUE(FileHolds(dir_.path() / "Tarvex-2024-03-07.log", first + second));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RawLogWriterTest, FileNameFollowsTheLocalDateOfTheFlush) {
  struct Case {
    CalendarTime when;
    const char* name;
  } cases[] = {
      {{2024, 3, 7, 0, 0, 0, 0}, "Tarvex-2024-03-07.log"},
      {{2025, 12, 31, 23, 59, 59, 0}, "Tarvex-2025-12-31.log"},
      {{987, 1, 2, 12, 0, 0, 0}, "Tarvex-0987-01-02.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(c.when);
    Add(c.name);
    EXPECT_TRUE(FileHolds(dir_.path() / c.name, c.name));
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, std::size(cases));
}

TEST_F(RawLogWriterTest, AppendsToAnExistingDayFile) {
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  const std::string old = "written before a restart\r\n"s + AllBytes(256);
  test::WriteFile(file, old);
  Add("new\0bytes"s);
  EXPECT_TRUE(FileHolds(file, old + "new\0bytes"s));
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(RawLogWriterTest, NewDayFilesAreOwnerOnlyWhateverTheUmaskAndOldFilesKeepTheirMode) {
  const fs::path old = dir_.path() / "Tarvex-2024-03-08.log";
  test::WriteFile(old, "old;");
  ::chmod(old.c_str(), 0644);
  int day = 5;
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    clock_.Set(CalendarTime{2024, 3, day, 9, 0, 0, 0});
    const fs::path file = dir_.path() / ("Tarvex-2024-03-0" + std::to_string(day) + ".log");
    Add("new;");
    EXPECT_TRUE(FileHolds(file, "new;"));
    ::umask(before);
    EXPECT_EQ(ModeOf(file), 0600u);
    ++day;
  }
  clock_.Set(CalendarTime{2024, 3, 8, 9, 0, 0, 0});
  Add("more;");
  EXPECT_TRUE(FileHolds(old, "old;more;"));
  EXPECT_EQ(ModeOf(old), 0644u);
}

TEST_F(RawLogWriterTest, LinkPlantedAsTheDayFileIsNeverFollowed) {
  const fs::path target = dir_.path() / "elsewhere.txt";
  test::WriteFile(target, "precious");
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  fs::create_symlink(target, file);
  Add("call records;");
  ASSERT_TRUE(PumpUntilReports(1));
  EXPECT_EQ(reports_[0].kind, ReportKind::kError);
  EXPECT_EQ(reports_[0].text, kFailure + file.string() + ": it is a symbolic link");
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_TRUE(fs::is_symlink(file));
  // Taken away, the day's file is created and gets everything that waited.
  fs::remove(file);
  EXPECT_TRUE(FileHolds(file, "call records;"));
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST_F(RawLogWriterTest, PipePlantedAsTheDayFileIsRefusedWithoutWaiting) {
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Add("call records;");
  ASSERT_TRUE(PumpUntilReports(1));
  EXPECT_EQ(reports_[0].text, kFailure + file.string() + ": it is not a plain file");
  fs::remove(file);
  EXPECT_TRUE(FileHolds(file, "call records;"));
}

TEST_F(RawLogWriterTest, FolderThatIsALinkIsFollowedAsChosen) {
  TempDir real;
  const fs::path link = dir_.path() / "logs";
  fs::create_directory_symlink(real.path(), link);
  writer_->SetFolder(link.string());
  Add("through the link;");
  EXPECT_TRUE(FileHolds(real.path() / "Tarvex-2024-03-07.log", "through the link;"));
}

TEST_F(RawLogWriterTest, FolderGetsOneDelimiter) {
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"/var/log/tarvex", "/var/log/tarvex/"},
      {"/var/log/tarvex/", "/var/log/tarvex/"},
      {"C:\\Logs\\", "C:\\Logs\\/"},
      {"C:\\Logs", "C:\\Logs/"},
      {"/", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    writer_->SetFolder(c.given);
    EXPECT_EQ(writer_->Folder(), c.stored);
  }
}

TEST_F(RawLogWriterTest, AFolderWhoseNameEndsInABackslashGetsTheFileInside) {
  const fs::path folder = dir_.path() / "logs\\";
  fs::create_directory(folder);
  writer_->SetFolder(folder.string());
  Add("inside;");
  EXPECT_TRUE(FileHolds(folder / "Tarvex-2024-03-07.log", "inside;"));
  // Nothing beside the folder, such as a file named "logs\Tarvex-2024-03-07.log".
  size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) beside += entry.path() != folder;
  EXPECT_EQ(beside, 0u);
}

TEST_F(RawLogWriterTest, FolderWithAndWithoutDelimiterWriteTheSameFile) {
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  writer_->SetFolder(dir_.str());
  Add("first;");
  ASSERT_TRUE(FileHolds(file, "first;"));
  writer_->SetFolder(dir_.str() + "/");
  Add("second;");
  EXPECT_TRUE(FileHolds(file, "first;second;"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(RawLogWriterTest, MissingFolderIsToldOnceWithItsReasonThenItsEndAndPendingBytesAreWrittenOnceInOrder) {
  const fs::path folder = dir_.path() / "later";
  const fs::path file = folder / "Tarvex-2024-03-07.log";
  writer_->SetFolder(folder.string());
  const std::string a = AllBytes(1000);
  const std::string b = AllBytes(500, 7);
  Add(a);
  ASSERT_TRUE(PumpUntilReports(1));
  EXPECT_EQ(reports_[0].kind, ReportKind::kError);
  EXPECT_EQ(reports_[0].text, kFailure + file.string() + ": No such file or directory");
  EXPECT_EQ(reports_[0].thread, std::this_thread::get_id());
  Add(b);
  // Retried every second meanwhile, each failing for the same reason: not told again.
  EXPECT_FALSE(PumpUntil(
      main_, [&] { return reports_.size() > 1; }, 2500ms));
  EXPECT_FALSE(fs::exists(folder));  // never created by the writer

  fs::create_directory(folder);
  ASSERT_TRUE(FileHolds(file, a + b));
  ASSERT_TRUE(PumpUntilReports(2));
  EXPECT_EQ(reports_[1].kind, ReportKind::kMessage);
  EXPECT_EQ(reports_[1].text, "Raw log written again: " + file.string());
  const std::string c = "after;";
  Add(c);
  EXPECT_TRUE(FileHolds(file, a + b + c));
  StopWriter();
  EXPECT_EQ(ReadFile(file), a + b + c);
  EXPECT_EQ(reports_.size(), 2u) << "nothing was missed, so nothing more is told";
}

TEST_F(RawLogWriterTest, BytesAddedBeforeMidnightGoToTheDayOfTheFlush) {
  const fs::path folder = dir_.path() / "later";
  writer_->SetFolder(folder.string());
  clock_.Set({2024, 3, 7, 23, 59, 59, 700});
  Add("late;");
  ASSERT_TRUE(PumpUntilReports(1));
  EXPECT_EQ(reports_[0].text,
            kFailure + (folder / "Tarvex-2024-03-07.log").string() + ": No such file or directory");

  clock_.Set({2024, 3, 8, 0, 0, 0, 600});
  Add("early;");
  fs::create_directory(folder);
  EXPECT_TRUE(FileHolds(folder / "Tarvex-2024-03-08.log", "late;early;"));
  EXPECT_FALSE(fs::exists(folder / "Tarvex-2024-03-07.log"));
}

TEST_F(RawLogWriterTest, FolderChangedWhileBytesArePendingGetsThem) {
  const fs::path missing = dir_.path() / "missing";
  const fs::path other = dir_.path() / "other";
  fs::create_directory(other);
  writer_->SetFolder(missing.string());
  Add("pending;");
  ASSERT_TRUE(PumpUntilReports(1));
  writer_->SetFolder(other.string());
  EXPECT_TRUE(FileHolds(other / "Tarvex-2024-03-07.log", "pending;"));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RawLogWriterTest, DestructionWritesWhatIsPending) {
  const std::string data = AllBytes(4096);
  Add(data);
  StopWriter();
  EXPECT_EQ(ReadFile(dir_.path() / "Tarvex-2024-03-07.log"), data);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RawLogWriterTest, DestructionWithNothingPendingCreatesNoFile) {
  StopWriter();
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(RawLogWriterTest, DestructionWithoutStopFirstStillWritesPending) {
  Add("kept;");
  writer_.reset();
  EXPECT_EQ(ReadFile(dir_.path() / "Tarvex-2024-03-07.log"), "kept;");
}

TEST_F(RawLogWriterTest, FinalFlushFailureIsReportedDirectly) {
  const fs::path folder = dir_.path() / "missing";
  writer_->SetFolder(folder.string());
  Add("lost;");
  // No pumping: the final flush's failure is reported directly by the stop. The writer
  // may also have tried once before the stop came (a slow machine, a sanitizer); that
  // attempt's posted report is served while the stop waits, and the final one, for the
  // same reason, is not told again.
  StopWriter();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, ReportKind::kError);
  EXPECT_EQ(reports_[0].text,
            kFailure + (folder / "Tarvex-2024-03-07.log").string() + ": No such file or directory");
  EXPECT_EQ(reports_[0].thread, std::this_thread::get_id());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RawLogWriterTest, BytesFromAnotherThreadArriveInOrder) {
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  std::string expected;
  std::thread producer([&] {
    // Keeps adding across at least one flush, so adds and flushes overlap.
    int i = 0;
    int extra = 0;
    while (extra < 50) {
      const std::string chunk = std::to_string(i) + ":" + AllBytes(200, i) + ";";
      ++i;
      Add(chunk);
      expected += chunk;
      if (fs::exists(file) && fs::file_size(file) > 0) ++extra;
      std::this_thread::sleep_for(1ms);  // pacing, not waiting for anything
    }
  });
  producer.join();
  EXPECT_TRUE(FileHolds(file, expected));
}

TEST_F(RawLogWriterTest, PartialWriteKeepsOnlyTheUnwrittenRest) {
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  const std::string data = AllBytes(3000);
  FileSizeLimit limit(1000);
  ASSERT_TRUE(limit.ok());
  Add(data);
  ASSERT_TRUE(PumpUntilReports(1));
  EXPECT_EQ(reports_[0].kind, ReportKind::kError);
  EXPECT_EQ(reports_[0].text, kFailure + file.string() + ": File too large");
  EXPECT_EQ(ReadFile(file), data.substr(0, 1000));

  limit.Lift();
  ASSERT_TRUE(FileHolds(file, data));
  ASSERT_TRUE(PumpUntilReports(2));
  EXPECT_EQ(reports_[1].text, "Raw log written again: " + file.string());
  Add("tail;");
  EXPECT_TRUE(FileHolds(file, data + "tail;"));
  StopWriter();
  EXPECT_EQ(ReadFile(file), data + "tail;");
}

// A disk that stays full while the stream goes on: what waits for the raw log stays
// within the backlog limit (the chunks past it are not kept, so their memory goes with
// the clients'), the failure is told once with its reason, and when writing works again
// one line tells how much the raw log missed; the bytes that waited follow, then new
// ones, and the positions know the gap.
TEST_F(RawLogWriterTest, AFullDiskKeepsTheBacklogBoundedAndTellsWhatWasMissedOnce) {
  RawLogPositions positions(clock_);
  StartWriter(dir_.str(), &positions);
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kChunk = 4096;
  writer_->SetBacklogLimit(kLimit);
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  FileSizeLimit disk(1000);
  ASSERT_TRUE(disk.ok());

  std::vector<std::weak_ptr<const Chunk>> added;
  std::string stream;
  std::size_t largestKept = 0;
  for (int i = 0; i < 256; ++i) {  // 1 MiB, sixteen times the limit
    const std::string bytes = AllBytes(kChunk, i);
    auto chunk = Chunk::Of(bytes);
    writer_->Add(chunk, stream.size());
    stream += bytes;
    added.push_back(chunk);
    chunk.reset();
    std::size_t kept = 0;
    for (const auto& weak : added)
      if (const auto alive = weak.lock()) kept += alive->Size();
    largestKept = std::max(largestKept, kept);
  }
  EXPECT_LE(largestKept, kLimit + kChunk) << "the writer kept more than its backlog limit";
  ASSERT_TRUE(PumpUntilReports(1));
  EXPECT_EQ(reports_[0].text, kFailure + file.string() + ": File too large");

  disk.Lift();
  ASSERT_TRUE(PumpUntilReports(3));
  EXPECT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[1].text, "Raw log written again: " + file.string());
  EXPECT_EQ(reports_[2].kind, ReportKind::kError);
  // About the first 64 KiB waited (beside the 1000 bytes that fit) and were written; the
  // rest was missed.
  const std::size_t waited = ReadFile(file).size();
  EXPECT_GE(waited, kLimit - kChunk);
  EXPECT_LE(waited, kLimit + 1000);
  EXPECT_EQ(reports_[2].text, "Raw log missed " + std::to_string((stream.size() - waited + 1023) / 1024) +
                                  " KB while it could not be written");
  EXPECT_EQ(ReadFile(file), stream.substr(0, waited));

  writer_->Add(Chunk::Of("after;"), stream.size());
  EXPECT_TRUE(FileHolds(file, stream.substr(0, waited) + "after;"));
  EXPECT_EQ(positions.MissingBetween(0, stream.size() + 6), stream.size() - waited);
  EXPECT_EQ(positions.Locate(stream.size()),
            (RawLogPlace{dir_.str() + "/", file.filename().string(), waited, positions.Locate(0)->identity}));
  StopWriter();
  EXPECT_EQ(reports_.size(), 3u);
}

// Reads of a byte or a few while the disk is full: what waits is joined, so the backlog
// limit (which counts memory) holds about its size in bytes and the chunks themselves are
// let go; the bytes that waited are written whole once the disk has room.
TEST_F(RawLogWriterTest, TinyChunksWhileTheDiskIsFullHoldAboutTheirBytes) {
  RawLogPositions positions(clock_);
  StartWriter(dir_.str(), &positions);
  constexpr std::size_t kLimit = 256 * 1024;
  writer_->SetBacklogLimit(kLimit);
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  FileSizeLimit disk(1000);
  ASSERT_TRUE(disk.ok());
  std::vector<std::weak_ptr<const Chunk>> added;
  std::string stream;
  for (std::size_t i = 0; stream.size() < 2 * kLimit; ++i) {
    const std::string bytes = AllBytes(1 + i % 14, static_cast<int>(i));
    auto chunk = Chunk::Of(bytes);
    writer_->Add(chunk, stream.size());
    stream += bytes;
    added.push_back(chunk);
  }
  const auto alive =
      std::count_if(added.begin(), added.end(), [](const auto& weak) { return !weak.expired(); });
  EXPECT_LE(alive, 16) << "the writer keeps the tiny chunks one by one";
  ASSERT_TRUE(PumpUntilReports(1));
  disk.Lift();
  ASSERT_TRUE(PumpUntilReports(3));
  const std::size_t waited = ReadFile(file).size();
  // Less only by the block still growing (each doubles up to 64 KiB).
  EXPECT_GE(waited, kLimit * 3 / 4) << "far fewer bytes than the limit's memory holds";
  EXPECT_LE(waited, kLimit + 1000);
  EXPECT_EQ(ReadFile(file), stream.substr(0, waited));
  EXPECT_EQ(reports_[2].text, "Raw log missed " + std::to_string((stream.size() - waited + 1023) / 1024) +
                                  " KB while it could not be written");
  StopWriter();
}

// Memory that ran out elsewhere while much waits for the disk: the queue stops growing as
// past its limit, and the line says the bytes were missed for memory.
TEST_F(RawLogWriterTest, MemoryThatRunsOutStopsTheQueueAndTheLineSaysWhy) {
  RawLogPositions positions(clock_);
  StartWriter(dir_.str(), &positions);
  const fs::path file = dir_.path() / "Tarvex-2024-03-07.log";
  FileSizeLimit disk(1000);
  ASSERT_TRUE(disk.ok());
  std::string stream;
  const auto add = [&](std::size_t bytes) {
    for (std::size_t end = stream.size() + bytes; stream.size() < end;) {
      const std::string chunk = AllBytes(16 * 1024, static_cast<int>(stream.size() / 16384));
      writer_->Add(Chunk::Of(chunk), stream.size());
      stream += chunk;
    }
  };
  add(512 * 1024);
  EXPECT_FALSE(writer_->RelieveMemory()) << "half a megabyte waits: too little to matter";
  add(1024 * 1024);
  EXPECT_TRUE(writer_->RelieveMemory());
  const std::size_t kept = stream.size();
  add(256 * 1024);
  ASSERT_TRUE(PumpUntilReports(1));
  disk.Lift();
  ASSERT_TRUE(PumpUntilReports(3));
  EXPECT_EQ(ReadFile(file), stream.substr(0, kept));
  EXPECT_EQ(reports_[2].kind, ReportKind::kError);
  EXPECT_EQ(reports_[2].text, "Raw log missed 256 KB: out of memory");
  StopWriter();
}

// The writer as the flow gate sees it: the test holds the positions' lock, which the
// writer takes for each write, so the writer is a disk that has not stored anything yet.
class RawLogWriterGateTest : public RawLogWriterTest {
 protected:
  static constexpr std::size_t kLimit = std::size_t{1} << 20;
  static constexpr std::size_t kChunk = 16 * 1024;

  void SetUp() override {
    StartWriter(dir_.str(), &positions_);
    writer_->SetBacklogLimit(kLimit);
    writer_->SetFlowGate(&gate_);
  }
  void TearDown() override {
    if (writer_) StopWriter();
  }
  // Adds chunks of the stream until `bytes` more were added.
  void AddStream(std::size_t bytes) {
    for (std::size_t end = stream_.size() + bytes; stream_.size() < end;) {
      const std::string chunk = AllBytes(kChunk, static_cast<int>(stream_.size() / kChunk));
      writer_->Add(Chunk::Of(chunk), stream_.size());
      stream_ += chunk;
    }
  }

  RawLogPositions positions_{clock_};
  FlowGate gate_;
  std::string stream_;
  const fs::path file_ = dir_.path() / "Tarvex-2024-03-07.log";
};

TEST_F(RawLogWriterGateTest, ADiskBehindTheStreamHoldsTheReaderUntilItCaughtUp) {
  const std::size_t mark = RawLogWriter::HoldMark(kLimit);
  {
    const MutexLock stalled(positions_.WriteMutex());
    AddStream(mark - kChunk);
    EXPECT_FALSE(gate_.IsHeld()) << "held below the mark";
    AddStream(2 * kChunk);
    EXPECT_TRUE(gate_.IsHeldBy(FlowGate::Holder::kRawLog)) << "not held past the mark";
  }
  EXPECT_TRUE(WaitUntil([&] { return !gate_.IsHeld(); }))
      << "the gate stayed held after the writer caught up";
  EXPECT_TRUE(FileHolds(file_, stream_));
  StopWriter();
  EXPECT_TRUE(reports_.empty()) << reports_.front().text;
}

TEST_F(RawLogWriterGateTest, AWriterThatStoresNothingLetsTheReaderGoThenTellsTheDiskDidNotKeepUp) {
  std::size_t waited = 0;
  {
    const MutexLock stalled(positions_.WriteMutex());
    // Read before the hold is taken: a loaded machine may pause this thread between the hold
    // and any later reading of the clock.
    const auto beforeHold = std::chrono::steady_clock::now();
    AddStream(RawLogWriter::HoldMark(kLimit) + kChunk);
    ASSERT_TRUE(gate_.IsHeld());
    ASSERT_TRUE(WaitUntil([&] { return !gate_.IsHeld(); }, 10s))
        << "a writer that stores nothing held the reader";
    EXPECT_GE(std::chrono::steady_clock::now() - beforeHold, RawLogWriter::kNoProgressPatience);
    // The stream goes on past the backlog limit: what does not fit is let go.
    AddStream(2 * kLimit);
    waited = kLimit;
  }
  ASSERT_TRUE(PumpUntilReports(1));
  const std::string kept = ReadFile(file_);
  EXPECT_GE(kept.size(), waited - kChunk);
  EXPECT_LE(kept.size(), waited);
  EXPECT_EQ(kept, stream_.substr(0, kept.size()));
  EXPECT_EQ(reports_[0].kind, ReportKind::kError);
  EXPECT_EQ(reports_[0].text, "Raw log missed " +
                                  std::to_string((stream_.size() - kept.size() + 1023) / 1024) +
                                  " KB while the disk did not keep up");
  StopWriter();
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(RawLogWriterGateTest, AFailingWriteNeverHoldsTheReader) {
  FileSizeLimit disk(1000);
  ASSERT_TRUE(disk.ok());
  AddStream(kChunk);
  ASSERT_TRUE(PumpUntilReports(1));
  EXPECT_EQ(reports_[0].text, kFailure + file_.string() + ": File too large");
  AddStream(2 * kLimit);
  EXPECT_FALSE(gate_.IsHeld()) << "a writer that cannot write held the reader";
  disk.Lift();
  ASSERT_TRUE(PumpUntilReports(3));
  EXPECT_EQ(reports_[2].text.substr(reports_[2].text.find(" KB")), " KB while it could not be written");
}

}  // namespace
}  // namespace tarvex
