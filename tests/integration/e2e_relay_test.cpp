// The relay end to end: tarvex-pbxsim as the PBX, `tarvex --headless` with a settings
// file of the test's own, and client programs played by real sockets on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "OrdinaryUser.h"
#include "RawLogFiles.h"
#include "TestClient.h"
#include "TestSupport.h"

namespace tarvex::test {
namespace {

struct Settings {
  int pbxPort = 0;
  int clientPort = 0;  // 0: the system picks one, read back from the output
  bool rawLog = false;
  std::string rawFolder;
  bool keepHalfClosed = false;  // [Clients] KeepHalfClosedClients=1
};

Settings WithPbx(int pbxPort, int clientPort = 0) {
  Settings s;
  s.pbxPort = pbxPort;
  s.clientPort = clientPort;
  return s;
}

Settings WithRawLog(int pbxPort, bool on, const std::string& folder) {
  Settings s = WithPbx(pbxPort);
  s.rawLog = on;
  s.rawFolder = folder;
  return s;
}

class E2eTest : public ::testing::TestWithParam<RelayMode> {
 protected:
  // The headless-only tests below are not parametrized.
  RelayMode Mode() const { return mode_; }
  void SetUp() override {
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info(); info->value_param())
      mode_ = GetParam();
  }

  std::string WriteSettings(const Settings& s) {
    const std::string file = (home_.path() / "tarvex-test.cfg").string();
    WriteFile(file, "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(s.pbxPort) +
                        "\nLoginRequired=0\nIPreconnect=1\nIPreconnectDelay=15\n"
                        "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=" +
                        std::to_string(s.clientPort) + (s.keepHalfClosed ? "\nKeepHalfClosedClients=1" : "") +
                        "\n[System]\nRawLogEnabled=" + (s.rawLog ? "1" : "0") +
                        "\nRawLogFolder=" + (s.rawFolder.empty() ? home_.str() : s.rawFolder) + "\n");
    return file;
  }

  // Starts tarvex on the settings file, in the test's mode.
  std::unique_ptr<ChildProcess> StartTarvex(const std::string& settingsFile) {
    return std::make_unique<ChildProcess>(RelayCommand(mode_, settingsFile),
                                          RelayEnvironment(mode_, home_.path()));
  }

  // Starts tarvex and returns the client port it reports.
  int StartRelay(const Settings& s) {
    tarvex_ = StartTarvex(WriteSettings(s));
    int port = -1;
    if (!tarvex_->WaitOut([&](const std::string& out) { return (port = ReportedClientPort(out)) > 0; })) {
      ADD_FAILURE() << "no listening report; stdout:\n" << tarvex_->Out() << "stderr:\n" << tarvex_->Err();
      return -1;
    }
    return port;
  }

  void CopiesToThreeClients(size_t size, std::vector<std::string> pbxOptions, int readBuffer);

  bool WaitEvent(const std::string& event, int count = 1, Ms timeout = Ms(10000)) {
    return tarvex_->WaitOut(
        [&](const std::string& out) {
          const auto events = OutputEvents(out);
          return std::count(events.begin(), events.end(), event) >= count;
        },
        timeout);
  }

  // Stops tarvex as a service manager would and expects a clean exit.
  void StopRelay() {
    tarvex_->Signal(SIGTERM);
    const auto status = tarvex_->WaitExit(Ms(10000));
    ASSERT_TRUE(status.has_value()) << "tarvex did not end after SIGTERM";
    EXPECT_EQ(*status, 0) << tarvex_->Err();
  }

  TempDir home_;
  std::unique_ptr<ChildProcess> tarvex_;
  RelayMode mode_ = RelayMode::kHeadless;
};

// What only the program without windows does: its start-up failures end it.
using E2eHeadlessTest = E2eTest;

// Reads all clients at once until each holds want.size() bytes or the deadline passes.
void ReadAll(std::vector<TestClient*> clients, size_t size, Ms timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (bool done = false; !done && SteadyClock::now() < deadline;) {
    done = true;
    for (TestClient* c : clients) {
      if (c->Received().size() >= size) continue;
      done = false;
      c->ReadUntil([size](const std::string& got) { return got.size() >= size; }, Ms(20));
    }
  }
}

// Three clients are listed before the PBX is there at all, so each gets the stream from
// its first byte: the link tries a port where nobody listens yet, and the simulator
// starts on it once the clients are in. The port is kept for the test (ReservedPort),
// so nothing else listens there in between.
void E2eTest::CopiesToThreeClients(size_t size, std::vector<std::string> pbxOptions, int readBuffer) {
  const ReservedPort pbxPort;
  const int port = StartRelay(WithPbx(pbxPort.port()));
  ASSERT_GT(port, 0);
  TestClient a = TestClient::ConnectRetrying(port), b = TestClient::ConnectRetrying(port),
             c = TestClient::ConnectRetrying(port, Ms(5000), readBuffer);
  ASSERT_TRUE(WaitEvent("status PBX not connected; Total clients: 3"));
  pbxOptions.insert(pbxOptions.end(), {"--burst", std::to_string(size)});
  SimulatedPbx pbx(pbxOptions, pbxPort.port());
  // A client that never reads is the third one: it must not hold back the other two.
  std::vector<TestClient*> readers{&a, &b};
  if (readBuffer == 0) readers.push_back(&c);
  ReadAll(readers, size, Ms(kSlowBuild ? 60000 : 30000));
  const std::string want = BurstPattern(size);
  for (TestClient* client : readers) {
    client->ReadFor(Ms(200));  // nothing may follow
    EXPECT_TRUE(client->Received() == want) << DescribeDifference(client->Received(), want);
  }
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 3"));
  EXPECT_EQ(OutputEvents(tarvex_->Out()).back(), "status PBX connected; Total clients: 3");
  StopRelay();
}

TEST_P(E2eTest, ThreeClientsGetEveryByteValueInOrder) {
  CopiesToThreeClients(256 * 256 * 2, {}, 0);
}

TEST_P(E2eTest, ThreeClientsGetTensOfMegabytesInOrder) {
  CopiesToThreeClients(kSlowBuild ? 4u << 20 : 24u << 20, {}, 0);
}

TEST_P(E2eTest, ClientThatNeverReadsDoesNotHoldBackOthers) {
  // Its receive buffer is small and it never reads, so its sender is soon stuck.
  CopiesToThreeClients(kSlowBuild ? 2u << 20 : 12u << 20, {}, 4096);
}

TEST_P(E2eTest, LateClientGetsOnlyLaterBytes) {
  std::string replay;
  // Four seconds of records: the late client is listed long before the last, even on a
  // loaded machine.
  for (int i = 0; i < 200; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "record %04d of the late-joiner test\r\n", i);
    replay += line;
  }
  WriteFile(home_.path() / "replay.txt", replay);
  const auto sent = home_.path() / "sent.txt";
  SimulatedPbx pbx(
      {"--replay", (home_.path() / "replay.txt").string(), "--rate", "50", "--record-output", sent.string()});
  const int port = StartRelay(WithPbx(pbx.port()));
  TestClient early = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(early.ReadAtLeast(replay.size() / 10));
  // Whatever the early client holds now went out before the late one was listed.
  const size_t sentBeforeJoin = early.Received().size();
  TestClient late = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 2"));
  const std::string lastLine = replay.substr(replay.rfind("record"));
  // The late client must be in before the stream ends, or it rightly gets nothing.
  ASSERT_EQ(ReadFile(sent).find(lastLine), std::string::npos)
      << "the stream ended before the late client was in";
  ASSERT_TRUE(early.ReadAtLeast(replay.size(), Ms(30000)));
  ASSERT_TRUE(late.ReadUntil(
      [&](const std::string& got) { return got.size() >= lastLine.size() && got.ends_with(lastLine); },
      Ms(30000)));
  EXPECT_EQ(early.Received(), replay);
  const std::string& tail = late.Received();
  EXPECT_GT(tail.size(), 0u);
  EXPECT_LE(tail.size(), replay.size() - sentBeforeJoin);
  EXPECT_TRUE(replay.ends_with(tail)) << "the late client's bytes are not a contiguous tail of the stream";
  StopRelay();
}

TEST_P(E2eTest, SystemLogAndStatusFollowClientsAndLink) {
  SimulatedPbx pbx({"--rate", "2"});
  const int port = StartRelay(WithPbx(pbx.port()));
  // Start-up ends with the first status; a client that came earlier would be counted in it.
  ASSERT_TRUE(WaitEvent("status PBX not connected; Total clients: 0"));
  auto first = std::make_unique<TestClient>(TestClient::ConnectRetrying(port));
  const auto connected = SteadyClock::now();
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 1"));
  // The link follows the first client at the next one-second tick.
  EXPECT_LT(SteadyClock::now() - connected, Ms(3000));
  ASSERT_TRUE(pbx.WaitFor("connected", 1));

  auto second = std::make_unique<TestClient>(TestClient::ConnectRetrying(port));
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 2"));
  first.reset();
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 1", 2));
  second.reset();
  ASSERT_TRUE(WaitEvent("status PBX not connected; Total clients: 0", 2)) << tarvex_->Out();
  // The simulator sees the link go.
  EXPECT_TRUE(pbx.WaitFor("reader left", 1));

  const std::vector<std::string> want{
      "message Accepts request at: 127.0.0.1:" + std::to_string(port),
      "status PBX not connected; Total clients: 0",
      "message New client: 127.0.0.1",
      "status PBX not connected; Total clients: 1",
      "message Trying to connect to the PBX",
      "state PBX successfully connected",
      "status PBX connected; Total clients: 1",
      "message New client: 127.0.0.1",
      "status PBX connected; Total clients: 2",
      "message Client 127.0.0.1 disconnected",
      "status PBX connected; Total clients: 1",
      "message Client 127.0.0.1 disconnected",
      "state PBX disconnected",
      "status PBX not connected; Total clients: 0",
  };
  EXPECT_EQ(OutputEvents(tarvex_->Out()), want);
  StopRelay();
  EXPECT_EQ(WithoutPlatformNotes(tarvex_->Err()), "");
}

TEST_P(E2eTest, ClientInputIsIgnored) {
  const size_t size = 256 * 1024;
  const std::string input = (home_.path() / "pbx-input").string();
  // The PBX starts once the clients are in, at a port kept for it meanwhile.
  const ReservedPort pbxPort;
  const int port = StartRelay(WithPbx(pbxPort.port()));
  TestClient talker = TestClient::ConnectRetrying(port), quiet = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(WaitEvent("status PBX not connected; Total clients: 2"));
  std::string garbage = "LOGIN:\r\nSMDR\r\nPASSWORD:\r\n";
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>(i * 7);
  ASSERT_TRUE(talker.Send(garbage));
  SimulatedPbx pbx({"--burst", std::to_string(size), "--record-input", input}, pbxPort.port());
  const auto stop = SteadyClock::now() + Ms(2500);
  while (SteadyClock::now() < stop && talker.Received().size() < size) {
    ASSERT_TRUE(talker.Send(garbage));
    talker.ReadUntil([](const std::string& got) { return got.size() >= size; }, Ms(50));
  }
  ReadAll({&talker, &quiet}, size, Ms(20000));
  const std::string want = BurstPattern(size);
  EXPECT_TRUE(talker.Received() == want) << DescribeDifference(talker.Received(), want);
  EXPECT_TRUE(quiet.Received() == want) << DescribeDifference(quiet.Received(), want);
  // Nothing a client sends reaches the PBX, and the talker stays a client. (The status
  // line comes from the main thread, which may tell it after the clients have the data.)
  EXPECT_EQ(ReadFile(input), "");
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 2"));
  const auto events = OutputEvents(tarvex_->Out());
  EXPECT_EQ(std::count(events.begin(), events.end(), "message Client 127.0.0.1 disconnected"), 0);
  EXPECT_EQ(events.back(), "status PBX connected; Total clients: 2");
  StopRelay();
}

TEST_P(E2eTest, ClientThatHalfClosesGetsTheWholeStreamWhenKept) {
  const size_t size = 1 << 20;
  const ReservedPort pbxPort;
  Settings kept = WithPbx(pbxPort.port());
  kept.keepHalfClosed = true;
  const int port = StartRelay(kept);
  // As "nc HOST PORT </dev/null": a word, the end of its sending side, then it only reads.
  TestClient halfClosed = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(WaitEvent("status PBX not connected; Total clients: 1"));
  ASSERT_TRUE(halfClosed.Send("hello\n"));
  halfClosed.HalfClose();
  // The PBX starts after the client's end, at a port kept for it meanwhile.
  SimulatedPbx pbx({"--burst", std::to_string(size)}, pbxPort.port());
  ASSERT_TRUE(halfClosed.ReadAtLeast(size, Ms(30000)));
  halfClosed.ReadFor(Ms(200));  // nothing may follow
  const std::string want = BurstPattern(size);
  EXPECT_TRUE(halfClosed.Received() == want) << DescribeDifference(halfClosed.Received(), want);
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 1"));
  const auto events = OutputEvents(tarvex_->Out());
  EXPECT_EQ(std::count(events.begin(), events.end(), "message Client 127.0.0.1 disconnected"), 0);
  EXPECT_EQ(events.back(), "status PBX connected; Total clients: 1");
  StopRelay();
}

TEST_P(E2eTest, ClientsThatCloseOrHalfCloseLeaveAtOnceAndTheLinkClosesAfterTheLast) {
  // The PBX sends its burst and is quiet: no bytes meet the clients after their ends.
  const size_t size = 64 * 1024;
  SimulatedPbx pbx({"--burst", std::to_string(size)});
  const int port = StartRelay(WithPbx(pbx.port()));
  TestClient closing = TestClient::ConnectRetrying(port);
  TestClient halfClosing = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(closing.ReadAtLeast(size, Ms(30000)));
  ASSERT_TRUE(halfClosing.ReadAtLeast(size, Ms(30000)));
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 2"));
  closing.Close();
  ASSERT_TRUE(WaitEvent("status PBX connected; Total clients: 1")) << tarvex_->Out();
  // As "nc HOST PORT </dev/null" does: the end of its sending side is its departure.
  halfClosing.HalfClose();
  ASSERT_TRUE(WaitEvent("message Client 127.0.0.1 disconnected", 2)) << tarvex_->Out();
  EXPECT_TRUE(halfClosing.ReadToEnd(Ms(10000))) << "the relay ends the connection";
  ASSERT_TRUE(WaitEvent("state PBX disconnected")) << tarvex_->Out();
  ASSERT_TRUE(WaitEvent("status PBX not connected; Total clients: 0")) << tarvex_->Out();
  StopRelay();
}

TEST_F(E2eHeadlessTest, ThousandsOfClientsThatConnectAndCloseAreNotCountedAfterTheLast) {
  // Each connects and closes at once, with nothing flowing: every close is its departure,
  // so the count is back to none right after the last, and the link is let go.
  constexpr int kCycles = 2000;
  const ReservedPort pbxPort;
  const int port = StartRelay(WithPbx(pbxPort.port()));
  for (int i = 0; i < kCycles; ++i) {
    TestClient client = TestClient::ConnectRetrying(port);
    client.Close();
  }
  const auto lastClosed = SteadyClock::now();
  // Each departure is told on its own line or counted in a summary a few seconds later;
  // the status line follows the count as it changes.
  int departuresTold = 0;
  std::size_t statusLines = 0;
  std::string lastStatus;
  auto lastStatusSeen = lastClosed;
  const auto allTold = [&](const std::string& out) {
    departuresTold = 0;
    std::size_t statuses = 0;
    for (const std::string& e : OutputEvents(out)) {
      if (e == "message Client 127.0.0.1 disconnected") ++departuresTold;
      if (int n = 0; std::sscanf(e.c_str(), "message %d clients connected and left in the last", &n) == 1)
        departuresTold += n;
      if (e.rfind("status ", 0) == 0) {
        ++statuses;
        lastStatus = e;
      }
    }
    if (statuses != statusLines) {
      statusLines = statuses;
      lastStatusSeen = SteadyClock::now();
    }
    return departuresTold >= kCycles;
  };
  ASSERT_TRUE(tarvex_->WaitOut(allTold, Ms(30000))) << departuresTold << " departures told";
  EXPECT_EQ(departuresTold, kCycles);
  EXPECT_EQ(lastStatus, "status PBX not connected; Total clients: 0");
  const auto took = std::chrono::duration_cast<Ms>(lastStatusSeen - lastClosed);
  // A count held until the next bytes or the keep-alive's minute would show here.
  EXPECT_LT(took, Ms(kSlowBuild ? 15000 : 5000))
      << "Total clients: 0 came " << took.count() << " ms after the last close";
  StopRelay();
}

TEST_P(E2eTest, PbxClosingEachConnectionLosesNoByteForAStayingClient) {
  // Each connection gets the pattern's first bytes and is then closed by the PBX; the
  // link connects anew after its pause, and the client stays throughout. The second
  // connection's bytes follow the first's, complete, once each.
  const size_t perConnection = 40000;
  const auto sent = home_.path() / "pbx-output";
  SimulatedPbx pbx({"--burst", "1000000", "--close-after", std::to_string(perConnection), "--record-output",
                    sent.string()});
  const int port = StartRelay(WithPbx(pbx.port()));
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(WaitEvent("state PBX successfully connected", 2, Ms(30000)));
  ASSERT_TRUE(client.ReadAtLeast(2 * perConnection, Ms(30000)));
  // What the client holds is exactly the start of what the PBX sent, connection after
  // connection (the simulator records a piece just after the socket took it).
  const std::string& got = client.Received();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(sent).size() >= got.size(); }));
  const std::string output = ReadFile(sent);
  EXPECT_TRUE(got == output.substr(0, got.size())) << DescribeDifference(got, output.substr(0, got.size()));
  const std::string once = BurstPattern(perConnection);
  EXPECT_TRUE(got.substr(0, 2 * perConnection) == once + once)
      << DescribeDifference(got.substr(0, 2 * perConnection), once + once);
  // A PBX that closes is no departure of the link: the core never reports it closed.
  const auto events = OutputEvents(tarvex_->Out());
  EXPECT_EQ(std::count(events.begin(), events.end(), "state PBX disconnected"), 0);
  EXPECT_GE(std::count(events.begin(), events.end(), "message Trying to connect to the PBX"), 2);
  StopRelay();
}

TEST_P(E2eTest, RawLogIsByteExactAndAppendedAcrossRestart) {
  TempDir logs;
  const size_t size = 256 * 300;
  SimulatedPbx pbx({"--burst", std::to_string(size)});
  const std::string want = BurstPattern(size);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const int port = StartRelay(WithRawLog(pbx.port(), true, logs.str()));
    TestClient client = TestClient::ConnectRetrying(port);
    ASSERT_TRUE(client.ReadAtLeast(size));
    client.Close();
    ASSERT_TRUE(WaitEvent("state PBX disconnected"));
    // What is still pending is written at shutdown.
    StopRelay();
    std::string expected;
    for (int i = 0; i < run; ++i) expected += want;
    const std::string got = RawLogIn(logs.path());
    EXPECT_TRUE(got == expected) << DescribeDifference(got, expected);
  }
}

TEST_P(E2eTest, RawLogFolderThatAppearsLateGetsEverythingOnce) {
  WaitForTodayToLast();  // the messages name today's file
  TempDir logs;
  const auto folder = logs.path() / "later";
  const size_t size = 256 * 100;
  SimulatedPbx pbx({"--burst", std::to_string(size)});
  const int port = StartRelay(WithRawLog(pbx.port(), true, folder.string()));
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadAtLeast(size));
  const std::string file = (folder / RawLogFileName()).string();
  const std::string failure = "error Failed to save log file: " + file + ": No such file or directory";
  ASSERT_TRUE(WaitEvent(failure));
  std::filesystem::create_directory(folder);
  const std::string want = BurstPattern(size);
  EXPECT_TRUE(WaitUntil([&] { return RawLogSizeIn(folder) >= size; }));
  ASSERT_TRUE(WaitEvent("message Raw log written again: " + file));
  StopRelay();
  EXPECT_EQ(CountEvent(tarvex_->Out(), failure), 1) << "told once, not at every retry";
  const std::string got = RawLogIn(folder);
  EXPECT_TRUE(got == want) << DescribeDifference(got, want);
}

TEST_P(E2eTest, RawLogOffWritesNothing) {
  TempDir logs;
  const size_t size = 256 * 100;
  SimulatedPbx pbx({"--burst", std::to_string(size)});
  const int port = StartRelay(WithRawLog(pbx.port(), false, logs.str()));
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadAtLeast(size));
  StopRelay();
  EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
}

TEST_F(E2eHeadlessTest, StartUpFailureExitsWithStatusOne) {
  HeldPort taken;
  struct Case {
    const char* name;
    std::function<std::string()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"client port in use", [&] { return WriteSettings(WithPbx(1, taken.port())); },
       "Cannot accept requests at 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use"},
      {"settings file unreadable",
       [&] {
         const auto folder = home_.path() / "not-a-file.cfg";
         std::filesystem::create_directory(folder);
         return folder.string();
       },
       "not-a-file.cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = StartTarvex(c.prepare());
    const auto status = process->WaitExit(Ms(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(process->Err().find(c.error), std::string::npos) << process->Err();
  }
  // The failed bind is told once, on standard error (a journal takes both streams);
  // the status on standard output says so too.
  auto process = StartTarvex(cases[0].prepare());
  ASSERT_TRUE(process->WaitExit(Ms(10000)).has_value());
  EXPECT_EQ(CountEvent(process->Out(), "error " + cases[0].error), 0) << process->Out();
  EXPECT_EQ(process->Err(), "tarvex: " + cases[0].error + "\n");
  EXPECT_EQ(CountEvent(process->Out(), "status Not accepting clients; Total clients: 0"), 1)
      << process->Out();
}

TEST_F(E2eHeadlessTest, SettingsFileWithoutReadRightsEndsStartUpAndIsKept) {
  const std::string file = WriteSettings(WithPbx(1));
  const std::string before = ReadFile(file);
  ::chmod(file.c_str(), 0200);
  std::vector<std::string> argv{TARVEX_EXE, "--headless", "--config", file};
  if (::geteuid() == 0) {
    // Root reads the file all the same: the program runs as user 65534, who owns the
    // folder and the file, from a copy of its own so the build folder's rights do not matter.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    if (!OrdinaryUser::CanReach(home_.path())) GTEST_SKIP() << "user 65534 cannot reach " << home_.str();
    const auto copy = home_.path() / "tarvex";
    std::filesystem::copy_file(TARVEX_EXE, copy);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(::lchown(home_.path().c_str(), 65534, 65534), 0);
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            copy.string(),      "--headless",    "--config",      file};
  }
  ChildProcess process(argv, {{"HOME", home_.str()},
                              {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                              {"DISPLAY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt}});
  const auto status = process.WaitExit(Ms(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << process.Err();
  EXPECT_NE(process.Err().find(file), std::string::npos) << process.Err();
  EXPECT_EQ(process.Out().find("Accepts request"), std::string::npos) << process.Out();
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(ReadFile(file), before);
}

TEST_P(E2eTest, SigtermEndsPromptlyWithClientsAndLinkConnecting) {
  // A PBX whose accept queue is full: the connect neither succeeds nor fails.
  HeldPort pbx(0);
  TestClient filler = TestClient::ConnectRetrying(pbx.port());
  const int port = StartRelay(WithPbx(pbx.port()));
  TestClient stuck = TestClient::ConnectRetrying(port, Ms(5000), 4096);
  TestClient reader = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(WaitEvent("message Trying to connect to the PBX"));
  const auto start = SteadyClock::now();
  tarvex_->Signal(SIGTERM);
  const auto status = tarvex_->WaitExit(Ms(10000));
  ASSERT_TRUE(status.has_value()) << "tarvex did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << tarvex_->Err();
  EXPECT_LT(SteadyClock::now() - start, Ms(5000));
  // The clients see the relay go.
  EXPECT_TRUE(reader.ReadToEnd(Ms(2000)));
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eTest, RelayModes(), RelayModeName);

}  // namespace
}  // namespace tarvex::test
