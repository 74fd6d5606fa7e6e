// Catch-up of listed clients end to end: tarvex --headless as a process with a settings
// file of the test's own, a PBX played by the test and clients on real sockets. A listed
// client ([Clients] CatchUpClients) connects from 127.0.0.2, an unlisted one from
// 127.0.0.1; what each receives is compared byte for byte with what the PBX sent and
// with the raw log's day files, across departures, restarts, midnight, resets, deleted
// and damaged files.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BytePatterns.h"
#include "CatchUpRelay.h"
#include "ChildProcess.h"
#include "Fd.h"
#include "FileSizeLimit.h"
#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "PbxFeed.h"
#include "RawLogFiles.h"
#include "RecordSource.h"
#include "RecordStream.h"
#include "RelayLines.h"
#include "SendQueue.h"
#include "SmallFilesystem.h"
#include "TestClient.h"
#include "TestSupport.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

class CatchUpTest : public ::testing::Test {
 protected:
  // Starts the relay on the PBX feed and takes its PBX connection; the client port.
  int StartRelay(const std::string& systemLines = "",
                 const std::map<std::string, std::optional<std::string>>& extraEnv = {}) {
    relay_.WriteSettings(pbx_.port(), kListed, systemLines);
    const int port = relay_.Start(extraEnv);
    if (port > 0 && !pbx_.Accept())
      ADD_FAILURE() << "the relay did not connect to the PBX:\n" << relay_.Out();
    return port;
  }
  // Connects a client and waits until the relay has taken it in (its nth arrival).
  std::unique_ptr<TestClient> Join(const std::string& ip, int port, int nth, int receiveBuffer = 0) {
    auto client = std::make_unique<TestClient>(TestClient::ConnectFrom(ip, port, receiveBuffer));
    EXPECT_TRUE(client->Valid()) << ip;
    EXPECT_TRUE(relay_.WaitLine(NewClient(ip), nth)) << relay_.Out();
    return client;
  }
  // The listed client's first visit: it joins, gets 100 records (into got) and leaves, so
  // that a cursor is kept for it.
  void FirstVisit(int port, std::string& got) {
    auto listed = Join(kListed, port, 1);
    got = records_.Next(100);
    ASSERT_TRUE(pbx_.Send(got));
    ASSERT_TRUE(listed->ReadAtLeast(got.size()));
    Leave(*listed, kListed, 1);
  }
  // Closes a client and waits until the relay saw it leave (its nth departure).
  void Leave(TestClient& client, const std::string& ip, int nth) {
    client.Close();
    EXPECT_TRUE(relay_.WaitLine(Gone(ip), nth)) << relay_.Out();
  }
  void StopRelay() {
    const auto status = relay_.Stop();
    ASSERT_TRUE(status.has_value()) << "tarvex did not end after SIGTERM";
    EXPECT_EQ(*status, 0) << relay_.Err();
  }

  TempDir home_;
  PbxFeed pbx_;
  RecordSource records_;
  CatchUpRelay relay_{home_.path()};
};

// A listed client away while 5,000 records flow gets exactly those, then the live
// stream; unlisted clients get the live stream only.
TEST_F(CatchUpTest, ListedClientGetsWhatItMissedThenTheLiveStream) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  auto unlisted = Join(kUnlisted, port, 1);
  unlisted->StartReading();
  // First time: no cursor, nothing to catch up.
  auto listed = Join(kListed, port, 1);
  const std::string a = records_.Next(200);
  ASSERT_TRUE(pbx_.Send(a));
  ASSERT_TRUE(listed->ReadAtLeast(a.size()));
  EXPECT_EQ(listed->Received(), a);
  Leave(*listed, kListed, 1);
  // Back at once: it missed nothing, so nothing is caught up and nothing is said.
  listed = Join(kListed, port, 2);
  const std::string a2 = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(a2));
  ASSERT_TRUE(listed->ReadAtLeast(a2.size()));
  EXPECT_EQ(listed->Received(), a2);
  Leave(*listed, kListed, 2);
  EXPECT_EQ(relay_.Count(StartsWith(CatchingUp(kListed))), 0) << relay_.Out();

  // Away while 5,000 records flow.
  const std::string b = records_.Next(5000);
  ASSERT_TRUE(pbx_.Send(b));
  ASSERT_TRUE(unlisted->WaitSize(a.size() + a2.size() + b.size()));
  // Back, a slow reader, while the live stream goes on during its catch-up; an unlisted
  // client that comes now gets the live stream only.
  auto late = Join(kUnlisted, port, 2);
  late->StartReading();
  listed = Join(kListed, port, 3, 16384);
  listed->StartReading(4096, Ms(1));
  std::string c;
  for (int i = 0; i < 20; ++i) {
    const std::string piece = records_.Next(50);
    ASSERT_TRUE(pbx_.Send(piece));
    c += piece;
    std::this_thread::sleep_for(Ms(5));  // the PBX's pace
  }
  ASSERT_TRUE(listed->WaitEndsWith(c, Ms(30000))) << DescribeDifference(listed->Received(), b + c);
  ASSERT_TRUE(late->WaitSize(c.size()));
  ASSERT_TRUE(unlisted->WaitSize(a.size() + a2.size() + b.size() + c.size()));
  ASSERT_TRUE(relay_.WaitLine(CaughtUp(kListed))) << relay_.Out();
  listed->StopReading();
  late->StopReading();
  unlisted->StopReading();
  EXPECT_TRUE(listed->Received() == b + c) << DescribeDifference(listed->Received(), b + c);
  EXPECT_TRUE(late->Received() == c) << DescribeDifference(late->Received(), c);
  const std::string all = a + a2 + b + c;
  EXPECT_TRUE(unlisted->Received() == all) << DescribeDifference(unlisted->Received(), all);
  StopRelay();

  const std::string logged = relay_.RawLog();
  EXPECT_TRUE(logged == all) << DescribeDifference(logged, all);
  EXPECT_EQ(relay_.Count(StartsWith(CatchingUp(kListed))), 1) << relay_.Out();
  EXPECT_EQ(relay_.Count(CaughtUp(kListed)), 1) << relay_.Out();
  const int said = CatchUpKilobytes(relay_.Out(), kListed);
  EXPECT_TRUE(KilobytesOf(said, b.size())) << said << " KB said for " << b.size() << " bytes";
  // The catch-up is said before it is over.
  const auto lines = LineTexts(relay_.Out());
  const auto catching = std::find_if(lines.begin(), lines.end(), StartsWith(CatchingUp(kListed)));
  const auto caught = std::find(lines.begin(), lines.end(), CaughtUp(kListed));
  EXPECT_LT(catching, caught);
  EXPECT_EQ(relay_.Count(StartsWith(CatchingUp(kUnlisted))), 0);
}

// The raw log's disk (2 MB of its own) fills while a listed client is away, and the
// client comes back before there is room again: its catch-up waits for the raw log
// instead of skipping what waits to be written, and once the disk has room it gets every
// record it missed, then the live stream; nothing is told as lost, nothing is spliced.
TEST_F(CatchUpTest, ListedClientBackWhileTheRawLogsDiskIsFullMissesNothing) {
  WaitForTodayToLast();  // the messages name today's file
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  SmallFilesystem disk(home_.path() / "logs", 2 * kMiB);
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  if (!disk.Mounted()) {
    std::cerr << "note: " << disk.Problem() << "; the disk is a file-size limit instead\n";
    ASSERT_TRUE(SetFileSizeLimit(relay_.pid(), 2 * kMiB));
  }
  auto unlisted = Join(kUnlisted, port, 1);
  unlisted->StartReading();
  std::string a;
  ASSERT_NO_FATAL_FAILURE(FirstVisit(port, a));

  // Away while more records flow than the disk holds.
  const std::string b = records_.Next(40000);
  ASSERT_TRUE(pbx_.Send(b));
  ASSERT_TRUE(unlisted->WaitSize(a.size() + b.size()));
  ASSERT_TRUE(relay_.WaitLine(StartsWith("Failed to save log file: " + relay_.TodaysFile().string())))
      << relay_.Out();
  // Back while the disk is still full; the stream goes on meanwhile.
  auto listed = Join(kListed, port, 2);
  listed->StartReading();
  const std::string c = records_.Next(200);
  ASSERT_TRUE(pbx_.Send(c));
  ASSERT_TRUE(unlisted->WaitSize(a.size() + b.size() + c.size()));
  if (disk.Mounted()) {
    ASSERT_TRUE(disk.Resize(256 * kMiB));
  } else {
    ASSERT_TRUE(SetFileSizeLimit(relay_.pid(), RLIM_INFINITY));
  }
  ASSERT_TRUE(relay_.WaitLine("Raw log written again: " + relay_.TodaysFile().string())) << relay_.Out();
  ASSERT_TRUE(listed->WaitEndsWith(c, Ms(30000))) << DescribeDifference(listed->Received(), b + c);
  ASSERT_TRUE(relay_.WaitLine(CaughtUp(kListed))) << relay_.Out();
  listed->StopReading();
  unlisted->StopReading();
  EXPECT_TRUE(listed->Received() == b + c) << DescribeDifference(listed->Received(), b + c);
  EXPECT_EQ(
      relay_.Count([](const std::string& line) { return line.find("no longer kept") != std::string::npos; }),
      0)
      << relay_.Out();
  StopRelay();
  const std::string all = a + b + c;
  const std::string logged = relay_.RawLog();
  EXPECT_TRUE(logged == all) << DescribeDifference(logged, all);
}

// Across restarts of the relay: ended with SIGTERM nothing is missed and nothing comes
// twice; killed with SIGKILL nothing is missed and only the last second may come again.
// Each time the relay is restarted twice, the second time within a second.
TEST_F(CatchUpTest, CursorHoldsAcrossRestartsOfTheRelay) {
  struct Case {
    const char* name;
    int signal;
  };
  const int perSecond = kSlowBuild ? 500 : 2000;
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    WaitForTodayToLast();  // its files are named after today
    TempDir home;
    CatchUpRelay relay(home.path());
    PbxFeed pbx;
    RecordSource records;
    relay.WriteSettings(pbx.port());
    int port = relay.Start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(pbx.Accept());
    auto listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed)));
    listed->StartReading();
    // Records flow for a while (several cursor saves), then the relay ends while they flow.
    auto stream = std::make_unique<RecordStream>(pbx, records, perSecond);
    ASSERT_TRUE(stream->WaitSent(static_cast<std::size_t>(perSecond) * kRecordBytes * 2));
    ASSERT_TRUE(listed->WaitSize(static_cast<std::size_t>(perSecond) * kRecordBytes));
    const auto endedAt = SteadyClock::now();
    const auto status = relay.Stop(c.signal);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.signal == SIGTERM ? 0 : 128 + SIGKILL) << relay.Err();
    ASSERT_TRUE(listed->WaitEnded());
    stream->Stop();
    const std::string first = listed->Received();
    const std::string loggedBefore = relay.RawLog();
    const std::size_t flowedLastSecond = stream->SentBy(endedAt) - stream->SentBy(endedAt - Ms(1200));
    const std::string sentBefore = stream->Sent();
    stream.reset();
    ASSERT_TRUE(first == sentBefore.substr(0, first.size())) << DescribeDifference(first, sentBefore);
    ASSERT_TRUE(loggedBefore == sentBefore.substr(0, loggedBefore.size()))
        << DescribeDifference(loggedBefore, sentBefore);
    if (c.signal == SIGTERM) {
      // Saved as it stopped: the place up to which the client has the stream, owner-only.
      const std::string cursors = ReadFile(relay.CursorFile());
      const std::string day = RawLogFileName();
      // Each day file with its identity (device and inode).
      struct stat dayFile {};
      ASSERT_EQ(::stat(relay.TodaysFile().c_str(), &dayFile), 0);
      const std::string identity =
          " " + std::to_string(dayFile.st_dev) + " " + std::to_string(dayFile.st_ino);
      const std::vector<std::string> want{
          "version 1", "folder " + relay.LogFolder(),
          "size " + day + " " + std::to_string(loggedBefore.size()) + identity,
          "client 127.0.0.2 " + day + " " + std::to_string(first.size()) + identity, "end"};
      for (const std::string& line : want)
        EXPECT_NE(("\n" + cursors).find("\n" + line + "\n"), std::string::npos) << line << " in\n" << cursors;
      struct stat st {};
      ASSERT_EQ(::stat(relay.CursorFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // Started again; records flow with nobody listed connected; ended again the same way
    // as soon as they are in the raw log (well within a second of its start, before
    // anything made it save the cursors), and started once more.
    for (int restart = 0; restart < 2; ++restart) {
      SCOPED_TRACE(restart);
      port = relay.Start();
      ASSERT_GT(port, 0);
      ASSERT_TRUE(pbx.Accept());
      ASSERT_TRUE(pbx.Send(records.Next(100)));
      if (restart == 0) {
        ASSERT_TRUE(WaitUntil([&] { return relay.RawLogSize() >= loggedBefore.size() + 8000; }));
        const auto st = relay.Stop(c.signal);
        ASSERT_TRUE(st.has_value());
      }
    }
    // The listed client comes back: what it missed, then the live stream.
    listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed)));
    listed->StartReading();
    const std::string live = records.Next(300);
    ASSERT_TRUE(pbx.Send(live));
    ASSERT_TRUE(listed->WaitEndsWith(live)) << relay.Out();
    ASSERT_TRUE(relay.WaitLine(CaughtUp(kListed))) << relay.Out();
    EXPECT_EQ(relay.Count(StartsWith(CatchingUp(kListed))), 1) << relay.Out();
    listed->StopReading();
    const auto st = relay.Stop();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0);

    const std::string logged = relay.RawLog();
    const std::string second = listed->Received();
    ASSERT_TRUE(EndsWith(logged, second))
        << "the stream after the restart is not the raw log's end: " << second.size() << " bytes of "
        << logged.size();
    const std::size_t from = logged.size() - second.size();
    const std::size_t had = std::min(first.size(), loggedBefore.size());
    EXPECT_LE(from, had) << "missed " << from - had << " bytes";
    if (c.signal == SIGTERM) {
      EXPECT_EQ(from, first.size()) << "bytes twice or missed";
      EXPECT_TRUE(first + second == logged) << DescribeDifference(first + second, logged);
    } else {
      EXPECT_LE(had - std::min(had, from), flowedLastSecond)
          << "repeated more than the last 1.2 s before the kill (" << flowedLastSecond << " bytes)";
    }
  }
}

// The libfaketime library of Debian's faketime package, or "" when it is not there.
std::string FakeTimeLibrary() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const fs::path candidate = entry.path() / "faketime" / "libfaketime.so.1";
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return {};
}

// Across local midnight (the relay's clock moved by libfaketime to a few seconds before
// it): the missed records lie in two day files and the catch-up sends both, in order.
TEST_F(CatchUpTest, CatchUpSpansMidnightOverTwoDayFiles) {
  const std::string library = FakeTimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is missing (Debian package faketime)";
  std::map<std::string, std::optional<std::string>> env{
      {"LD_PRELOAD", library},
      // The wall clock starts shortly before midnight and runs at its normal pace; the
      // steady clock is left alone (the relay's waits and intervals run on it).
      {"FAKETIME", kSlowBuild ? "@2026-12-15 23:59:52" : "@2026-12-15 23:59:56"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
      // A clock that the test itself runs under (faketime's shared state) is not the relay's.
      {"FAKETIME_SHARED", std::nullopt},
      {"FAKETIME_DONT_RESET", std::nullopt},
      {"TZ", "UTC0"},
  };
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
#endif
  const fs::path before = relay_.DayFile("Tarvex-2026-12-15.log");
  const fs::path after = relay_.DayFile("Tarvex-2026-12-16.log");
  const int port = StartRelay("", env);
  ASSERT_GT(port, 0);
  ASSERT_EQ(relay_.Out().rfind("2026-12-15 23:59:5", 0), 0u) << "the relay's clock is not moved:\n"
                                                             << relay_.Out();
  std::string a;
  ASSERT_NO_FATAL_FAILURE(FirstVisit(port, a));
  ASSERT_FALSE(fs::exists(after)) << "midnight passed before the client left; start the clock earlier";
  // Records flow across midnight until the new day's file holds some.
  std::string b;
  {
    RecordStream stream(pbx_, records_, 500);
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(after) >= 100 * kRecordBytes; }, Ms(30000)));
    stream.Stop();
    b = stream.Sent();
  }
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(before) + SizeOf(after) == a.size() + b.size(); }));
  ASSERT_GT(SizeOf(before), a.size()) << "no record missed before midnight";

  auto listed = Join(kListed, port, 2);
  listed->StartReading();
  const std::string c = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(c));
  ASSERT_TRUE(listed->WaitEndsWith(c)) << relay_.Out();
  // Said once the client's system acknowledged the catch-up, a moment after it has it.
  ASSERT_TRUE(relay_.WaitLine(CaughtUp(kListed))) << relay_.Out();
  listed->StopReading();
  EXPECT_TRUE(listed->Received() == b + c) << DescribeDifference(listed->Received(), b + c);
  StopRelay();
  const std::string first = ReadFile(before);
  const std::string second = ReadFile(after);
  EXPECT_TRUE(first + second == a + b + c) << DescribeDifference(first + second, a + b + c);
  EXPECT_EQ(relay_.Count(StartsWith(CatchingUp(kListed))), 1) << relay_.Out();
  EXPECT_EQ(relay_.Count(CaughtUp(kListed)), 1) << relay_.Out();
  EXPECT_TRUE(KilobytesOf(CatchUpKilobytes(relay_.Out(), kListed), b.size())) << relay_.Out();
}

// A client killed while the relay's sends to it stall: what the relay had in flight (sent,
// not acknowledged) comes again when it reconnects; at most what sat unread in the
// client's own receive buffer is lost to it.
TEST_F(CatchUpTest, BytesInFlightWhenAClientIsResetComeAgain) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  auto listed = Join(kListed, port, 1, 8192);
  const int receiveBuffer = listed->ReceiveBuffer();
  ASSERT_GT(receiveBuffer, 0);
  std::string sent;
  {
    RecordStream stream(pbx_, records_, kSlowBuild ? 5000 : 12500);
    const std::size_t read = 40000;
    ASSERT_TRUE(listed->ReadAtLeast(read));
    // It stops reading; the relay's socket fills with bytes the client has not acknowledged.
    const int clientPort = listed->LocalPort();
    ASSERT_TRUE(WaitUntil([&] { return RelaySendQueue(port, kListed, clientPort) >= 65536; }, Ms(20000)))
        << "the relay's send queue: " << RelaySendQueue(port, kListed, clientPort);
    listed->Reset();
    ASSERT_TRUE(relay_.WaitLine(Gone(kListed)));
    stream.Stop();
    sent = stream.Sent();
  }
  const std::size_t gotBefore = listed->ReceivedSize();
  listed = Join(kListed, port, 2);
  listed->StartReading();
  const std::string live = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(live));
  ASSERT_TRUE(listed->WaitEndsWith(live)) << relay_.Out();
  listed->StopReading();
  StopRelay();
  const std::string logged = relay_.RawLog();
  ASSERT_TRUE(logged == sent + live) << DescribeDifference(logged, sent + live);
  const std::string again = listed->Received();
  ASSERT_TRUE(EndsWith(logged, again)) << "not the raw log from one place on";
  const std::size_t from = logged.size() - again.size();
  EXPECT_LE(from, gotBefore + static_cast<std::size_t>(receiveBuffer))
      << "read " << gotBefore << " bytes with a receive buffer of " << receiveBuffer
      << "; the stream came again from byte " << from;
  EXPECT_EQ(relay_.Count(StartsWith(CatchingUp(kListed))), 1) << relay_.Out();
}

// Where piece lies in stream (npos if nowhere): candidates by its first bytes, then the
// whole compared, since one find of a long piece is slow under the sanitizers.
std::size_t FindPiece(const std::string& stream, const std::string& piece) {
  const std::string head = piece.substr(0, 64);
  for (std::size_t at = stream.find(head); at != std::string::npos; at = stream.find(head, at + 1))
    if (stream.compare(at, piece.size(), piece) == 0) return at;
  return std::string::npos;
}

// A listed client that half-closes and reads on, slowly through a small receive buffer,
// leaves at its half-close again and again while a long stream flows, live and from the
// raw log: its connection then ends with a reset, so it never reads past the cursor its
// next catch-up starts from. Over all its connections it gets every byte once.
TEST_F(CatchUpTest, SlowListedClientThatHalfClosesAndComesBackGetsEveryByteOnce) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  constexpr int kHalfCloses = 8;
  const std::size_t total = kSlowBuild ? std::size_t{8} << 20 : std::size_t{24} << 20;
  const std::size_t perVisit = total / (kHalfCloses + 1);
  std::vector<std::string> visits;
  std::size_t received = 0;
  std::string sent;
  {
    std::unique_ptr<RecordStream> stream;
    for (int visit = 0; visit <= kHalfCloses; ++visit) {
      SCOPED_TRACE("connection " + std::to_string(visit + 1));
      auto listed = Join(kListed, port, visit + 1, 8192);
      // At most 4 KB a millisecond: slower than the stream, so the relay's socket to it is
      // full whenever it leaves, live or catching up.
      listed->StartReading(4096, Ms(1));
      // From the first connection on, about 8 MB a second (4 under the sanitizers), as far
      // as the relay takes it: a slow client that keeps reading holds the PBX back.
      if (!stream)
        stream = std::make_unique<RecordStream>(pbx_, records_, kSlowBuild ? 50000 : 100000, total);
      if (visit < kHalfCloses) {
        ASSERT_TRUE(listed->WaitSize(perVisit, Ms(60000))) << listed->ReceivedSize() << " bytes";
        listed->HalfClose();
        ASSERT_TRUE(relay_.WaitLine(Gone(kListed), visit + 1)) << relay_.Out();
        // What its connection still delivers, up to its end.
        ASSERT_TRUE(listed->WaitEnded(Ms(20000)));
      } else {
        ASSERT_TRUE(stream->WaitSent(total, Ms(60000)));
        stream->Stop();
        sent = stream->Sent();
        ASSERT_TRUE(listed->WaitEndsWith(sent.substr(sent.size() - 4096), Ms(60000)))
            << received + listed->ReceivedSize() << " of " << sent.size() << " bytes";
        // Nothing may follow the stream's end.
        listed->WaitSize(listed->ReceivedSize() + 1, Ms(300));
      }
      listed->StopReading();
      visits.push_back(listed->Received());
      received += visits.back().size();
    }
  }
  StopRelay();
  // Where each connection's bytes begin in the stream, against where the one before ended.
  std::size_t repeated = 0;
  std::size_t missing = 0;
  std::size_t expectedAt = 0;
  std::string repeats;
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const std::string& got = visits[i];
    ASSERT_FALSE(got.empty()) << "connection " << i + 1 << " got nothing";
    const std::size_t at = FindPiece(sent, got);
    ASSERT_NE(at, std::string::npos) << "connection " << i + 1 << " got bytes that are not the stream's";
    if (at < expectedAt) {
      repeated += expectedAt - at;
      repeats += " " + std::to_string(expectedAt - at) + " at connection " + std::to_string(i + 1);
    }
    if (at > expectedAt) missing += at - expectedAt;
    expectedAt = at + got.size();
  }
  missing += sent.size() - std::min(sent.size(), expectedAt);
  EXPECT_EQ(repeated, 0u) << "bytes repeated:" << repeats;
  EXPECT_EQ(missing, 0u) << "bytes missing";
  EXPECT_EQ(received, sent.size());
}

// Killed (SIGKILL) in the middle of a slow client's catch-up: back after the restart,
// the client gets again at most about a second of what it was taking (or 256 KB, if that
// is more), starting at a record's first byte, and misses nothing.
TEST_F(CatchUpTest, KilledDuringASlowCatchUpRepeatsLittleAndFromARecordsStart) {
  int port = StartRelay();
  ASSERT_GT(port, 0);
  auto listed = Join(kListed, port, 1);
  Leave(*listed, kListed, 1);
  const std::string missed = records_.Next(kSlowBuild ? 20000 : 40000);
  ASSERT_TRUE(pbx_.Send(missed));
  ASSERT_TRUE(WaitUntil([&] { return relay_.RawLogSize() >= missed.size(); }, Ms(30000)));
  // Back as a slow reader, about 300 KB a second.
  listed = Join(kListed, port, 2, 16384);
  listed->StartReading(4096, Ms(13));
  ASSERT_TRUE(listed->WaitSize(256 * 1024, Ms(30000))) << relay_.Out();
  const auto pacedFrom = SteadyClock::now();
  const std::size_t sizeFrom = listed->ReceivedSize();
  ASSERT_TRUE(listed->WaitSize(sizeFrom + 512 * 1024, Ms(30000)));
  const std::size_t sizeAt = listed->ReceivedSize();
  const auto killedAt = SteadyClock::now();
  const auto status = relay_.Stop(SIGKILL);
  ASSERT_TRUE(status.has_value());
  // What the dead relay's connection still carries, up to its end.
  ASSERT_TRUE(listed->WaitEnded(Ms(30000)));
  listed->StopReading();
  const std::string first = listed->Received();
  ASSERT_LT(first.size(), missed.size()) << "the catch-up was over before the kill";
  const double seconds = std::chrono::duration<double>(killedAt - pacedFrom).count();
  const auto perSecond = static_cast<std::size_t>(static_cast<double>(sizeAt - sizeFrom) / seconds);

  port = StartRelay();
  ASSERT_GT(port, 0);
  listed = Join(kListed, port, 1);
  listed->StartReading();
  const std::string live = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(live));
  ASSERT_TRUE(listed->WaitEndsWith(live, Ms(60000))) << relay_.Out();
  listed->StopReading();
  StopRelay();

  const std::string logged = relay_.RawLog();
  ASSERT_TRUE(logged == missed + live) << DescribeDifference(logged, missed + live);
  ASSERT_TRUE(first == logged.substr(0, first.size())) << DescribeDifference(first, logged);
  const std::string second = listed->Received();
  ASSERT_TRUE(EndsWith(logged, second)) << "not the raw log from one place on";
  const std::size_t from = logged.size() - second.size();
  EXPECT_EQ(from % kRecordBytes, 0u) << "the catch-up began inside a record, at byte " << from;
  ASSERT_LE(from, first.size()) << "missed " << from - first.size() << " bytes";
  const std::size_t bound = std::max<std::size_t>(256 * 1024, perSecond) + kRecordBytes;
  EXPECT_LE(first.size() - from, bound)
      << "repeated " << first.size() - from << " bytes; the client took " << perSecond << " bytes a second";
}

// The relay stopped in order (SIGTERM) while its sends to a listed client stall: the
// client gets every byte once over its two connections, whatever it had not
// acknowledged when the relay stopped (none of it twice, none of it lost).
TEST_F(CatchUpTest, SlowClientAtAnOrderlyStopGetsNoByteTwice) {
  int port = StartRelay();
  ASSERT_GT(port, 0);
  auto listed = Join(kListed, port, 1, 8192);
  {
    RecordStream stream(pbx_, records_, kSlowBuild ? 5000 : 12500);
    ASSERT_TRUE(listed->ReadAtLeast(40000));
    const int clientPort = listed->LocalPort();
    ASSERT_TRUE(WaitUntil([&] { return RelaySendQueue(port, kListed, clientPort) >= 65536; }, Ms(20000)))
        << "the relay's send queue: " << RelaySendQueue(port, kListed, clientPort);
    stream.Stop();
    StopRelay();
  }
  // What the relay's connection still carries after the stop, up to its end.
  listed->StartReading();
  ASSERT_TRUE(listed->WaitEnded(Ms(20000)));
  listed->StopReading();
  const std::string first = listed->Received();

  relay_.WriteSettings(pbx_.port());
  port = relay_.Start();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(pbx_.Accept());
  listed = Join(kListed, port, 1);
  listed->StartReading();
  const std::string live = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(live));
  ASSERT_TRUE(listed->WaitEndsWith(live)) << relay_.Out();
  listed->StopReading();
  StopRelay();
  const std::string logged = relay_.RawLog();
  const std::string second = listed->Received();
  EXPECT_TRUE(first + second == logged)
      << DescribeDifference(first + second, logged) << "; the first connection carried " << first.size()
      << " bytes, the catch-up began at byte " << logged.size() - second.size();
}

// The cursor's day file is gone (deleted by hand before the start, or by retention at
// the start): the relay says how much is lost, once, and the client gets what is kept.
TEST_F(CatchUpTest, DayFileNoLongerKeptIsSaidOnceThenWhatIsKeptFollows) {
  struct Case {
    const char* name;
    int daysBack;
    bool planted;
    std::string systemLines;
  };
  const Case cases[] = {
      {"deleted by hand", 2, false, ""},
      {"deleted by retention", 5, true, "RawLogKeepDays=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitForTodayToLast();  // its files are named after today
    TempDir home;
    CatchUpRelay relay(home.path());
    PbxFeed pbx;
    RecordSource records;
    const std::string gone = RawLogFileName(c.daysBack);
    const std::string yesterday = records.Next(1000);
    const std::string today = records.Next(500);
    if (c.planted) WriteFile(relay.DayFile(gone), std::string(307200, 'x'));
    WriteFile(relay.DayFile(RawLogFileName(1)), yesterday);
    WriteFile(relay.DayFile(RawLogFileName(0)), today);
    WriteFile(
        relay.CursorFile(),
        CursorText(relay.LogFolder(),
                   {{gone, 307200}, {RawLogFileName(1), yesterday.size()}, {RawLogFileName(0), today.size()}},
                   {{kListed, {gone, 102400}}}));
    ::chmod(relay.CursorFile().c_str(), 0600);
    relay.WriteSettings(pbx.port(), kListed, c.systemLines);
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(pbx.Accept());
    if (c.planted) {
      ASSERT_TRUE(relay.WaitLine("Deleted old log file: " + relay.DayFile(gone).string())) << relay.Out();
    }

    auto listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed)));
    listed->StartReading();
    const std::string live = records.Next(100);
    ASSERT_TRUE(pbx.Send(live));
    ASSERT_TRUE(listed->WaitEndsWith(live)) << relay.Out();
    EXPECT_TRUE(listed->Received() == yesterday + today + live)
        << DescribeDifference(listed->Received(), yesterday + today + live);
    EXPECT_TRUE(relay.WaitLine("Client 127.0.0.2: 200 KB of records no longer kept")) << relay.Out();
    // Told on the main thread in its own time, not necessarily before the client has it all.
    ASSERT_TRUE(relay.WaitLine(StartsWith(CatchingUp(kListed)))) << relay.Out();
    EXPECT_TRUE(KilobytesOf(CatchUpKilobytes(relay.Out(), kListed), yesterday.size() + today.size()))
        << relay.Out();
    // Away and back: what it missed now, and nothing said again of what is gone.
    listed->Close();
    ASSERT_TRUE(relay.WaitLine(Gone(kListed)));
    const std::string missed = records.Next(100);
    ASSERT_TRUE(pbx.Send(missed));
    ASSERT_TRUE(WaitUntil([&] {
      return SizeOf(relay.DayFile(RawLogFileName(0))) == today.size() + live.size() + missed.size();
    }));
    listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed), 2));
    ASSERT_TRUE(listed->ReadAtLeast(missed.size()));
    EXPECT_TRUE(listed->Received() == missed) << DescribeDifference(listed->Received(), missed);
    listed->Close();
    ASSERT_TRUE(relay.Stop().has_value());
    EXPECT_EQ(relay.Count("Client 127.0.0.2: 200 KB of records no longer kept"), 1) << relay.Out();
    EXPECT_EQ(relay.Count(StartsWith("Client 127.0.0.2: ")), 1) << relay.Out();
  }
}

// Today's file is deleted, or cut to nothing, by hand while the listed client is away,
// and the stream goes on into a new file: the client is told the records it lost with
// their size, then gets everything after them; nothing else is missing.
TEST_F(CatchUpTest, TodaysFileDeletedOrCutWhileTheListedClientIsAwayIsToldWithItsSize) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> changes = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
      {"cut to nothing", [](const fs::path& file) { fs::resize_file(file, 0); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    WaitForTodayToLast();  // its files are named after today
    TempDir home;
    CatchUpRelay relay(home.path());
    PbxFeed pbx;
    RecordSource records;
    relay.WriteSettings(pbx.port());
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(pbx.Accept());
    auto listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed)));
    listed->StartReading();
    const std::string first = records.Next(1000);
    ASSERT_TRUE(pbx.Send(first));
    ASSERT_TRUE(listed->WaitEndsWith(first)) << relay.Out();
    listed->Close();
    ASSERT_TRUE(relay.WaitLine(Gone(kListed)));

    const std::string away = records.Next(3250);  // 260,000 bytes
    ASSERT_TRUE(pbx.Send(away));
    ASSERT_TRUE(WaitUntil([&] { return relay.RawLogSize() == first.size() + away.size(); }));
    change(relay.TodaysFile());
    const std::string after = records.Next(500);
    ASSERT_TRUE(pbx.Send(after));
    ASSERT_TRUE(WaitUntil([&] { return relay.RawLogSize() == after.size(); })) << relay.Out();

    listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed), 2));
    listed->StartReading();
    const std::string live = records.Next(100);
    ASSERT_TRUE(relay.WaitLine(StartsWith(CatchingUp(kListed)))) << relay.Out();
    ASSERT_TRUE(pbx.Send(live));
    ASSERT_TRUE(listed->WaitEndsWith(live)) << relay.Out();
    EXPECT_TRUE(listed->Received() == after + live) << DescribeDifference(listed->Received(), after + live);
    ASSERT_TRUE(relay.Stop().has_value());
    const std::string lost = "Client 127.0.0.2: 254 KB of records no longer kept";
    EXPECT_EQ(relay.Count(lost), 1) << relay.Out();
    EXPECT_EQ(relay.Count(StartsWith("Client 127.0.0.2: ")), 1) << relay.Out();
    EXPECT_TRUE(KilobytesOf(CatchUpKilobytes(relay.Out(), kListed), after.size())) << relay.Out();
  }
}

// A cursor file that cannot be used: the relay starts, says why, and the listed client
// gets the live stream, none of the raw log.
TEST_F(CatchUpTest, UnusableCursorsMakeTheListedClientStartLive) {
  struct Case {
    const char* name;
    // The cursor file's text for the folder and today's file name and size; nothing: no file.
    std::function<std::optional<std::string>(const std::string&, const std::string&, std::uint64_t)> text;
    // What the relay says, for the cursor file's path and the raw log folder.
    std::function<std::vector<std::string>(const std::string&, const std::string&)> lines;
    bool prefixOnly = false;  // the last line is a beginning only
  };
  const auto notRead = [](const std::string& why) {
    return [why](const std::string& file, const std::string&) {
      return std::vector<std::string>{"Catch-up cursors not read: " + file + why,
                                      "Client 127.0.0.2 starts live: no cursor kept for it"};
    };
  };
  // One entry not understood costs that entry only: here the listed client's own.
  const auto readInPart = [](const std::string& why) {
    return [why](const std::string& file, const std::string&) {
      return std::vector<std::string>{"Catch-up cursors read in part: " + file + why,
                                      "Client 127.0.0.2 starts live: no cursor kept for it"};
    };
  };
  const Case cases[] = {
      {"missing", [](auto&, auto&, auto) { return std::nullopt; }, notRead(" does not exist")},
      {"truncated",
       [](const std::string& folder, const std::string& day, std::uint64_t size) {
         return CursorText(folder, {{day, size}}, {{kListed, {day, size / 2}}}, false);
       },
       notRead(" is truncated")},
      {"a line not understood",
       [](const std::string& folder, const std::string& day, std::uint64_t size) {
         std::string text = CursorText(folder, {{day, size}}, {{kListed, {day, size / 2}}});
         return text.replace(text.find("version 1"), 9, "versoin 1");
       },
       notRead(" line 2 is not understood")},
      {"bytes of no text",
       [](auto&, auto&, auto) {
         return std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00\x00\x00\xff\xfe\n",
             13);
       },
       notRead(" line 1 is not understood")},
      {"a path instead of a day file",
       [](const std::string& folder, const std::string& day, std::uint64_t size) {
         return CursorText(folder, {{day, size}}, {{kListed, {"../settings/tarvex.cfg", 0}}});
       },
       readInPart(" line 5 is not understood")},
      {"a day that is no date",
       [](const std::string& folder, const std::string& day, std::uint64_t size) {
         return CursorText(folder, {{day, size}}, {{kListed, {"Tarvex-2026-02-30.log", 0}}});
       },
       readInPart(" line 5 is not understood")},
      {"another raw log folder",
       [](const std::string&, const std::string& day, std::uint64_t size) {
         return CursorText("/var/log/elsewhere/", {{day, size}}, {{kListed, {day, size / 2}}});
       },
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{
             "Client 127.0.0.2 starts live: its cursor is in another raw log folder (/var/log/elsewhere/)"};
       }},
      {"past the end of its file",
       [](const std::string& folder, const std::string& day, std::uint64_t size) {
         return CursorText(folder, {{day, size}}, {{kListed, {day, size + 100000}}});
       },
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"Client 127.0.0.2 starts live: its cursor points past the end of "};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitForTodayToLast();  // its files are named after today
    TempDir home;
    CatchUpRelay relay(home.path());
    PbxFeed pbx;
    RecordSource records;
    const std::string today = records.Next(500);
    WriteFile(relay.TodaysFile(), today);
    if (const auto text = c.text(relay.LogFolder(), RawLogFileName(), today.size())) {
      WriteFile(relay.CursorFile(), *text);
      ::chmod(relay.CursorFile().c_str(), 0600);
    }
    relay.WriteSettings(pbx.port());
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(pbx.Accept());
    TestClient listed = TestClient::ConnectFrom(kListed, port);
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed)));
    listed.StartReading();
    const std::string live = records.Next(100);
    ASSERT_TRUE(pbx.Send(live));
    ASSERT_TRUE(listed.WaitSize(live.size())) << relay.Out();
    const auto lines = c.lines(relay.CursorFile().string(), relay.LogFolder());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool prefix = c.prefixOnly && i + 1 == lines.size();
      EXPECT_TRUE(relay.WaitLine(prefix ? StartsWith(lines[i]) : Is(lines[i]), 1, Ms(5000)))
          << lines[i] << "\n"
          << relay.Out();
    }
    if (c.prefixOnly) {
      EXPECT_EQ(relay.Count([&](const std::string& line) {
        return line.rfind(lines.back(), 0) == 0 && line.find(RawLogFileName()) != std::string::npos;
      }),
                1)
          << "the file is named\n"
          << relay.Out();
    }
    listed.StopReading();
    EXPECT_TRUE(listed.Received() == live) << DescribeDifference(listed.Received(), live);
    EXPECT_EQ(relay.Count(StartsWith(CatchingUp(kListed))), 0) << relay.Out();
    const auto status = relay.Stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << relay.Err();
  }
}

// A listed client that connects and leaves every 100 ms during a long catch-up: the
// relay stays up, every connection gets a true piece of the raw log, and the last one
// gets everything from where the others left off.
TEST_F(CatchUpTest, ClientComingAndGoingDuringALongCatchUp) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  auto unlisted = Join(kUnlisted, port, 1);
  unlisted->StartReading();
  std::string a;
  ASSERT_NO_FATAL_FAILURE(FirstVisit(port, a));
  const int count = kSlowBuild ? 25000 : 100000;  // 2 MB, 8 MB
  std::string b;
  for (int i = 0; i < count; i += 5000) {
    const std::string piece = records_.Next(5000);
    ASSERT_TRUE(pbx_.Send(piece));
    b += piece;
  }
  ASSERT_TRUE(unlisted->WaitSize(a.size() + b.size(), Ms(60000)));

  struct Visit {
    std::string got;
    int receiveBuffer = 0;
  };
  std::vector<Visit> visits;
  int arrivals = 1;
  for (int i = 0; i < 30; ++i) {
    const auto start = SteadyClock::now();
    TestClient visitor = TestClient::ConnectFrom(kListed, port, 16384);
    ASSERT_TRUE(visitor.Valid()) << i;
    ++arrivals;
    visitor.ReadAtLeast(65536, Ms(100), 4096);
    std::this_thread::sleep_until(start + Ms(100));  // the client's own rhythm
    visits.push_back({visitor.Received(), visitor.ReceiveBuffer()});
    visitor.Close();
    ASSERT_TRUE(relay_.Running()) << relay_.Out() << relay_.Err();
  }
  // The last one comes once the relay saw all the others go.
  ASSERT_TRUE(relay_.WaitLine(Gone(kListed), arrivals)) << relay_.Out();
  auto listed = Join(kListed, port, arrivals + 1);
  listed->StartReading();
  const std::string c = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(c));
  ASSERT_TRUE(listed->WaitEndsWith(c, Ms(60000))) << relay_.Out();
  ASSERT_TRUE(unlisted->WaitSize(a.size() + b.size() + c.size()));
  EXPECT_TRUE(relay_.WaitLine(CaughtUp(kListed))) << relay_.Out();
  listed->StopReading();
  unlisted->StopReading();
  StopRelay();

  const std::string logged = relay_.RawLog();
  ASSERT_TRUE(logged == a + b + c) << DescribeDifference(logged, a + b + c);
  // Every visit got a true piece of the stream; the furthest any could have been
  // counted as having is where it stopped plus its receive buffer.
  std::size_t reach = a.size();
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const Visit& v = visits[i];
    if (v.got.empty()) continue;
    const std::size_t at = FindPiece(logged, v.got);
    ASSERT_NE(at, std::string::npos) << "visit " << i << " got bytes that are not the stream's";
    reach = std::max(reach, at + v.got.size() + static_cast<std::size_t>(v.receiveBuffer));
  }
  const std::string last = listed->Received();
  ASSERT_TRUE(EndsWith(logged, last)) << "the last connection's stream is not the raw log's end";
  EXPECT_LE(logged.size() - last.size(), reach) << "bytes missed by the last connection";
  EXPECT_GE(relay_.Count(CaughtUp(kListed)), 1) << relay_.Out();
}

// A raw log file cut short or changed by hand while a catch-up reads it: the catch-up
// ends, the client gets the live stream after it, and the relay stays up.
TEST_F(CatchUpTest, RawLogChangedByHandDuringACatchUp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, std::size_t)> change;  // the day file, its size
  };
  const Case cases[] = {
      // Three quarters in: beyond what the catch-up can have read by then (the relay's
      // socket buffer takes at most 4 MB of the 8).
      {"truncated", [](const fs::path& file, std::size_t size) { fs::resize_file(file, size / 4 * 3); }},
      {"changed in place",
       [](const fs::path& file, std::size_t size) {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(static_cast<std::streamoff>(size / 4 * 3));
         out << std::string(65536, '#');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitForTodayToLast();  // its files are named after today
    TempDir home;
    CatchUpRelay relay(home.path());
    PbxFeed pbx;
    RecordSource records;
    relay.WriteSettings(pbx.port());
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(pbx.Accept());
    auto listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed)));
    const std::string a = records.Next(100);
    ASSERT_TRUE(pbx.Send(a));
    ASSERT_TRUE(listed->ReadAtLeast(a.size()));
    listed->Close();
    ASSERT_TRUE(relay.WaitLine(Gone(kListed)));
    std::size_t total = a.size();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pbx.Send(records.Next(5000)));
      total += 5000 * kRecordBytes;
    }
    ASSERT_TRUE(WaitUntil([&] { return relay.RawLogSize() == total; }));
    // Back with a small buffer; it reads a little and stops, so the catch-up is halfway.
    listed = std::make_unique<TestClient>(TestClient::ConnectFrom(kListed, port, 8192));
    ASSERT_TRUE(relay.WaitLine(NewClient(kListed), 2));
    ASSERT_TRUE(listed->ReadAtLeast(65536));
    const int clientPort = listed->LocalPort();
    ASSERT_TRUE(WaitUntil([&] { return RelaySendQueue(port, kListed, clientPort) > 0; }));
    c.change(relay.TodaysFile(), total);
    const std::string live = records.Next(100);
    ASSERT_TRUE(pbx.Send(live));
    listed->StartReading();
    EXPECT_TRUE(listed->WaitEndsWith(live, Ms(60000))) << listed->ReceivedSize() << " bytes received\n"
                                                       << relay.Out();
    ASSERT_TRUE(relay.Running()) << relay.Out() << relay.Err();
    // And the live stream goes on.
    const std::string more = records.Next(50);
    ASSERT_TRUE(pbx.Send(more));
    EXPECT_TRUE(listed->WaitEndsWith(live + more)) << relay.Out();
    listed->StopReading();
    const auto status = relay.Stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << relay.Err();
  }
}

// Two listed addresses on a client port that takes IPv4 and IPv6 ("::", where an IPv4
// client's address comes IPv4-mapped): each keeps a cursor of its own, through a restart.
TEST_F(CatchUpTest, EachListedAddressKeepsItsOwnCursorOnADualStackPort) {
  const std::string second = "127.0.0.3";
  // The relay may name an IPv4 client on this port in either spelling.
  const auto line = [](const std::string& before, const std::string& ip, const std::string& after) {
    return std::function<bool(const std::string&)>([=](const std::string& text) {
      return text.rfind(before + ip + after, 0) == 0 || text.rfind(before + "::ffff:" + ip + after, 0) == 0;
    });
  };
  relay_.WriteSettings(pbx_.port(), "127.0.0.2, " + second, "", "::");
  int port = relay_.Start();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(pbx_.Accept());
  TestClient one = TestClient::ConnectFrom(kListed, port);
  TestClient two = TestClient::ConnectFrom(second, port);
  ASSERT_TRUE(relay_.WaitLine(line("New client: ", kListed, "")));
  ASSERT_TRUE(relay_.WaitLine(line("New client: ", second, "")));
  const std::string a = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(a));
  ASSERT_TRUE(one.ReadAtLeast(a.size()));
  one.Close();
  ASSERT_TRUE(relay_.WaitLine(line("Client ", kListed, " disconnected"))) << relay_.Out();
  const std::string b = records_.Next(200);
  ASSERT_TRUE(pbx_.Send(b));
  ASSERT_TRUE(two.ReadAtLeast(a.size() + b.size()));
  two.Close();
  ASSERT_TRUE(relay_.WaitLine(line("Client ", second, " disconnected"))) << relay_.Out();
  const std::string c = records_.Next(300);
  ASSERT_TRUE(pbx_.Send(c));
  ASSERT_TRUE(WaitUntil([&] { return relay_.RawLogSize() == a.size() + b.size() + c.size(); }));
  StopRelay();

  port = relay_.Start();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(pbx_.Accept());
  const std::string d = records_.Next(400);
  ASSERT_TRUE(pbx_.Send(d));
  ASSERT_TRUE(WaitUntil([&] { return relay_.RawLogSize() == a.size() + b.size() + c.size() + d.size(); }));
  TestClient oneAgain = TestClient::ConnectFrom(kListed, port);
  TestClient twoAgain = TestClient::ConnectFrom(second, port);
  ASSERT_TRUE(relay_.WaitLine(line("New client: ", kListed, "")));
  ASSERT_TRUE(relay_.WaitLine(line("New client: ", second, "")));
  oneAgain.StartReading();
  twoAgain.StartReading();
  const std::string live = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(live));
  ASSERT_TRUE(oneAgain.WaitEndsWith(live)) << relay_.Out();
  ASSERT_TRUE(twoAgain.WaitEndsWith(live)) << relay_.Out();
  oneAgain.StopReading();
  twoAgain.StopReading();
  EXPECT_TRUE(oneAgain.Received() == b + c + d + live)
      << DescribeDifference(oneAgain.Received(), b + c + d + live);
  EXPECT_TRUE(twoAgain.Received() == c + d + live) << DescribeDifference(twoAgain.Received(), c + d + live);
  StopRelay();
  EXPECT_EQ(relay_.Count(line("Client ", kListed, " catching up: ")), 1) << relay_.Out();
  EXPECT_EQ(relay_.Count(line("Client ", second, " catching up: ")), 1) << relay_.Out();
}

// A catch-up slower than the live stream: while the client reads nothing, many MB of live
// records pass it by; it then gets them all from the raw log, in order, and joins the
// live stream with nothing missed and nothing twice.
TEST_F(CatchUpTest, CatchUpOvertakenByTheLiveStreamGoesOnFromTheRawLog) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  auto unlisted = Join(kUnlisted, port, 1);
  unlisted->StartReading();
  std::string a;
  ASSERT_NO_FATAL_FAILURE(FirstVisit(port, a));
  const std::string b = records_.Next(5000);
  ASSERT_TRUE(pbx_.Send(b));
  ASSERT_TRUE(unlisted->WaitSize(a.size() + b.size()));
  // Back, reading a little and then nothing while 12 MB of live records flow.
  auto listed = Join(kListed, port, 2, 8192);
  ASSERT_TRUE(listed->ReadAtLeast(65536));
  std::string c;
  for (int i = 0; i < 30; ++i) {
    const std::string piece = records_.Next(5000);
    ASSERT_TRUE(pbx_.Send(piece));
    c += piece;
  }
  ASSERT_TRUE(unlisted->WaitSize(a.size() + b.size() + c.size(), Ms(60000)));
  EXPECT_LT(listed->ReceivedSize(), b.size()) << "the catch-up was over before the live stream passed it";
  listed->StartReading();
  ASSERT_TRUE(listed->WaitEndsWith(c, Ms(60000))) << relay_.Out();
  const std::string d = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(d));
  ASSERT_TRUE(listed->WaitEndsWith(d)) << relay_.Out();
  listed->StopReading();
  unlisted->StopReading();
  EXPECT_TRUE(listed->Received() == b + c + d) << DescribeDifference(listed->Received(), b + c + d);
  EXPECT_TRUE(relay_.WaitLine(CaughtUp(kListed))) << relay_.Out();
  StopRelay();
  EXPECT_EQ(relay_.Count(CaughtUp(kListed)), 1) << relay_.Out();
  EXPECT_EQ(relay_.Count(StartsWith("Client 127.0.0.2 dropped")), 0) << relay_.Out();
}

// Reloading the settings (SIGHUP, the same list) while a catch-up runs leaves it whole.
TEST_F(CatchUpTest, ReloadDuringACatchUpLeavesItWhole) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  std::string a;
  ASSERT_NO_FATAL_FAILURE(FirstVisit(port, a));
  std::string b;
  for (int i = 0; i < 10; ++i) b += records_.Next(5000);
  ASSERT_TRUE(pbx_.Send(b));
  ASSERT_TRUE(WaitUntil([&] { return relay_.RawLogSize() == a.size() + b.size(); }));
  // Back as a slow reader; the settings are reloaded three times while it catches up.
  auto listed = Join(kListed, port, 2, 16384);
  listed->StartReading(8192, Ms(2));
  ASSERT_TRUE(listed->WaitSize(65536));
  const std::string reloaded = "Settings reloaded from " + relay_.SettingsFile().string();
  for (int i = 1; i <= 3; ++i) {
    ::kill(relay_.pid(), SIGHUP);
    ASSERT_TRUE(relay_.WaitLine(reloaded, i)) << relay_.Out();
  }
  EXPECT_LT(listed->ReceivedSize(), b.size()) << "the catch-up was over before the reloads";
  const std::string c = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(c));
  ASSERT_TRUE(listed->WaitEndsWith(c, Ms(60000))) << relay_.Out();
  listed->StopReading();
  EXPECT_TRUE(listed->Received() == b + c) << DescribeDifference(listed->Received(), b + c);
  EXPECT_TRUE(relay_.WaitLine(CaughtUp(kListed))) << relay_.Out();
  StopRelay();
  EXPECT_EQ(relay_.Count(CaughtUp(kListed)), 1) << relay_.Out();
}

// A second connection from a listed address that is connected already gets the live
// stream only; the first one's catch-up goes on undisturbed.
TEST_F(CatchUpTest, SecondConnectionFromAListedAddressGetsTheLiveStreamOnly) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  auto first = Join(kListed, port, 1);
  const std::string a = records_.Next(100);
  ASSERT_TRUE(pbx_.Send(a));
  ASSERT_TRUE(first->ReadAtLeast(a.size()));
  Leave(*first, kListed, 1);
  const std::string b = records_.Next(5000);
  ASSERT_TRUE(pbx_.Send(b));
  ASSERT_TRUE(WaitUntil([&] { return relay_.RawLogSize() == a.size() + b.size(); }));
  // Back, reading nothing yet, so its catch-up is under way when the second one comes.
  first = Join(kListed, port, 2, 8192);
  ASSERT_TRUE(relay_.WaitLine(StartsWith(CatchingUp(kListed)))) << relay_.Out();
  auto second = Join(kListed, port, 3);
  ASSERT_TRUE(
      relay_.WaitLine("Client 127.0.0.2 is connected already: this connection gets the live stream only"))
      << relay_.Out();
  second->StartReading();
  const std::string c = records_.Next(200);
  ASSERT_TRUE(pbx_.Send(c));
  ASSERT_TRUE(second->WaitSize(c.size()));
  first->StartReading();
  ASSERT_TRUE(first->WaitEndsWith(c)) << relay_.Out();
  first->StopReading();
  second->StopReading();
  EXPECT_TRUE(second->Received() == c) << DescribeDifference(second->Received(), c);
  EXPECT_TRUE(first->Received() == b + c) << DescribeDifference(first->Received(), b + c);
  // Told by the main thread in its own time: counted once the relay has ended.
  StopRelay();
  EXPECT_EQ(relay_.Count(StartsWith(CatchingUp(kListed))), 1) << relay_.Out();
}

// tarvex --status while a listed client catches up and an unlisted one is live: each is
// told as it is, with the bytes its socket took, and the listed one as live once it has
// what it missed.
TEST_F(CatchUpTest, StatusTellsWhoCatchesUpAndWhoIsLive) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  auto listed = Join(kListed, port, 1);
  Leave(*listed, kListed, 1);
  const std::string missed = records_.Next(kSlowBuild ? 20000 : 40000);
  ASSERT_TRUE(pbx_.Send(missed));
  ASSERT_TRUE(WaitUntil([&] { return relay_.RawLogSize() >= missed.size(); }, Ms(30000)));
  auto live = Join(kUnlisted, port, 1);
  // Back, and reading nothing yet: its catch-up waits for it.
  listed = Join(kListed, port, 2, 16384);
  ASSERT_TRUE(relay_.WaitLine(StartsWith(CatchingUp(kListed)))) << relay_.Out();
  const auto status = [&] {
    ChildProcess asking({TARVEX_EXE, "--status", "--json", "--config", relay_.SettingsFile().string()},
                        RelayEnvironment(RelayMode::kHeadless, home_.path()));
    EXPECT_EQ(asking.WaitExit(Ms(20000)), 0) << asking.Err();
    return asking.Out();
  };
  const auto client = [](const std::string& ip, const std::string& sent, bool catchingUp) {
    return std::regex("\\{\"address\": \"" + std::regex_replace(ip, std::regex("\\."), "\\.") +
                      "\", \"since\": \"[0-9T:Z-]+\", \"bytes_sent\": " + sent +
                      ", \"backlog_kb\": [0-9]+, \"catching_up\": " + (catchingUp ? "true" : "false") +
                      "\\}");
  };
  const std::string during = status();
  EXPECT_NE(during.find("\"link\": {\"state\": \"connected\""), std::string::npos) << during;
  EXPECT_NE(during.find("\"bytes\": " + std::to_string(missed.size()) + ","), std::string::npos) << during;
  EXPECT_TRUE(std::regex_search(during, client(kListed, "[0-9]+", true))) << during;
  EXPECT_TRUE(std::regex_search(during, client(kUnlisted, "0", false))) << during;

  listed->StartReading();
  ASSERT_TRUE(listed->WaitSize(missed.size(), Ms(60000))) << relay_.Out();
  std::string after;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = status();
        return std::regex_search(after, client(kListed, std::to_string(missed.size()), false));
      },
      Ms(30000)))
      << after;
  listed->StopReading();
  StopRelay();
}

}  // namespace
}  // namespace tarvex::test
