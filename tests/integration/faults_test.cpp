// Faults around the running relay (`tarvex --headless` with real sockets and files):
// the raw log folder vanishing, a file-size limit cutting a raw log write short, the
// PBX resetting the connection while the stream flows and during the login, a client
// resetting while its bytes are being sent, and a storm of clients that come and go.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BytePatterns.h"
#include "FileSizeLimit.h"
#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "ProcessInfo.h"
#include "RawLogFiles.h"
#include "ScriptedPbx.h"
#include "SimulatedPbx.h"
#include "SmallFilesystem.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "platform/InetSocket.h"

namespace tarvex::test {
namespace {

// Closes a connection with a reset (linger 0) instead of an orderly end.
void ResetConnection(TestClient& client) {
  const linger l{1, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  client.Close();
}

// Text lines that differ from each other, so a lost, repeated or misplaced piece shows.
std::string NumberedLines(const std::string& tag, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "%s %05d ...............................\r\n", tag.c_str(), i);
    text += line;
  }
  return text;
}

// Reads a client until it holds want.size() bytes, then a little longer: nothing may follow.
void ExpectExactlyWithin(TestClient& client, const std::string& want, Ms timeout) {
  client.ReadAtLeast(want.size(), timeout);
  client.ReadFor(Ms(200));
  EXPECT_TRUE(client.Received() == want) << DescribeDifference(client.Received(), want);
}

class FaultsTest : public ::testing::TestWithParam<RelayMode> {
 protected:
  TempDir home_;
  HeadlessRelay relay_{home_.path() / "settings", GetParam()};

  static void ExpectExactly(TestClient& client, const std::string& want, Ms timeout) {
    ExpectExactlyWithin(client, want, timeout);
  }

  void StopRelay() {
    const auto status = relay_.Stop();
    ASSERT_TRUE(status.has_value()) << "tarvex did not end after SIGTERM";
    EXPECT_EQ(*status, 0) << relay_.process().Err();
  }
};

// The folder is moved away (so the test keeps what was in it) while the stream flows,
// which to the relay is the folder disappearing, and later made again: the bytes that
// could not be written meanwhile go into the new folder's file, each byte once.
TEST_P(FaultsTest, RawLogFolderRemovedAndRecreatedWhileRunning) {
  WaitForTodayToLast();  // the messages name today's file
  const auto folder = home_.path() / "logs";
  const auto gone = home_.path() / "logs-removed";
  std::filesystem::create_directory(folder);
  const int lines = 900;
  SimulatedPbx pbx({"--stamp", "--rate", "300", "--count", std::to_string(lines)});
  RelaySettings s;
  s.pbxPort = pbx.port();
  s.rawLog = true;
  s.rawFolder = folder.string();
  const int port = relay_.Start(s);
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  const auto file = folder / RawLogFileName();
  ASSERT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; }));

  std::filesystem::rename(folder, gone);
  ASSERT_TRUE(
      relay_.WaitEvent("error Failed to save log file: " + file.string() + ": No such file or directory"));
  std::filesystem::create_directory(folder);

  const size_t total = static_cast<size_t>(lines) * 80;  // every stamp line is 80 bytes
  ASSERT_TRUE(client.ReadAtLeast(total, Ms(20000)));
  const auto written = [&] { return RawLogIn(gone) + RawLogIn(folder); };
  EXPECT_TRUE(WaitUntil([&] { return written().size() >= total; }));
  StopRelay();
  EXPECT_GT(ReadFile(file).size(), 0u) << "nothing was written after the folder came back";
  EXPECT_TRUE(written() == client.Received()) << DescribeDifference(written(), client.Received());
  EXPECT_EQ(client.Received().size(), total);
}

// A file-size limit stops a raw log write part-way: the file holds exactly the bytes up
// to the limit, the relay reports the failure and goes on, and once the limit is
// lifted the rest follows, each byte once and in order.
TEST_P(FaultsTest, RawLogWriteCutShortByAFileSizeLimitLosesAndRepeatsNothing) {
  WaitForTodayToLast();  // the limit is met in today's file
  const auto folder = home_.path() / "logs";
  std::filesystem::create_directory(folder);
  const size_t size = 256 * 1000;
  const rlim_t limit = 100003;  // inside a chunk, a flush and a 256-byte block
  // The PBX starts once the client is in, at a port kept for it meanwhile.
  const ReservedPort pbxPort;
  RelaySettings s;
  s.pbxPort = pbxPort.port();
  s.rawLog = true;
  s.rawFolder = folder.string();
  relay_.WriteSettings(s);
  relay_.Launch();
  ASSERT_TRUE(SetFileSizeLimit(relay_.pid(), limit));
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0);
  // Listed before the PBX is there, so the client gets the stream from its first byte.
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("status PBX not connected; Total clients: 1"));
  SimulatedPbx pbx({"--burst", std::to_string(size)}, pbxPort.port());
  ASSERT_TRUE(client.ReadAtLeast(size, Ms(20000)));
  const auto file = folder / RawLogFileName();
  const std::string failure = "error Failed to save log file: " + file.string() + ": File too large";
  ASSERT_TRUE(relay_.WaitEvent(failure))
      << relay_.process().Out() << "exit status " << relay_.process().WaitExit(Ms(0)).value_or(-1);
  EXPECT_EQ(ReadFile(file), BurstPattern(limit));
  EXPECT_EQ(relay_.process().WaitExit(Ms(0)), std::nullopt) << "the relay ended at the file-size limit";

  ASSERT_TRUE(SetFileSizeLimit(relay_.pid(), RLIM_INFINITY));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(file).size() >= size; }));
  ASSERT_TRUE(relay_.WaitEvent("message Raw log written again: " + file.string()));
  StopRelay();
  const std::string want = BurstPattern(size);
  EXPECT_TRUE(ReadFile(file) == want) << DescribeDifference(ReadFile(file), want);
  EXPECT_TRUE(client.Received() == want) << DescribeDifference(client.Received(), want);
  EXPECT_EQ(relay_.Count(failure), 1) << "told once, not at every retry";
}

// The PBX resets the connection while the stream flows: what arrived before the reset
// is passed on once, nothing is made up, and the next connection's bytes follow.
TEST_P(FaultsTest, PbxResettingTheConnectionMidReadIsFollowedByANewConnection) {
  const std::string first = NumberedLines("first", 40), cut = NumberedLines("cut", 40),
                    second = NumberedLines("second", 40);
  // No pause between the pieces: the reset comes while the relay is still reading.
  ScriptedPbx pbx(
      ScriptedPbx::PerConnection{{{SendStep(first), SendStep(cut), ResetStep()}, {SendStep(second)}}});
  const auto logs = home_.path() / "logs";
  std::filesystem::create_directory(logs);
  RelaySettings s;
  s.pbxPort = pbx.Port();
  s.rawLog = true;
  s.rawFolder = logs.string();
  const int port = relay_.Start(s);
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadUntil([&](const std::string& got) { return got.ends_with(second); }, Ms(20000)))
      << relay_.process().Out();
  client.ReadFor(Ms(200));
  const std::string& got = client.Received();
  // first, then as much of cut as arrived before the reset, then second.
  ASSERT_TRUE(got.starts_with(first)) << got;
  ASSERT_TRUE(got.ends_with(second)) << got;
  ASSERT_GE(got.size(), first.size() + second.size());
  const std::string middle = got.substr(first.size(), got.size() - first.size() - second.size());
  EXPECT_TRUE(cut.starts_with(middle)) << "between the connections: " << middle;
  // The link's states are told by the main thread, not before the client has the bytes.
  EXPECT_TRUE(relay_.WaitEvent("state PBX successfully connected", 2)) << relay_.process().Out();
  EXPECT_EQ(relay_.Count("state PBX successfully connected"), 2);
  EXPECT_EQ(relay_.Count("error Connection failed!"), 0);
  // The raw log holds the same bytes once everything pending is written.
  EXPECT_TRUE(WaitUntil([&] { return RawLogSizeIn(logs) >= got.size(); }));
  StopRelay();
  EXPECT_TRUE(RawLogIn(logs) == got) << DescribeDifference(RawLogIn(logs), got);
}

// True while /proc/net/tcp lists an established IPv4 connection from the local port to
// the remote one (both: another test's connection may share one of the numbers).
bool EstablishedFrom(int localPort, int remotePort) {
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  const auto portOf = [](const std::string& address) {
    return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (portOf(local) == localPort && portOf(remote) == remotePort && state == "01") return true;
  }
  return false;
}

// The PBX accepts, sends and resets before the relay's connect has seen the connection
// made: the connection counts as made, and what the PBX sent is read, not dropped.
TEST_P(FaultsTest, PbxResettingRightAfterAcceptingStillDeliversWhatItSent) {
  HeldPort pbx;
  const std::string records = NumberedLines("early", 20);
  bool resetDone = false;
  // The connect asks whether to stop before it starts and while it waits; once the
  // connection is in the PBX's queue, the PBX accepts, sends and resets.
  const auto acceptSendAndReset = [&] {
    pollfd waiting{pbx.fd(), POLLIN, 0};
    if (resetDone || ::poll(&waiting, 1, 200) != 1) return false;
    resetDone = true;
    Fd conn(::accept(pbx.fd(), nullptr, nullptr));
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(::send(conn.get(), records.data(), records.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(records.size()));
    const linger l{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    conn.Reset();
    // The reset has reached the connecting side once its connection is no longer established.
    EXPECT_TRUE(WaitUntil([&] { return !EstablishedFrom(ntohs(peer.sin_port), pbx.port()); }));
    return false;
  };
  std::string error;
  InetSocket link = InetSocket::Connect("127.0.0.1", pbx.port(), acceptSendAndReset, &error);
  ASSERT_TRUE(resetDone);
  ASSERT_TRUE(link.IsOpen()) << error;
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = link.Recv(buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, records);
}

// The PBX resets the connection between the login prompt and the password prompt: the
// login fails, the relay connects anew, logs in, and passes on only what follows the
// login; nothing of either dialogue reaches the clients.
TEST_P(FaultsTest, PbxResettingTheConnectionMidLoginIsFollowedByANewLogin) {
  const std::string records = NumberedLines("record", 30);
  // Longer than 80 bytes, so the relay's reply window closes as soon as it is read.
  const std::string welcome = "WELCOME " + std::string(90, '=') + "\r\n";
  ScriptedPbx pbx(ScriptedPbx::PerConnection{{
      {SendStep("LOGIN:"), AwaitLinesStep(1), ResetStep()},
      {SendStep("LOGIN:"), AwaitLinesStep(1), SendStep("PASSWORD:"), AwaitLinesStep(2), SendStep(welcome),
       PauseStep(500), SendStep(records)},
  }});
  RelaySettings s;
  s.pbxPort = pbx.Port();
  s.loginRequired = true;
  s.login = "smdr";
  s.password = "pw-mid-login";
  const int port = relay_.Start(s);
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ExpectExactly(client, records, Ms(20000));
  EXPECT_EQ(pbx.Received(0), "smdr\r\n");
  EXPECT_EQ(pbx.Received(1), "smdr\r\npw-mid-login\r\n");
  // The reset ends the first dialogue: a failed login, and the PBX's drop said as such.
  // The last of it is told by the main thread, not before the client has the records.
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected")) << relay_.process().Out();
  const std::vector<std::string> link{
      "message Trying to connect to the PBX", "error Connection failed!", "error PBX closed the connection",
      "message Trying to connect to the PBX", "state PBX successfully connected"};
  std::vector<std::string> seen;
  for (const auto& e : relay_.Events())
    if (e.rfind("status", 0) != 0 && e.find("client") == std::string::npos &&
        e.rfind("message Accepts", 0) != 0)
      seen.push_back(e);
  EXPECT_EQ(seen, link);
  StopRelay();
}

// A client that does not read is reset while its sender has bytes in flight: it leaves
// like any other client, and the other client gets every byte once, in order.
TEST_P(FaultsTest, ClientResettingMidSendLeavesAndTheOthersGetEverything) {
  const size_t size = kSlowBuild ? 3u << 20 : 12u << 20;
  // Both processes start before the clients connect: a child started later would
  // inherit the clients' sockets and keep a reset connection open.
  SimulatedPbx pbx({"--burst", std::to_string(size)});
  RelaySettings s;
  s.pbxPort = pbx.port();
  const int port = relay_.Start(s);
  ASSERT_GT(port, 0);
  // The link opens once the reader is listed, so it gets the burst from its first byte.
  TestClient reader = TestClient::ConnectRetrying(port);
  TestClient stuck = TestClient::ConnectRetrying(port, Ms(5000), 4096);
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1", 2));
  // By now the stuck client's window is full and its sender holds far more than fits.
  ASSERT_TRUE(reader.ReadAtLeast(size / 2, Ms(30000)));
  int waiting = 0;
  ::ioctl(stuck.fd(), FIONREAD, &waiting);
  EXPECT_GT(waiting, 0);
  EXPECT_LT(static_cast<size_t>(waiting), size / 4);
  ResetConnection(stuck);
  ASSERT_TRUE(relay_.WaitEvent("message Client 127.0.0.1 disconnected"))
      << relay_.process().Out() << relay_.process().Err();
  ExpectExactly(reader, BurstPattern(size), Ms(kSlowBuild ? 60000 : 30000));
  EXPECT_TRUE(relay_.WaitEvent("status PBX connected; Total clients: 1"));
  EXPECT_EQ(relay_.LastStatus(), "status PBX connected; Total clients: 1");
  StopRelay();
}

// Bounds the address space of a running process, as `prlimit --pid PID --as=BYTES:` does:
// the soft limit only, so the bound can be lifted again.
bool LimitAddressSpace(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// Memory runs out while a client that never reads holds more than the process may map:
// the relay lives, drops that client with a line saying memory ran out, and the reader
// gets every byte. The address space is bounded (prlimit --as) once the link is open
// (every thread made) and before the burst (the simulator waits 2 s after the relay's
// connection), at what the relay maps then and a little more, far below what the stuck
// client's backlog limit would let it hold.
TEST(MemoryShortageTest, AStuckClientPastWhatMemoryHoldsIsDroppedAndTheReaderGetsEverything) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime maps far more address space than any bound here allows";
#endif
  const size_t size = kSlowBuild ? 96u << 20 : 256u << 20;
  constexpr long kHeadroomKiB = 64 * 1024;
  TempDir home;
  HeadlessRelay relay(home.path() / "settings");
  SimulatedPbx pbx({"--burst", std::to_string(size), "--silence", "2"});
  RelaySettings s;
  s.pbxPort = pbx.port();
  s.systemLines = "[Clients]\nMaxClientBacklogKB=2000000\n";
  const int port = relay.Start(s);
  ASSERT_GT(port, 0);
  TestClient reader = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay.WaitEvent("state PBX successfully connected"));
  const long mapped = MappedKiBOf(relay.pid());
  ASSERT_GT(mapped, 0);
  ASSERT_TRUE(LimitAddressSpace(relay.pid(), static_cast<rlim_t>(mapped + kHeadroomKiB) * 1024))
      << std::strerror(errno);
  TestClient stuck = TestClient::ConnectRetrying(port, Ms(5000), 4096);
  ASSERT_TRUE(relay.WaitEvent("message New client: 127.0.0.1", 2));

  const std::regex dropped("error Client 127\\.0\\.0\\.1 dropped: \\d+ KB not read, out of memory");
  const auto droppedLines = [&] {
    int n = 0;
    for (const std::string& event : relay.Events()) n += std::regex_match(event, dropped) ? 1 : 0;
    return n;
  };
  ExpectExactlyWithin(reader, BurstPattern(size), Ms(kSlowBuild ? 90000 : 30000));
  EXPECT_EQ(droppedLines(), 1) << relay.process().Out() << relay.process().Err();
  EXPECT_TRUE(relay.WaitEvent("status PBX connected; Total clients: 1")) << relay.process().Out();
  EXPECT_EQ(relay.process().Err().find("worker thread ended"), std::string::npos) << relay.process().Err();
  const auto status = relay.Stop();
  ASSERT_TRUE(status.has_value()) << "tarvex did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << relay.process().Err();
}

// An address space too small for the PBX link's thread: the link stays closed with a line
// saying why (once), the relay lives, and once there is room again the next tick opens it.
TEST(MemoryShortageTest, ALinkWhoseThreadCannotBeMadeOpensOnceThereIsRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime maps far more address space than any bound here allows";
#endif
  TempDir home;
  HeadlessRelay relay(home.path() / "settings");
  SimulatedPbx pbx({"--stamp", "--rate", "50"});
  RelaySettings s;
  s.pbxPort = pbx.port();
  const int port = relay.Start(s);
  ASSERT_GT(port, 0);
  const long mapped = MappedKiBOf(relay.pid());
  ASSERT_GT(mapped, 0);
  // Less than a thread's stack more than it maps now.
  ASSERT_TRUE(LimitAddressSpace(relay.pid(), static_cast<rlim_t>(mapped + 1024) * 1024))
      << std::strerror(errno);
  TestClient reader = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay.WaitEvent("error Cannot open the PBX link: Resource temporarily unavailable"))
      << relay.process().Out() << relay.process().Err();
  ASSERT_TRUE(LimitAddressSpace(relay.pid(), RLIM_INFINITY)) << std::strerror(errno);
  ASSERT_TRUE(relay.WaitEvent("state PBX successfully connected")) << relay.process().Out();
  EXPECT_TRUE(reader.ReadAtLeast(160, Ms(10000)));
  EXPECT_EQ(relay.Count("error Cannot open the PBX link: Resource temporarily unavailable"), 1);
  const auto status = relay.Stop();
  ASSERT_TRUE(status.has_value()) << "tarvex did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << relay.process().Err();
}

// 500 clients connect and vanish within about a second (an orderly close, a reset, a
// few bytes sent first, or held until the last one is in) while one client reads the
// stream: it gets every byte once, each arrival and departure is reported (one by one
// or in a summary), and the relay's threads and descriptors come back to what they were.
TEST_P(FaultsTest, FiveHundredClientsConnectingAndVanishingLeaveNothingBehind) {
  const int lines = 1500;
  std::string replay = NumberedLines("storm", lines);
  WriteFile(home_.path() / "replay.txt", replay);
  SimulatedPbx pbx({"--replay", (home_.path() / "replay.txt").string(), "--rate", "500"});
  RelaySettings s;
  s.pbxPort = pbx.port();
  const int port = relay_.Start(s);
  ASSERT_GT(port, 0);
  TestClient steady = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("status PBX connected; Total clients: 1"));
  ASSERT_TRUE(steady.ReadAtLeast(1));
  const pid_t pid = relay_.pid();
  // The window's drawing starts pooled threads of the toolkit's, which it keeps for 30 s
  // after their work: the relay's own are counted (a failure lists them all).
  const OwnHoldings before = OwnHoldingsOf(pid);

  const int storm = 500;
  std::vector<TestClient> held;
  for (int i = 0; i < storm; ++i) {
    TestClient c = TestClient::ConnectRetrying(port);
    switch (i % 4) {
      case 0:
        c.Close();
        break;
      case 1:
        ResetConnection(c);
        break;
      case 2:
        c.Send("hello from a client that leaves\r\n");
        c.Close();
        break;
      default:
        held.push_back(std::move(c));
    }
    if (i % 50 == 0) steady.ReadFor(Ms(1));  // keeps the steady client's window open
  }
  held.clear();

  // Each arrival and departure is told, one by one or in a summary of many.
  const Ms settle(kSlowBuild ? 60000 : 20000);
  ASSERT_TRUE(relay_.process().WaitOut(
      [&](const std::string& out) { return ClientsTold(out, "127.0.0.1", true) >= storm; }, settle))
      << ClientsTold(relay_.process().Out(), "127.0.0.1", true);
  EXPECT_EQ(ClientsTold(relay_.process().Out(), "127.0.0.1", true), storm);
  EXPECT_EQ(ClientsTold(relay_.process().Out(), "127.0.0.1", false), storm + 1);
  // A storm costs a few lines, not one per event.
  EXPECT_LT(relay_.Count("message Client 127.0.0.1 disconnected"), storm / 2);
  ExpectExactly(steady, replay, Ms(20000));
  EXPECT_TRUE(relay_.WaitLastStatus("status PBX connected; Total clients: 1")) << relay_.LastStatus();
  EXPECT_TRUE(WaitFor([&] { return OwnHoldingsOf(pid) == before; }, settle,
                      "the relay's threads and descriptors to come back to what they were"))
      << "threads " << OwnHoldingsOf(pid).threads << " (before " << before.threads << "), descriptors "
      << OwnHoldingsOf(pid).descriptors << " (before " << before.descriptors << "); "
      << DescribeThreadsAndDescriptors(pid);
  StopRelay();
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultsTest, RelayModes(), RelayModeName);

// 3,000 clients connect and reset as fast as they can while nobody reads the relay's
// standard output and one client reads the stream: the relay goes on serving (the reader
// gets every byte), memory stays bounded, SIGTERM ends it at once, and the log holds a few
// hundred lines that still account for every client.
TEST(FloodTest, ThreeThousandClientsConnectingAndResettingCostAFewLinesAndNoWait) {
  TempDir home;
  HeadlessRelay relay(home.path() / "settings");
  const int lines = 3000;
  const std::string replay = NumberedLines("flood", lines);
  WriteFile(home.path() / "replay.txt", replay);
  SimulatedPbx pbx({"--replay", (home.path() / "replay.txt").string(), "--rate", "500"});
  RelaySettings s;
  s.pbxPort = pbx.port();
  const int port = relay.Start(s);
  ASSERT_GT(port, 0);
  TestClient reader = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay.WaitEvent("status PBX connected; Total clients: 1"));
  ASSERT_TRUE(reader.ReadAtLeast(1));
  const pid_t pid = relay.pid();
  const long residentBefore = ResidentKiBOf(pid);

  relay.process().PaceOut(0);
  const int flood = 3000;
  long residentMost = residentBefore;
  for (int i = 0; i < flood; ++i) {
    TestClient c = TestClient::ConnectRetrying(port);
    ResetConnection(c);
    if (i % 100 == 0) {
      reader.ReadFor(Ms(1));  // keeps the reader's window open
      residentMost = std::max(residentMost, ResidentKiBOf(pid));
    }
  }
  // Still serving while its standard output stands still.
  const std::size_t before = reader.Received().size();
  EXPECT_TRUE(reader.ReadAtLeast(before + 1000, Ms(10000)));
  residentMost = std::max(residentMost, ResidentKiBOf(pid));
  EXPECT_LT(residentMost - residentBefore, 32 * 1024) << residentBefore << " KiB before";

  // Every departure is told, one by one or in a summary.
  relay.process().PaceOut(std::nullopt);
  const Ms settle(kSlowBuild ? 60000 : 30000);
  EXPECT_TRUE(relay.process().WaitOut(
      [&](const std::string& out) { return ClientsTold(out, "127.0.0.1", true) >= flood; }, settle))
      << ClientsTold(relay.process().Out(), "127.0.0.1", true);

  relay.process().PaceOut(0);
  const auto stopAt = SteadyClock::now();
  relay.process().Signal(SIGTERM);
  const auto status = relay.process().WaitExit(Ms(10000));
  const auto stopTook = std::chrono::duration_cast<Ms>(SteadyClock::now() - stopAt);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Within a second on a quiet machine; the bound leaves room for a loaded one.
  EXPECT_LT(stopTook, Ms(kSlowBuild ? 10000 : 3000));
  relay.process().PaceOut(std::nullopt);
  // The reader got the stream whole and in order up to the relay's end.
  reader.ReadFor(Ms(500));
  const std::string& got = reader.Received();
  EXPECT_GT(got.size(), before);
  EXPECT_TRUE(replay.compare(0, got.size(), got) == 0)
      << DescribeDifference(got, replay.substr(0, got.size()));

  const std::string out = relay.process().Out();
  const auto outLines = std::count(out.begin(), out.end(), '\n');
  EXPECT_LT(outLines, 400) << out;
  EXPECT_EQ(ClientsTold(out, "127.0.0.1", true), flood);
  EXPECT_EQ(ClientsTold(out, "127.0.0.1", false), flood + 1);
  std::printf(
      "[ measured ] %d clients: %ld log lines, resident %ld -> at most %ld KiB, SIGTERM to exit %lld ms\n",
      flood, static_cast<long>(outLines), residentBefore, residentMost,
      static_cast<long long>(stopTook.count()));
}

// The raw log's disk is full (a 2 MB file system of its own; without root, a file-size
// limit of 2 MB) during a large burst: the relay's memory stays within 64 MB beside the
// raw log's backlog limit, the client gets every byte, the failure is told once with
// the system's reason, and when the disk has room again one line tells what the raw log
// missed and one that it is written again; the file holds the stream's first bytes.
TEST(FullDiskTest, ABurstAgainstAFullDiskKeepsMemoryBoundedAndTellsWhyOnce) {
  WaitForTodayToLast();  // the messages name today's file
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr int kBacklogMB = 16;
  const std::size_t size = (kSlowBuild ? 24 : 160) * kMiB;
  TempDir home;
  const auto folder = home.path() / "logs";
  SmallFilesystem disk(folder, 2 * kMiB);
  HeadlessRelay relay(home.path() / "settings");
  const ReservedPort pbxPort;
  RelaySettings s;
  s.pbxPort = pbxPort.port();
  s.rawLog = true;
  s.rawFolder = folder.string();
  relay.WriteSettings(s);
  std::ofstream(relay.SettingsFile(), std::ios::app) << "RawLogBacklogMB=" << kBacklogMB << "\n";
  relay.Launch();
  std::string reason = "No space left on device";
  if (!disk.Mounted()) {
    std::cerr << "note: " << disk.Problem() << "; the disk is a file-size limit instead\n";
    ASSERT_TRUE(SetFileSizeLimit(relay.pid(), 2 * kMiB));
    reason = "File too large";
  }
  const int port = relay.WaitListening();
  ASSERT_GT(port, 0) << relay.process().Out();
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay.WaitEvent("status PBX not connected; Total clients: 1"));

  std::atomic<long long> largest{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      largest.store(std::max(largest.load(), ResidentBytesOf(relay.pid())));
      std::this_thread::sleep_for(Ms(10));  // the sampling pace
    }
  });
  SimulatedPbx pbx({"--burst", std::to_string(size)}, pbxPort.port());
  std::size_t received = 0;
  bool whole = true;
  while (received < size) {
    if (!client.ReadAtLeast(1, Ms(30000))) break;
    whole = whole && client.Received() == BurstPattern(client.Received().size(), received);
    received += client.Received().size();
    client.ClearReceived();
  }
  sampling.store(false);
  sampler.join();
  EXPECT_EQ(received, size);
  EXPECT_TRUE(whole) << "the client's bytes differ from the PBX's";
  if (!kSlowBuild) {
    EXPECT_LT(largest.load(), static_cast<long long>((64 + kBacklogMB) * kMiB))
        << "resident memory of the relay during the burst";
  }
  std::cerr << "note: largest resident memory " << largest.load() / 1024 << " KB\n";

  const auto file = folder / RawLogFileName();
  const std::string failure = "error Failed to save log file: " + file.string() + ": " + reason;
  ASSERT_TRUE(relay.WaitEvent(failure)) << relay.process().Out();
  if (disk.Mounted()) {
    ASSERT_TRUE(disk.Resize(256 * kMiB));
  } else {
    ASSERT_TRUE(SetFileSizeLimit(relay.pid(), RLIM_INFINITY));
  }
  ASSERT_TRUE(relay.WaitEvent("message Raw log written again: " + file.string())) << relay.process().Out();
  const std::string missedPrefix = "error Raw log missed ";
  ASSERT_TRUE(relay.process().WaitOut(
      [&](const std::string& out) {
        const auto events = OutputEvents(out);
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.rfind(missedPrefix, 0) == 0; });
      },
      Ms(10000)))
      << relay.process().Out();
  const auto status = relay.Stop();
  ASSERT_TRUE(status.has_value());
  const std::string kept = ReadFile(file);
  EXPECT_GE(kept.size(), 2 * kMiB);
  EXPECT_LT(kept.size(), size);
  EXPECT_TRUE(kept == BurstPattern(kept.size())) << "the raw log is not the stream's first bytes";
  int missedLines = 0;
  for (const std::string& event : OutputEvents(relay.process().Out())) {
    if (event.rfind(missedPrefix, 0) != 0) continue;
    ++missedLines;
    const int said = std::atoi(event.c_str() + missedPrefix.size());
    EXPECT_EQ(said, static_cast<int>((size - kept.size() + 1023) / 1024)) << event;
    EXPECT_EQ(event.substr(event.find(" KB")), " KB while it could not be written");
  }
  EXPECT_EQ(missedLines, 1);
  EXPECT_EQ(relay.Count(failure), 1) << relay.process().Out();
  EXPECT_EQ(relay.Count("message Raw log written again: " + file.string()), 1);
}

// A burst as fast as the exchange can send, with a backlog limit small enough that any
// disk falls behind it: the raw log holds the reader back while it writes, so the day
// file equals the client's stream and nothing is told as missed.
TEST(FullDiskTest, ABurstFasterThanTheDiskLosesNothingInTheRawLog) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t size = (kSlowBuild ? 24 : 128) * kMiB;
  TempDir home;
  const auto folder = home.path() / "logs";
  std::filesystem::create_directories(folder);
  HeadlessRelay relay(home.path() / "settings");
  const ReservedPort pbxPort;
  RelaySettings s;
  s.pbxPort = pbxPort.port();
  s.rawLog = true;
  s.rawFolder = folder.string();
  relay.WriteSettings(s);
  std::ofstream(relay.SettingsFile(), std::ios::app) << "RawLogBacklogMB=1\n";
  relay.Launch();
  const int port = relay.WaitListening();
  ASSERT_GT(port, 0) << relay.process().Out();
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay.WaitEvent("status PBX not connected; Total clients: 1"));
  SimulatedPbx pbx({"--burst", std::to_string(size)}, pbxPort.port());
  std::size_t received = 0;
  bool whole = true;
  while (received < size) {
    if (!client.ReadAtLeast(1, Ms(30000))) break;
    whole = whole && client.Received() == BurstPattern(client.Received().size(), received);
    received += client.Received().size();
    client.ClearReceived();
  }
  EXPECT_EQ(received, size);
  EXPECT_TRUE(whole) << "the client's bytes differ from the PBX's";
  const auto status = relay.Stop();
  ASSERT_TRUE(status.has_value());
  const std::string kept = RawLogIn(folder);
  EXPECT_EQ(kept.size(), size);
  EXPECT_TRUE(kept == BurstPattern(size)) << "the raw log is not the client's stream";
  EXPECT_EQ(relay.process().Out().find("Raw log missed"), std::string::npos) << relay.process().Out();
}

}  // namespace
}  // namespace tarvex::test
