// Catching up listed clients, in one process with the real parts: the client hub, the
// raw log writer on real files, the cursor keeper and its file, and clients on
// loopback connecting from 127.0.0.2 (listed) and 127.0.0.1 (not listed).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "CatchUpHub.h"
#include "FileMode.h"
#include "FileSizeLimit.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "clients/CatchUpList.h"
#include "clients/ClientHub.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "rawlog/CursorFile.h"
#include "rawlog/CursorKeeper.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogWriter.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PumpUntil;
using test::Records;
using test::TestClient;

const std::string kListed = "127.0.0.2";

// Where got sits in want: got must be want's bytes from some offset on, up to its end.
// Returns that offset, or says where they part.
::testing::AssertionResult IsTailOf(const std::string& got, const std::string& want, std::size_t& start) {
  if (got.size() > want.size())
    return ::testing::AssertionFailure() << got.size() << " bytes, more than sent";
  start = want.size() - got.size();
  if (want.compare(start, got.size(), got) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the " << got.size() << " bytes are not the stream's last ones";
}

// A client connection from a given loopback address; throws when it cannot connect.
TestClient From(const std::string& from, int port, int receiveBuffer = 0) {
  TestClient client = TestClient::ConnectFrom(from, port, receiveBuffer);
  if (!client.Valid()) throw std::runtime_error("cannot connect from " + from);
  return client;
}

class CatchUpTest : public test::CatchUpHubTest {
 protected:
  void SetUp() override {
    CatchUpHubTest::SetUp();
    StartHub();
  }
  // Every hub of these tests lists kListed.
  void StartHub() { CatchUpHubTest::StartHub(kListed); }
  // The identity (device and inode) of the day file the raw log writes.
  FileIdentity DayFileIdentity() const {
    struct stat day {};
    if (::stat((writer_->Folder() + "Tarvex-2026-12-16.log").c_str(), &day) != 0) return {};
    return FileIdentity{day.st_dev, day.st_ino};
  }
  // A client gets what arrives after the hub accepted it, so records are fed only once its
  // "New client" line came.
  std::unique_ptr<TestClient> Connect(const std::string& from, int receiveBuffer = 0) {
    const std::string line = "New client: " + from;
    const std::size_t before = CountLines(line);
    auto client = std::make_unique<TestClient>(From(from, port_, receiveBuffer));
    if (!PumpUntil(
            main_, [&] { return CountLines(line) > before; }, 10s))
      throw std::runtime_error("the hub never accepted a client from " + from);
    return client;
  }
};

TEST_F(CatchUpTest, AListedClientGetsWhatItMissedThenTheLiveStreamWhileOthersGetOnlyTheLiveStream) {
  const auto unlisted = Connect("127.0.0.1");
  auto listed = std::make_unique<TestClient>(From(kListed, port_));
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 starts live: no cursor kept for it"));
  FeedRecords(100);
  ASSERT_TRUE(listed->ReadAtLeast(stream_.size()));
  const std::string before = listed->Received();
  listed->Close();
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected"));

  FeedRecords(5000);
  const std::size_t missed = stream_.size() - before.size();
  // Once the unlisted client holds all of it, the hub has delivered every chunk, so none is
  // still on its way to count as live for the client that comes back.
  ASSERT_TRUE(unlisted->ReadAtLeast(stream_.size()));
  TestClient back = From(kListed, port_);
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 catching up: " + std::to_string((missed + 1023) / 1024) + " KB"));
  FeedRecords(300);  // live while it catches up
  ASSERT_TRUE(back.ReadAtLeast(stream_.size() - before.size()));
  EXPECT_TRUE(SaidLine("Client 127.0.0.2 caught up"));
  FeedRecords(50);  // live after it caught up
  ASSERT_TRUE(back.ReadAtLeast(stream_.size() - before.size()));
  ASSERT_TRUE(unlisted->ReadAtLeast(stream_.size()));
  back.ReadAtLeast(stream_.size(), 200ms);  // a byte twice would show as more

  EXPECT_TRUE(before + back.Received() == stream_) << "no gap and no byte twice";
  EXPECT_TRUE(unlisted->Received() == stream_);
  EXPECT_EQ(CountLines("Client 127.0.0.1 catching up"), 0u);
}

// The raw log's disk fails while a listed client is away, so long that the writer lets
// bytes go, and the client comes back meanwhile, its live stream starting among the bytes
// let go. Once the disk has room it gets what the raw log holds, then the live stream,
// and every line it gets is one whole record of the stream, in order: the gap never
// splices two records, neither in the raw log's part nor where the live stream begins.
TEST_F(CatchUpTest, BytesTheRawLogLetGoNeverSpliceRecordsForAListedClient) {
  writer_->SetBacklogLimit(16 * 1024);
  // Reads that cut records anywhere, as a PBX's reads do (also where the client comes back).
  std::string unread;
  const auto feedCut = [&](int count) {
    unread += Records(count, next_);
    next_ += count;
    for (; unread.size() >= 1000; unread.erase(0, 1000)) Feed(unread.substr(0, 1000));
  };
  auto listed = std::make_unique<TestClient>(From(kListed, port_));
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 starts live: no cursor kept for it"));
  FeedRecords(100);
  ASSERT_TRUE(listed->ReadAtLeast(stream_.size()));
  listed->Close();
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected"));
  const std::size_t left = stream_.size();

  std::unique_ptr<TestClient> back;
  {
    test::FileSizeLimit disk(left + 500);
    ASSERT_TRUE(disk.ok());
    feedCut(3000);
    ASSERT_TRUE(test::WaitUntil([&] { return positions_.WriterFailing(); }));
    back = Connect(kListed);
    feedCut(200);  // live while it waits for the raw log
  }
  ASSERT_TRUE(test::WaitUntil([&] { return !positions_.WriterFailing(); }));
  feedCut(200);
  Feed(unread);
  const std::string last = stream_.substr(stream_.rfind('\n', stream_.size() - 2) + 1);
  ASSERT_TRUE(back->ReadUntilEndsWith(last)) << back->Received().size() << " bytes";
  back->ReadAtLeast(back->Received().size() + 1, 200ms);  // a byte twice would show as more

  const std::string& got = back->Received();
  ASSERT_TRUE(!got.empty() && got.back() == '\n');
  std::size_t lines = 0;
  std::size_t lastAt = left - 1;
  for (std::size_t from = 0; from < got.size(); ++lines) {
    const std::size_t end = got.find('\n', from) + 1;
    const std::string line = got.substr(from, end - from);
    // A whole record of the stream, after the one before it.
    const std::size_t at = stream_.find(line, lastAt);
    ASSERT_NE(at, std::string::npos) << "line " << lines << " is no record of the stream: " << line;
    ASSERT_EQ(stream_[at - 1], '\n') << "line " << lines << " is a record's tail: " << line;
    lastAt = at + line.size() - 1;
    from = end;
  }
  EXPECT_GT(lines, 200u) << "the client got too little to show anything";
  EXPECT_TRUE(SaidLineStarting("Client 127.0.0.2: ")) << "the bytes let go were not told";
  EXPECT_EQ(CountLines("Client 127.0.0.2: "), 1u);
}

TEST_F(CatchUpTest, AListedClientsEndIsItsDepartureAtOnceHalfCloseOrNot) {
  // A listed client that ends its sending side has left, even while no bytes flow: its
  // cursor is saved then, exactly as far as it read, and its next connection goes on
  // from there without a gap and without a byte twice.
  struct End {
    const char* what;
    void (TestClient::*end)();
  };
  const End ends[] = {{"closed", &TestClient::Close}, {"half-closed", &TestClient::HalfClose}};
  std::size_t have = 0;  // how much of the stream the listed client has
  std::size_t departed = 0;
  for (const End& c : ends) {
    SCOPED_TRACE(c.what);
    const auto listed = Connect(kListed);
    FeedRecords(300);  // after what it missed, if any
    ASSERT_TRUE(listed->ReadAtLeast(stream_.size() - have));
    listed->ReadAtLeast(stream_.size() - have + 1, 200ms);  // a byte twice would show as more
    EXPECT_TRUE(listed->Received() == stream_.substr(have)) << listed->Received().size() << " bytes";
    have = stream_.size();
    ((*listed).*c.end)();
    ASSERT_TRUE(PumpUntil(
        main_, [&] { return CountLines("Client 127.0.0.2 disconnected") == departed + 1; }, 10s));
    ++departed;
    if (c.end == &TestClient::HalfClose) {
      EXPECT_TRUE(listed->WaitClosed(10s)) << "the hub ends the connection";
    }
    EXPECT_TRUE(test::WaitUntil([&] {
      const auto kept = keeper_->CursorOf(kListed);
      return kept && kept->exact && kept->point == CatchUpReader::StreamPoint{std::uint64_t{have}};
    })) << "its cursor is exact, after the bytes it read";
    FeedRecords(700);  // missed while away
  }
  const auto back = Connect(kListed);
  ASSERT_TRUE(back->ReadAtLeast(stream_.size() - have));
  back->ReadAtLeast(stream_.size() - have + 1, 200ms);
  EXPECT_TRUE(back->Received() == stream_.substr(have)) << back->Received().size() << " bytes";
}

TEST_F(CatchUpTest, AListedClientThatHalfClosesGetsWhatItsSocketHeldThenNothingBeyondItsCursor) {
  // A listed client that stopped reading ends its sending side with much sent and not
  // yet acknowledged. It has left at once, and nothing more is queued for it; what its
  // socket holds is still delivered. Read on, the connection ends in order once all of it
  // was acknowledged; left unread, it is reset once its system acknowledges nothing more
  // for a while. A connection that comes back meanwhile waits for that end. Either way
  // the next catch-up starts right after what the old connection delivered.
  struct Case {
    const char* what;
    bool comesBackFirst;  // the next connection is made before the old one is read on
    bool readsOn;         // the old connection is read on to its end
  };
  const Case cases[] = {
      {"reads on to the end", false, true},
      {"reads nothing more", false, false},
      {"comes back, then reads the old connection on", true, true},
      {"comes back, the old connection left unread", true, false},
  };
  std::size_t have = 0;  // how much of the stream the listed client has
  std::size_t departed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listed = Connect(kListed, 4096);
    FeedRecords(20000);  // far more than the sockets hold
    ASSERT_TRUE(listed->ReadAtLeast(1000));
    listed->HalfClose();
    ASSERT_TRUE(PumpUntil(
        main_, [&] { return CountLines("Client 127.0.0.2 disconnected") == departed + 1; }, 10s));
    ++departed;
    std::unique_ptr<TestClient> back;
    if (c.comesBackFirst) back = Connect(kListed);
    if (!c.readsOn) {
      // Its system acknowledges nothing more, so after a while the hub resets the
      // connection; the bytes its system holds stay for it to read.
      const auto resetSeen = [&] {
        pollfd p{listed->fd(), 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
      };
      ASSERT_TRUE(PumpUntil(main_, resetSeen, 10s)) << "the hub never ended the connection";
    }
    ASSERT_TRUE(listed->ReadToEnd()) << "the hub ends the connection";
    EXPECT_EQ(listed->WasReset(), !c.readsOn);
    EXPECT_TRUE(listed->Received() == stream_.substr(have, listed->Received().size()))
        << listed->Received().size() << " bytes, not the stream's from byte " << have;
    have += listed->Received().size();
    if (!back) back = Connect(kListed);
    FeedRecords(100);
    ASSERT_TRUE(back->ReadAtLeast(stream_.size() - have, 30s)) << back->Received().size() << " bytes";
    back->ReadAtLeast(stream_.size() - have + 1, 200ms);  // a byte twice would show as more
    EXPECT_TRUE(back->Received() == stream_.substr(have))
        << back->Received().size() << " bytes where " << stream_.size() - have << " were due";
    EXPECT_EQ(CountLines("Client 127.0.0.2 is connected already"), 0u);
    have = stream_.size();
    back->Close();
    ASSERT_TRUE(PumpUntil(
        main_, [&] { return CountLines("Client 127.0.0.2 disconnected") == departed + 1; }, 10s));
    ++departed;
  }
}

TEST_F(CatchUpTest, TheCursorIsSavedOwnerOnlyWhileConnectedAndAtDeparture) {
  TestClient listed = From(kListed, port_);
  ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 starts live"));
  FeedRecords(200);
  ASSERT_TRUE(listed.ReadAtLeast(stream_.size()));
  // The raw log is written a moment after the clients have the bytes.
  struct stat day {};
  const std::string dayFile = writer_->Folder() + "Tarvex-2026-12-16.log";
  ASSERT_TRUE(test::WaitUntil([&] {
    return ::stat(dayFile.c_str(), &day) == 0 && static_cast<std::size_t>(day.st_size) == stream_.size();
  }));
  // Saved while it stays connected, within about a second, with the identity of the file
  // it is in; not exact, as its program may not have read what its system acknowledged.
  const auto expected = CursorFileContents::Cursor{"Tarvex-2026-12-16.log", stream_.size(), false,
                                                   FileIdentity{day.st_dev, day.st_ino}};
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const CursorFileReading reading = ReadCursorFile(CursorPath());
        return reading.contents && reading.contents->cursors.count(kListed) &&
               reading.contents->cursors.at(kListed) == expected;
      },
      3s));
  EXPECT_EQ(test::ModeOf(CursorPath()), 0600u);
  const CursorFileReading reading = ReadCursorFile(CursorPath());
  EXPECT_EQ(reading.contents->folder, writer_->Folder());
  EXPECT_EQ(reading.contents->fileSizes.at("Tarvex-2026-12-16.log"), stream_.size());
}

TEST_F(CatchUpTest, AClientKilledWithBytesInFlightGetsThemAgain) {
  {
    TestClient first = From(kListed, port_);
    ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 starts live"));
    FeedRecords(50);
    ASSERT_TRUE(first.ReadAtLeast(stream_.size()));
  }
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected"));
  // A client with a small receive buffer that stops reading while much is sent.
  constexpr int kSmallBuffer = 4096;
  auto stuck = Connect(kListed, kSmallBuffer);
  int receiveBuffer = 0;
  socklen_t length = sizeof receiveBuffer;
  ::getsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length);
  const std::size_t read = stream_.size();
  FeedRecords(20000);
  // The hub has seen the client's system acknowledge bytes past what it read (its own
  // buffer's worth), and saved that; then the client dies with the rest in flight.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const CursorFileReading reading = ReadCursorFile(CursorPath());
        return reading.contents && reading.contents->cursors.count(kListed) &&
               reading.contents->cursors.at(kListed).offset > read;
      },
      10s));
  stuck->Reset();
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected"));
  lines_.clear();

  const auto again = Connect(kListed);
  FeedRecords(10);
  ASSERT_TRUE(PumpUntil(
      main_, [&] { return again->ReadUntilEndsWith(Records(10, next_ - 10), 50ms); }, 30s));
  std::size_t start = 0;
  ASSERT_TRUE(IsTailOf(again->Received(), stream_, start));
  EXPECT_LE(start, read + static_cast<std::size_t>(receiveBuffer))
      << "what was sent but not acknowledged comes again";
  EXPECT_GE(start, read) << "what it read was acknowledged, and the reset does not make the hub forget that";
}

TEST_F(CatchUpTest, ASecondConnectionFromAListedAddressGetsTheLiveStreamOnly) {
  {
    TestClient first = From(kListed, port_);
    ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 starts live"));
    FeedRecords(10);
    ASSERT_TRUE(first.ReadAtLeast(stream_.size()));
  }
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected"));
  FeedRecords(1000);
  const std::size_t missedFrom = Records(10, 0).size();
  TestClient first = From(kListed, port_);
  ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 catching up"));
  TestClient second = From(kListed, port_);
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 is connected already: this connection gets the live stream only"));
  const std::size_t liveFrom = stream_.size();
  FeedRecords(100);
  ASSERT_TRUE(second.ReadAtLeast(stream_.size() - liveFrom));
  ASSERT_TRUE(first.ReadAtLeast(stream_.size() - missedFrom));
  EXPECT_TRUE(second.Received() == stream_.substr(liveFrom));
  EXPECT_TRUE(first.Received() == stream_.substr(missedFrom));
}

TEST_F(CatchUpTest, AListedClientThatComesAndGoesEvery100msDuringACatchUpEndsWithAWholeStream) {
  {
    TestClient first = From(kListed, port_);
    ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 starts live"));
  }
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected"));
  FeedRecords(150000);  // several megabytes
  for (int i = 0; i < 15; ++i) {
    TestClient flapping = From(kListed, port_);
    flapping.ReadAtLeast(64 * 1024 * (i % 3), 100ms);
    if (i % 2) flapping.Reset();
  }
  const auto last = Connect(kListed);
  FeedRecords(100);
  const auto caughtUp = [&] {
    last->ReadAtLeast(last->Received().size() + 1, 10ms);
    return CountLines("Client 127.0.0.2 caught up") > 0;
  };
  ASSERT_TRUE(PumpUntil(main_, caughtUp, 30s)) << ::testing::PrintToString(lines_);
  // It has everything up to the end, with nothing out of place.
  const std::size_t sizeBefore = last->Received().size();
  const auto unlisted = Connect("127.0.0.1");
  FeedRecords(10);
  ASSERT_TRUE(unlisted->ReadAtLeast(Records(10, next_ - 10).size()));
  ASSERT_TRUE(last->ReadUntilEndsWith(Records(10, next_ - 10)));
  EXPECT_GE(last->Received().size(), sizeBefore);
  std::size_t start = 0;
  EXPECT_TRUE(IsTailOf(last->Received(), stream_, start));
}

// A listed client reset in the middle of its catch-up (its program died with bytes
// unread) comes back at the first byte of the record that holds its cursor, and from
// there on has the stream whole; one that leaves in order comes back byte-exact.
TEST_F(CatchUpTest, AClientResetMidCatchUpComesBackAtARecordsFirstByte) {
  {
    TestClient first = From(kListed, port_);
    ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 starts live"));
  }
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected", 10s));
  FeedRecords(40000);
  {
    TestClient resetting = From(kListed, port_, 4096);
    ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 catching up"));
    // An odd count, so the bytes its system acknowledged end inside a record.
    ASSERT_TRUE(resetting.ReadAtLeast(100001));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          const CursorFileReading reading = ReadCursorFile(CursorPath());
          return reading.contents && reading.contents->cursors.count(kListed) &&
                 reading.contents->cursors.at(kListed).offset > 100001;
        },
        10s));
    resetting.Reset();
  }
  ASSERT_TRUE(PumpUntil(
      main_, [&] { return CountLines("Client 127.0.0.2 disconnected") == 2; }, 10s));
  // Its last cursor (told before its departure was reported) is not exact; the file says so
  // within the pace.
  const std::optional<CursorKeeper::Kept> kept = keeper_->CursorOf(kListed);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->exact);
  ASSERT_TRUE(std::holds_alternative<RawLogPlace>(kept->point));
  const std::uint64_t cursor = std::get<RawLogPlace>(kept->point).offset;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const CursorFileReading reading = ReadCursorFile(CursorPath());
        return reading.contents && reading.contents->cursors.count(kListed) &&
               reading.contents->cursors.at(kListed) ==
                   CursorFileContents::Cursor{"Tarvex-2026-12-16.log", cursor, false, DayFileIdentity()};
      },
      2s));

  TestClient back = From(kListed, port_);
  ASSERT_TRUE(PumpUntil(
      main_, [&] { return CountLines("Client 127.0.0.2 catching up") == 2; }, 10s));
  FeedRecords(10);
  ASSERT_TRUE(back.ReadUntilEndsWith(Records(10, next_ - 10)));
  std::size_t start = 0;
  ASSERT_TRUE(IsTailOf(back.Received(), stream_, start));
  ASSERT_GT(start, 0u);
  EXPECT_EQ(stream_[start - 1], '\n') << "it starts at byte " << start << ", inside a record";
  EXPECT_EQ(stream_.rfind('\n', cursor - 1) + 1, start)
      << "not the first byte of the record that holds the cursor (" << cursor << ")";

  // A client that leaves in order in the middle of a record comes back right after the
  // last byte it has.
  const std::string part = "12/16 10:00 ext 2001 call with ";
  const std::size_t got = back.Received().size();
  Feed(part);
  ASSERT_TRUE(back.ReadAtLeast(got + part.size()));
  back.Close();
  ASSERT_TRUE(PumpUntil(
      main_, [&] { return CountLines("Client 127.0.0.2 disconnected") == 3; }, 10s));
  const std::size_t had = stream_.size();
  Feed("its end\r\n");
  TestClient exact = From(kListed, port_);
  ASSERT_TRUE(exact.ReadAtLeast(stream_.size() - had));
  exact.ReadAtLeast(stream_.size(), 200ms);  // a byte twice would show as more
  EXPECT_EQ(exact.Received(), stream_.substr(had));
}

// Saves are paced whatever the clients do: a listed client that comes and goes as fast as
// it can makes a few saves a second, and its last departure is saved within the pace.
TEST_F(CatchUpTest, ACursorSaveIsPacedWhileAListedClientComesAndGoesInALoop) {
  const std::uint64_t savesBefore = keeper_->SavesWritten();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    TestClient visiting = From(kListed, port_);
    ASSERT_TRUE(PumpUntil(
        main_, [&] { return CountLines("New client: 127.0.0.2") == static_cast<std::size_t>(i + 1); }, 10s));
    const std::size_t from = stream_.size();
    FeedRecords(1);
    ASSERT_TRUE(visiting.ReadAtLeast(stream_.size() - from));
    visiting.Close();
    ASSERT_TRUE(PumpUntil(
        main_, [&] { return CountLines("Client 127.0.0.2 disconnected") == static_cast<std::size_t>(i + 1); },
        10s));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const auto rounds = static_cast<std::uint64_t>(took / CursorKeeper::kSaveEvery);
  EXPECT_LE(keeper_->SavesWritten() - savesBefore, rounds + 2)
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The last departure is on disk soon after, exact.
  const auto expected =
      CursorFileContents::Cursor{"Tarvex-2026-12-16.log", stream_.size(), true, DayFileIdentity()};
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const CursorFileReading reading = ReadCursorFile(CursorPath());
        return reading.contents && reading.contents->cursors.count(kListed) &&
               reading.contents->cursors.at(kListed) == expected;
      },
      2s));
}

// A save that fails is told once per reason while it fails, and once when saves work again.
TEST_F(CatchUpTest, AFailingCursorSaveIsToldOnceAndSoIsItsRecovery) {
  TestClient listed = From(kListed, port_);
  ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 starts live"));
  // A folder where the temporary file goes: the save cannot write it.
  fs::create_directory(CursorPath() + ".tmp");
  const std::string failure = "cannot be written";
  const auto failures = [&] {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(failure) != std::string::npos; });
  };
  const auto moveCursor = [&] {
    const std::size_t had = listed.Received().size();
    FeedRecords(1);
    return listed.ReadAtLeast(had + Records(1, next_ - 1).size());
  };
  ASSERT_TRUE(PumpUntil(
      main_, [&] { return moveCursor() && failures() > 0; }, 10s));
  // Several more saves fail for the same reason, and nothing more is said.
  const std::uint64_t before = keeper_->SavesWritten();
  const auto until = std::chrono::steady_clock::now() + 6 * CursorKeeper::kSaveEvery;
  PumpUntil(
      main_, [&] { return !moveCursor() || std::chrono::steady_clock::now() >= until; }, 10s);
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(keeper_->SavesWritten(), before);
  fs::remove(CursorPath() + ".tmp");
  ASSERT_TRUE(PumpUntil(
      main_, [&] { return moveCursor() && CountLines("Catch-up cursors saved again") > 0; }, 10s));
  PumpUntil(
      main_, [&] { return !moveCursor(); }, 4 * CursorKeeper::kSaveEvery);
  EXPECT_EQ(CountLines("Catch-up cursors saved again"), 1u);
  EXPECT_EQ(failures(), 1);
}

// "caught up" is said when the client's system has acknowledged the whole catch-up, not
// when the last of it was queued for the client.
TEST_F(CatchUpTest, CaughtUpIsSaidWhenTheClientHasTheWholeCatchUp) {
  {
    TestClient first = From(kListed, port_);
    ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 starts live"));
  }
  ASSERT_TRUE(SaidLine("Client 127.0.0.2 disconnected"));
  FeedRecords(40000);
  const std::size_t missed = stream_.size();
  TestClient back = From(kListed, port_, 4096);
  ASSERT_TRUE(SaidLineStarting("Client 127.0.0.2 catching up"));
  // All but the last 400 KB read: that much is more than the client's and the hub's
  // socket buffers hold, less than the hub's queue for a catch-up.
  ASSERT_TRUE(back.ReadAtLeast(missed - 400 * 1024));
  EXPECT_FALSE(SaidLine("Client 127.0.0.2 caught up", 1s)) << "said while 400 KB were not read";
  ASSERT_TRUE(back.ReadAtLeast(missed));
  EXPECT_TRUE(SaidLine("Client 127.0.0.2 caught up"));
  EXPECT_TRUE(back.Received() == stream_);
}

}  // namespace
}  // namespace tarvex
