// The relay run as a server for years, end to end: tarvex --headless as a process with a
// settings file of the test's own, tarvex-pbxsim as the PBX and real sockets and files.
// Owner-only files, settings that say what is wrong, reload on SIGHUP, who may connect,
// a link kept open without clients, and the service manager's notifications.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BytePatterns.h"
#include "ChildProcess.h"
#include "Fd.h"
#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "RawLogFiles.h"
#include "ScopedUmask.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "admin/ServiceNotifier.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. Masking with 07777
// drops the file type but keeps the setuid, setgid and sticky bits, so comparing with 0600 also
// proves those are off. If the lookup fails the test is marked failed and the result is 0, because
// st starts zeroed.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A settings file's text: [PBX], [Clients] and [System] with the test's values, the
// client port on 127.0.0.1 unless the lines given override it.
std::string SettingsText(int pbxPort, int clientPort, const std::string& pbxLines = "",
                         const std::string& clientLines = "", const std::string& systemLines = "") {
  // Lines handed in must end with their own newline, otherwise the next section header would be
  // glued to them. A client port of 0 lets the system choose a free port, which the tests then
  // read from the relay's output.
  return "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) + "\n" + pbxLines +
         "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=" + std::to_string(clientPort) + "\n" +
         clientLines + "[System]\n" + systemLines;
}

// A connection to address:port (IPv4 or IPv6) from the local address source; what
// arrives is read until the peer closes or the time is up.
struct Connection {
  // Invalid when binding or connecting failed; Connected() and Read() both go by this.
  Fd fd;
  std::string received;
  // Set on an orderly close and on a receive error such as a reset alike, so a refused client is
  // recognised whichever way the connection ends.
  bool closedByPeer = false;

  static Connection Open(const std::string& source, const std::string& address, int port) {
    // A colon occurs in IPv6 text addresses but not in IPv4 ones, so the destination alone picks
    // the family. The source must be of the same family.
    const bool v6 = address.find(':') != std::string::npos;
    Connection c;
    c.fd = Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed storage leaves the source port at 0, so the system picks a free one and repeated
    // connections from one address don't collide.
    sockaddr_storage from{}, to{};
    socklen_t length = 0;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(from);
      auto& b = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = b.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, source.c_str(), &a.sin6_addr);
      ::inet_pton(AF_INET6, address.c_str(), &b.sin6_addr);
      b.sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof(sockaddr_in6);
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(from);
      auto& b = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = b.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
      ::inet_pton(AF_INET, address.c_str(), &b.sin_addr);
      b.sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof(sockaddr_in);
    }
    // The connect is skipped when the bind fails, so a connection can't go out from an address
    // other than the one asked for. Either failure closes the socket.
    if (::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&from), length) != 0 ||
        ::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0)
      c.fd.Reset();
    return c;
  }
  bool Connected() const { return fd.valid(); }
  // Reads until at least count bytes came, the peer closed, or the time is up.
  void Read(std::size_t count, Ms timeout) {
    // The deadline is fixed once, so data that trickles in can't stretch the wait beyond the
    // timeout.
    const auto deadline = SteadyClock::now() + timeout;
    while (fd.valid() && !closedByPeer && received.size() < count) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
      if (left <= 0) return;
      pollfd p{fd.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop's head, where the time left is
      // worked out anew and ends the wait once it is used up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      // Up to a full buffer is taken at a time, so received may end up longer than count; callers
      // compare with "at least".
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByPeer = true;
        return;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

// The port of the last "Accepts request at: <address>:<port>" line for address.
int ListeningPortFor(const std::string& out, const std::string& address) {
  const std::string prefix = "message Accepts request at: " + address + ":";
  int port = -1;
  for (const std::string& event : OutputEvents(out))
    if (event.rfind(prefix, 0) == 0) port = std::stoi(event.substr(prefix.size()));
  // Later matches overwrite earlier ones; with no match this is -1, which callers test as "not
  // listening yet".
  return port;
}

// Gives each test a folder and a relay of its own. A test may launch the relay several times,
// rewriting the settings file before each start. Tests that need a special environment run their
// own ChildProcess and borrow just the settings path from relay_.
class OperationsTest : public ::testing::Test {
 protected:
  // Starts tarvex --headless on the settings text; the client port it reports, or -1.
  int Start(const std::string& settings) {
    WriteFile(relay_.SettingsFile(), settings);
    relay_.Launch();
    const int port = relay_.WaitListening();
    // ADD_FAILURE does not leave the test, so callers follow up with an assertion that the port is
    // above 0 before using it.
    if (port < 0) ADD_FAILURE() << "no listening report; stdout:\n" << Out() << "stderr:\n" << Err();
    return port;
  }
  // Starts tarvex on the settings text and waits until it listens on address; its port.
  int StartOn(const std::string& settings, const std::string& address) {
    WriteFile(relay_.SettingsFile(), settings);
    relay_.Launch();
    int port = -1;
    // The predicate stores the port as it looks, so when the wait succeeds port already holds the
    // answer, and when it runs out port is still -1.
    relay_.process().WaitOut(
        [&](const std::string& out) { return (port = ListeningPortFor(out, address)) > 0; });
    if (port < 0) ADD_FAILURE() << "no listening report; stdout:\n" << Out() << "stderr:\n" << Err();
    return port;
  }
  std::string Out() { return relay_.process().Out(); }
  std::string Err() { return relay_.process().Err(); }
  void StopRelay() {
    const auto status = relay_.Stop();
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on with
    // its own checks.
    ASSERT_TRUE(status.has_value()) << "tarvex did not end after SIGTERM";
    EXPECT_EQ(*status, 0) << Err();
  }

  // Must stay declared before relay_, which is built from its path; members are destroyed in
  // reverse order, so the relay goes before the folder does.
  TempDir home_;
  HeadlessRelay relay_{home_.path() / "settings"};
};

TEST_F(OperationsTest, FilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
  SimulatedPbx pbx({"--burst", "1000"});
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const ScopedUmask umask(mask);
    // The settings folder of a file that is not there yet is made by the program.
    const fs::path fresh = home_.path() / ("fresh" + std::to_string(mask)) / "deeper";
    ChildProcess setPassword({TARVEX_EXE, "--set-password", "--config", (fresh / "tarvex.cfg").string()},
                             RelayEnvironment(RelayMode::kHeadless, home_.path()));
    ASSERT_TRUE(setPassword.WaitExit(Ms(10000)).has_value());
    EXPECT_EQ(ModeOf(fresh), 0700u);
    EXPECT_EQ(ModeOf(fresh.parent_path()), 0700u);

    TempDir logs;
    const int port =
        Start(SettingsText(pbx.port(), 0, "", "", "RawLogEnabled=1\nRawLogFolder=" + logs.str() + "\n"));
    ASSERT_GT(port, 0);
    TestClient client = TestClient::ConnectRetrying(port);
    ASSERT_TRUE(client.ReadAtLeast(1000));
    StopRelay();
    EXPECT_EQ(RawLogIn(logs.path()), BurstPattern(1000));
    for (const fs::path& day : DayFilesIn(logs.path())) EXPECT_EQ(ModeOf(day), 0600u) << day;
  }
}

TEST_F(OperationsTest, LinkPlantedAsTodaysRawLogIsNotFollowed) {
  TempDir logs;
  const fs::path target = home_.path() / "target";
  WriteFile(target, "not to be touched");
  // Planted as today's file and as tomorrow's: a run that crosses midnight meets a link
  // on either day.
  const std::vector<fs::path> links{logs.path() / RawLogFileName(), logs.path() / RawLogFileName(-1)};
  for (const fs::path& link : links) fs::create_symlink(target, link);
  SimulatedPbx pbx({"--burst", "1000"});
  const int port =
      Start(SettingsText(pbx.port(), 0, "", "", "RawLogEnabled=1\nRawLogFolder=" + logs.str() + "\n"));
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadAtLeast(1000));
  const auto refused = [&](const std::string& out) {
    for (const fs::path& link : links)
      if (CountEvent(out, "error Failed to save log file: " + link.string() + ": it is a symbolic link") > 0)
        return true;
    return false;
  };
  ASSERT_TRUE(relay_.process().WaitOut(refused)) << "awaited: the raw log refusing a planted link\n" << Out();
  StopRelay();
  EXPECT_EQ(ReadFile(target), "not to be touched");
  for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_TRUE(DayFilesIn(logs.path()).empty()) << "a day file was written beside the links";
}

TEST_F(OperationsTest, SettingsWithByteOrderMarkAndCrLfAreReadWhole) {
  SimulatedPbx pbx({"--burst", "500"});
  std::string text = "\xEF\xBB\xBF" + SettingsText(pbx.port(), 0);
  text = std::regex_replace(text, std::regex("\n"), "\r\n");
  const int port = Start(text);
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  // The [PBX] section right after the mark was read: the link reached the simulator.
  EXPECT_TRUE(client.ReadAtLeast(500));
  StopRelay();
  EXPECT_EQ(Out().find("Settings:"), std::string::npos) << Out();
}

TEST_F(OperationsTest, CheckConfigSaysWhatStartUpWouldSayAndTouchesNothing) {
  const fs::path file = relay_.SettingsFile();
  const fs::path lock = file.string() + ".lock";
  const fs::path logs = home_.path() / "logs";
  const std::string rawLog = "RawLogEnabled=1\nRawLogFolder=" + logs.string() + "\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    std::vector<std::string> lines;  // on standard error, after "tarvex: "
    bool startUp = true;             // also start the relay on it and compare
    // Start-up goes on (status 0) where the check fails, telling the same lines but the
    // check's last one.
    bool startUpGoesOn = false;
  };
  const std::string noSetting =
      "1 line(s) of " + file.string() + " name no setting: start-up would go on without them";
  const std::string local = "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n";
  const auto text = [&](const std::string& t) { return [&file, t] { WriteFile(file, t); }; };
  const Case cases[] = {
      {"a good file", text(SettingsText(1, 0, "", "CatchUpClients=127.0.0.9\n", rawLog)), 0, {}},
      {"byte-order marks and CR LF",
       text("\xEF\xBB\xBF\xEF\xBB\xBF[PBX]\r\nPbxIPport=1\r\n[Clients]\r\nForceClientIPaddr=127.0.0.1\r\n"
            "ClientIPport=0\r\n"),
       0,
       {}},
      {"a PBX port that is no port",
       text(SettingsText(99999, 0, "", "", "RawLogKeepDays=x\n")),
       0,
       {"Settings: [PBX] PbxIPport=99999 is not a port; using 23",
        "Settings: [System] RawLogKeepDays=x is not a number; using 0"}},
      {"a client port that is no number",
       text("[PBX]\nPbxIPport=99999\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=notaport\n"),
       1,
       {"Settings: [Clients] ClientIPport=notaport is not a number"}},
      {"a client port above 65535",
       text("[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=70000\n"),
       1,
       {"Settings: [Clients] ClientIPport=70000 is not a port"}},
      {"a negative client port",
       text("[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=-4001\n"),
       1,
       {"Settings: [Clients] ClientIPport=-4001 is not a port"}},
      {"a malformed allow list",
       text(SettingsText(1, 0, "", "AllowClients=127.0.0.1, 300.1.1.1\n")),
       1,
       {"Settings: [Clients] AllowClients: \"300.1.1.1\" is not an address or an address range"}},
      {"a range in the catch-up list",
       text(SettingsText(1, 0, "", "CatchUpClients=10.0.0.0/8\n", rawLog)),
       1,
       {"Settings: [Clients] CatchUpClients: \"10.0.0.0/8\" is an address range; list single addresses"}},
      {"catch-up clients without the raw log",
       text(SettingsText(1, 0, "", "CatchUpClients=127.0.0.9\n")),
       1,
       {"Settings: [Clients] CatchUpClients needs the raw log: set [System] RawLogEnabled=1"}},
      {"a folder instead of the file",
       [&] { fs::create_directory(file); },
       1,
       {"Cannot read file " + file.string() + ": not a regular file"}},
      // Start-up would take every default, port 4000 included: not started here. A check
      // of a file that is not there was asked about the wrong name.
      {"no file", [] {}, 1, {"No settings file " + file.string() + ": start-up takes every default"}, false},
      // Typos cost their setting (AllowClient= allows everyone): named, with the nearest.
      {"an unknown key",
       text(local + "AllowClient=10.0.0.1\n"),
       1,
       {"Settings: line 4: [Clients] AllowClient is not a setting; did you mean AllowClients?", noSetting},
       true,
       true},
      {"an unknown section",
       text("[Sytem]\nRawLogKeepDays=3\n" + local),
       1,
       {"Settings: line 1: [Sytem] is not a section; did you mean [System]?", noSetting},
       true,
       true},
      {"a key in the wrong section",
       text(local + "[PBX]\nallowclients=10.0.0.1\n"),
       1,
       {"Settings: line 5: [PBX] allowclients is not a setting; did you mean [Clients] AllowClients?",
        noSetting},
       true,
       true},
      // Its keys fall into [PBX], and start-up would listen on every default: not started.
      {"a broken section header",
       text("[PBX]\nPbxIPport=1\n[Clients\nAllowClients=10.0.0.1\n"),
       1,
       {"Settings: line 3: [Clients is not a section header (it lacks its ']'); the keys below it are read "
        "as "
        "[PBX]'s",
        "Settings: line 4: [PBX] AllowClients is not a setting; did you mean [Clients] AllowClients?",
        "2 line(s) of " + file.string() + " name no setting: start-up would go on without them"},
       false},
      // Start-up stops at the bind, with the system's words.
      {"an address this host does not have",
       text("[Clients]\nForceClientIPaddr=192.0.2.77\nClientIPport=0\n"),
       1,
       {"Settings: [Clients] ForceClientIPaddr=192.0.2.77 is not an address of this host, so no client could "
        "connect"},
       false},
      {"the shipped example",
       text(ReadFile(fs::path(TARVEX_SOURCE_DIR) / "packaging/tarvex.cfg.example")),
       0,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    fs::remove(lock);
    c.make();
    std::string want;
    for (const std::string& line : c.lines) want += "tarvex: " + line + "\n";

    ChildProcess check({TARVEX_EXE, "--check-config", "--config", file.string()},
                       RelayEnvironment(RelayMode::kHeadless, home_.path()));
    const auto status = check.WaitExit(Ms(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(check.Err(), want);
    EXPECT_EQ(check.Out(), "");
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(logs));
    if (!c.startUp) continue;

    relay_.Launch();
    if (c.startUpGoesOn) {
      ASSERT_GT(relay_.WaitListening(), 0) << Err();
      StopRelay();
      std::vector<std::string> told;
      for (const std::string& event : relay_.Events())
        if (event.rfind("error Settings: ", 0) == 0) told.push_back(event.substr(6));
      EXPECT_EQ(told, std::vector<std::string>(c.lines.begin(), c.lines.end() - 1));
    } else if (c.status != 0) {
      const auto started = relay_.process().WaitExit(Ms(10000));
      ASSERT_TRUE(started.has_value());
      EXPECT_EQ(*started, 1);
      EXPECT_EQ(Err(), want);
      EXPECT_EQ(Out().find("Accepts request"), std::string::npos) << Out();
    } else {
      ASSERT_GT(relay_.WaitListening(), 0) << Err();
      StopRelay();
      // The lines about the file (a link that fails to connect says more, about the PBX).
      std::vector<std::string> told;
      for (const std::string& event : relay_.Events())
        if (event.rfind("error Settings: ", 0) == 0) told.push_back(event.substr(6));
      EXPECT_EQ(told, c.lines);
    }
    fs::remove_all(logs);
  }
}

TEST_F(OperationsTest, ReloadOnSighupAppliesNewSettingsAndKeepsServing) {
  TempDir logs;
  SimulatedPbx pbx({"--stamp", "--rate", "100"});
  const int oldPort = Start(SettingsText(pbx.port(), 0));
  ASSERT_GT(oldPort, 0);
  TestClient client = TestClient::ConnectRetrying(oldPort);
  ASSERT_TRUE(client.ReadAtLeast(500));
  // Raw logging switched on, and another address (so another port) for new clients.
  WriteFile(relay_.SettingsFile(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx.port()) +
                                       "\n[Clients]\nForceClientIPaddr=127.0.0.2\nClientIPport=0\n"
                                       "[System]\nRawLogEnabled=1\nRawLogFolder=" +
                                       logs.str() + "\n");
  relay_.process().Signal(SIGHUP);
  ASSERT_TRUE(relay_.WaitEvent("message Settings reloaded from " + relay_.SettingsFile().string())) << Out();
  const int newPort = ListeningPortFor(Out(), "127.0.0.2");
  ASSERT_GT(newPort, 0);
  // The old port is closed; the new one serves; the client of before stays.
  EXPECT_FALSE(Connection::Open("127.0.0.1", "127.0.0.1", oldPort).Connected());
  Connection newcomer = Connection::Open("127.0.0.1", "127.0.0.2", newPort);
  ASSERT_TRUE(newcomer.Connected());
  newcomer.Read(300, Ms(10000));
  EXPECT_GE(newcomer.received.size(), 300u);
  EXPECT_TRUE(WaitUntil([&] { return RawLogSizeIn(logs.path()) >= 300; }));
  const std::size_t before = client.Received().size();
  ASSERT_TRUE(client.ReadAtLeast(before + 300));
  StopRelay();
  client.ReadFor(Ms(200));
  // What the raw log holds is a run of the stream the first client got, from the reload on.
  // The client's stream ends with the relay: the raw log may end with one more read, which
  // the hub had not sent yet when the relay stopped.
  const std::string logged = RawLogIn(logs.path());
  ASSERT_GE(logged.size(), 300u);
  const std::string& got = client.Received();
  const std::size_t at = got.find(logged.substr(0, 300));
  ASSERT_NE(at, std::string::npos) << "the raw log's start is not in the client's stream";
  const std::size_t common = std::min(got.size() - at, logged.size());
  EXPECT_TRUE(got.compare(at, common, logged, 0, common) == 0)
      << DescribeDifference(got.substr(at, common), logged.substr(0, common));
  constexpr std::size_t kOneRead = 64 * 1024;  // the relay's largest read from the PBX
  EXPECT_LE(logged.size() - common, kOneRead)
      << "the raw log holds more than one read beyond the client's stream";
}

TEST_F(OperationsTest, SighupStormWhileStreamingLosesNoByteInTheRawLog) {
  TempDir logs;
  const fs::path sent = home_.path() / "sent";
  SimulatedPbx pbx({"--stamp", "--rate", "200", "--count", "600", "--record-output", sent.string()});
  const std::string settings =
      SettingsText(pbx.port(), 0, "", "", "RawLogEnabled=1\nRawLogFolder=" + logs.str() + "\n");
  const int port = Start(settings);
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadAtLeast(1000));
  for (int i = 0; i < 100; ++i) {
    relay_.process().Signal(SIGHUP);
    std::this_thread::sleep_for(Ms(10));
  }
  const std::size_t total = 600 * 80;
  ASSERT_TRUE(client.ReadAtLeast(total, Ms(30000)));
  ASSERT_TRUE(relay_.WaitEvent("message Settings reloaded from " + relay_.SettingsFile().string()));
  StopRelay();
  // At least one reload was awaited above; the hundred signals may coalesce into fewer.
  const int reloads = relay_.Count("message Settings reloaded from " + relay_.SettingsFile().string());
  EXPECT_LE(reloads, 100);
  const std::string want = ReadFile(sent);
  EXPECT_EQ(want.size(), total);
  const std::string logged = RawLogIn(logs.path());
  EXPECT_TRUE(logged == want) << DescribeDifference(logged, want);
  EXPECT_TRUE(client.Received() == want) << DescribeDifference(client.Received(), want);
}

TEST_F(OperationsTest, ReloadOfABrokenFileKeepsTheRunningSettings) {
  SimulatedPbx pbx({"--stamp", "--rate", "50"});
  const std::string good = SettingsText(pbx.port(), 0);
  const int port = Start(good);
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadAtLeast(200));
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string line;
  };
  const fs::path file = relay_.SettingsFile();
  const Case cases[] = {
      {"a folder instead of the file",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "error Settings not reloaded, the running ones stay: Cannot read file " + file.string() +
           ": not a regular file"},
      {"a malformed allow list",
       [&] {
         fs::remove_all(file);
         WriteFile(file, SettingsText(pbx.port(), 0, "", "AllowClients=127.0.0.1, 300.1.1.1\n"));
       },
       "error Settings not reloaded, the running ones stay: Settings: [Clients] AllowClients: \"300.1.1.1\" "
       "is "
       "not an address or an address range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    relay_.process().Signal(SIGHUP);
    ASSERT_TRUE(relay_.WaitEvent(c.line)) << Out();
    // Still relaying, on the same port, to old and new clients.
    const std::size_t before = client.Received().size();
    EXPECT_TRUE(client.ReadAtLeast(before + 200));
    TestClient another = TestClient::ConnectRetrying(port);
    EXPECT_TRUE(another.ReadAtLeast(100));
  }
  EXPECT_EQ(relay_.Count("message Settings reloaded from " + file.string()), 0);
  StopRelay();
}

TEST_F(OperationsTest, NoStopSignalEndsItWithoutItsShutdown) {
  SimulatedPbx pbx({"--burst", "3000"});
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signal);
    TempDir logs;
    const int port =
        Start(SettingsText(pbx.port(), 0, "", "", "RawLogEnabled=1\nRawLogFolder=" + logs.str() + "\n"));
    ASSERT_GT(port, 0);
    TestClient client = TestClient::ConnectRetrying(port);
    ASSERT_TRUE(client.ReadAtLeast(3000));
    relay_.process().Signal(signal);
    const auto status = relay_.process().WaitExit(Ms(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << Err();
    // The shutdown ran: the raw log holds every byte the client got.
    EXPECT_EQ(RawLogIn(logs.path()), BurstPattern(3000));
  }
}

TEST_F(OperationsTest, HelpFitsAnEightyColumnTerminal) {
  ChildProcess help({TARVEX_EXE, "--help", "--config", "/etc/tarvex/tarvex.cfg"},
                    RelayEnvironment(RelayMode::kHeadless, home_.path()));
  ASSERT_EQ(help.WaitExit(Ms(10000)), std::optional<int>(0));
  std::istringstream lines(help.Out());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_GT(count, 50);
  EXPECT_EQ(help.Err(), "");
}

TEST_F(OperationsTest, SignalsOfOtherToolsAreIgnoredAndTheRelayGoesOn) {
  SimulatedPbx pbx({"--stamp", "--rate", "50"});
  const int port = Start(SettingsText(pbx.port(), 0));
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadAtLeast(100));
  for (const int signal : {SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(signal);
    relay_.process().Signal(signal);
    const std::size_t before = client.Received().size();
    EXPECT_TRUE(client.ReadAtLeast(before + 200)) << Err();
    EXPECT_FALSE(relay_.process().WaitExit(Ms(0)).has_value());
  }
  relay_.process().Signal(SIGTERM);
  const auto status = relay_.process().WaitExit(Ms(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << Err();
}

TEST_F(OperationsTest, AllowListDecidesWhoIsServed) {
  SimulatedPbx pbx({"--stamp", "--rate", "50"});
  // One connection attempt: the address it comes from, the address it goes to, and whether the
  // list should let it in.
  struct Probe {
    std::string source, address;
    bool served;
  };
  struct Case {
    const char* name;
    std::string listen, allow;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"one address",
       "0.0.0.0",
       "127.0.0.1",
       {{"127.0.0.2", "127.0.0.1", false}, {"127.0.0.1", "127.0.0.1", true}}},
      {"a /24 range",
       "0.0.0.0",
       "10.1.2.3, 127.0.0.0/24",
       {{"127.0.0.9", "127.0.0.1", true}, {"127.0.1.9", "127.0.0.1", false}}},
      {"the IPv6 loopback", "::", "::1", {{"::1", "::1", true}, {"127.0.0.1", "127.0.0.1", false}}},
      {"IPv4 clients on a dual-stack socket",
       "::",
       "127.0.0.1",
       {{"127.0.0.1", "127.0.0.1", true}, {"::1", "::1", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = StartOn("[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx.port()) +
                                 "\n[Clients]\nForceClientIPaddr=" + c.listen +
                                 "\nClientIPport=0\nAllowClients=" + c.allow + "\n",
                             c.listen);
    ASSERT_GT(port, 0);
    int served = 0;
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(probe.source);
      Connection connection = Connection::Open(probe.source, probe.address, port);
      // Refused clients connect as well: the system completes the TCP handshake, and the refusal
      // shows as a close afterwards.
      ASSERT_TRUE(connection.Connected());
      // The time is an upper limit. A refused probe returns as soon as the relay closes, and
      // asking for 100 bytes makes sure that data sent by mistake would be collected.
      connection.Read(100, Ms(probe.served ? 10000 : 3000));
      if (probe.served) {
        ++served;
        EXPECT_GE(connection.received.size(), 100u);
        ASSERT_TRUE(relay_.WaitEvent("status PBX connected; Total clients: 1")) << Out();
      } else {
        // Closed at once, before any byte, and never counted.
        EXPECT_TRUE(connection.closedByPeer);
        EXPECT_EQ(connection.received, "");
        EXPECT_TRUE(relay_.WaitEvent(
            "message Client " +
            std::string(c.listen == "::" && probe.source.find(':') == std::string::npos ? "::ffff:" : "") +
            probe.source + " refused"))
            << Out();
      }
    }
    StopRelay();
    for (const std::string& event : relay_.Events())
      EXPECT_EQ(event.find("Total clients: 2"), std::string::npos) << event;
    // No case serves more than one probe, so this status must appear once for each served probe,
    // and refused ones must not add to it.
    EXPECT_EQ(relay_.Count("status PBX connected; Total clients: 1"), served);
  }
}

TEST_F(OperationsTest, AReloadThatRevokesAnAddressClosesItsConnectionsNow) {
  SimulatedPbx pbx({"--stamp", "--rate", "50"});
  const int port = Start(SettingsText(pbx.port(), 0));
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(client.ReadAtLeast(100));
  // The same port, an allow list without this machine.
  WriteFile(relay_.SettingsFile(), SettingsText(pbx.port(), port, "", "AllowClients=10.9.9.9\n"));
  relay_.process().Signal(SIGHUP);
  ASSERT_TRUE(relay_.WaitEvent("message Settings reloaded from " + relay_.SettingsFile().string())) << Out();
  EXPECT_TRUE(relay_.WaitEvent("message Client 127.0.0.1 refused")) << Out();
  EXPECT_TRUE(client.ReadToEnd(Ms(10000)));
  // Status lines are paced, so the start's may have been overtaken by the client's arrival:
  // the newest one counts.
  EXPECT_TRUE(relay_.WaitLastStatus("status PBX not connected; Total clients: 0")) << Out();
  StopRelay();
}

TEST_F(OperationsTest, RefusedFloodWritesOneLineAMinute) {
  // Port 1 stands for a PBX that can't be reached, so no simulator is needed; the test later waits
  // for the "PBX not connected" status.
  const int port = StartOn(SettingsText(1, 0, "", "AllowClients=127.0.0.1\n"), "127.0.0.1");
  ASSERT_GT(port, 0);
  // Each connection closes at the end of its pass, so the flood does not use up the test's own
  // descriptors.
  for (int i = 0; i < 1000; ++i) {
    Connection connection = Connection::Open("127.0.0.3", "127.0.0.1", port);
    ASSERT_TRUE(connection.Connected()) << i;
  }
  ASSERT_TRUE(relay_.WaitEvent("message Client 127.0.0.3 refused"));
  // The relay still takes its clients.
  Connection welcome = Connection::Open("127.0.0.1", "127.0.0.1", port);
  ASSERT_TRUE(welcome.Connected());
  ASSERT_TRUE(relay_.WaitEvent("status PBX not connected; Total clients: 1"));
  StopRelay();
  // A thousand refusals from one address leave a single line, so a stubborn client can't fill the
  // log.
  EXPECT_EQ(relay_.Count("message Client 127.0.0.3 refused"), 1);
  EXPECT_EQ(relay_.Count("message New client: 127.0.0.1"), 1);
}

TEST_F(OperationsTest, MalformedAllowListStopsStartUpNamingTheEntry) {
  // Each entry fails in its own way: no address, a prefix above 32 bits for IPv4, one above 128
  // for IPv6, an empty prefix, and a negative one.
  for (const std::string entry : {"bogus", "10.0.0.0/33", "::1/129", "1.2.3.4/", "1.2.3.4/-1"}) {
    SCOPED_TRACE(entry);
    // The bad entry sits between two good ones, so the message must pick it out of the list rather
    // than quote the whole line.
    WriteFile(relay_.SettingsFile(), SettingsText(1, 0, "", "AllowClients=127.0.0.1, " + entry + ", ::1\n"));
    relay_.Launch();
    const auto status = relay_.process().WaitExit(Ms(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // The complete error output is compared, so exactly this one line is allowed, with no
    // follow-up errors.
    EXPECT_EQ(Err(), "tarvex: Settings: [Clients] AllowClients: \"" + entry +
                         "\" is not an address or an address range\n");
    EXPECT_EQ(Out().find("Accepts request"), std::string::npos) << Out();
  }
}

TEST_F(OperationsTest, StayConnectedKeepsTheRawLogWholeWithoutClients) {
  TempDir logs;
  const fs::path sent = home_.path() / "sent";
  SimulatedPbx pbx({"--stamp", "--rate", "50", "--record-output", sent.string()});
  const int port = Start(SettingsText(pbx.port(), 0, "StayConnected=1\n", "",
                                      "RawLogEnabled=1\nRawLogFolder=" + logs.str() + "\n"));
  ASSERT_GT(port, 0);
  // The link opens with nobody connected, and the raw log fills.
  ASSERT_TRUE(pbx.WaitFor("connected", 1));
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  ASSERT_TRUE(WaitUntil([&] { return RawLogSizeIn(logs.path()) >= 800; }));
  // A client that joins gets only what came after it; the link stays after it leaves.
  {
    TestClient client = TestClient::ConnectRetrying(port);
    ASSERT_TRUE(relay_.WaitEvent("status PBX connected; Total clients: 1"));
    ASSERT_TRUE(client.ReadAtLeast(400));
    const std::string received = client.Received();
    // The simulator notes a record just after its socket took it, so the note may
    // come a moment after the client has the record.
    std::size_t at = std::string::npos;
    ASSERT_TRUE(WaitUntil([&] { return (at = ReadFile(sent).find(received)) != std::string::npos; }))
        << "not a run of the stream";
    EXPECT_GE(at, 800u) << "the client got bytes from before it joined";
  }
  ASSERT_TRUE(relay_.WaitEvent("status PBX connected; Total clients: 0"));
  const std::uintmax_t before = RawLogSizeIn(logs.path());
  EXPECT_TRUE(WaitUntil([&] { return RawLogSizeIn(logs.path()) >= before + 400; }));
  StopRelay();
  EXPECT_EQ(relay_.Count("state PBX disconnected"), 0);
  EXPECT_EQ(pbx.Count("connected"), 1);
  // Everything the PBX sent is in the raw log, in order, once. The simulator's notes end
  // when a send meets the closed link; its last sends may have come after the relay's
  // last read.
  ASSERT_TRUE(pbx.WaitFor("reader left", 1));
  const std::string output = ReadFile(sent);
  const std::string logged = RawLogIn(logs.path());
  EXPECT_TRUE(output.starts_with(logged)) << DescribeDifference(logged, output);
  EXPECT_LT(output.size() - logged.size(), 4096u) << "more than the last moment's records are missing";
}

TEST_F(OperationsTest, RetentionAtStartUpDeletesOnlyOldDayFiles) {
  WaitForTodayToLast();  // the planted files are named after today
  TempDir logs, elsewhere;
  for (int back = 0; back <= 10; ++back) WriteFile(logs.path() / RawLogFileName(back), "day");
  WriteFile(logs.path() / "notes.txt", "keep");
  WriteFile(elsewhere.path() / "target", "keep");
  fs::create_symlink(elsewhere.path() / "target", logs.path() / RawLogFileName(20));
  fs::create_directory(logs.path() / RawLogFileName(21));
  const int port = Start(SettingsText(1, 0, "", "", "RawLogFolder=" + logs.str() + "\nRawLogKeepDays=3\n"));
  ASSERT_GT(port, 0);
  ASSERT_TRUE(relay_.WaitEvent("status PBX not connected; Total clients: 0"));
  StopRelay();
  std::vector<std::string> want;
  for (int back = 10; back >= 4; --back)
    want.push_back("message Deleted old log file: " + logs.str() + "/" + RawLogFileName(back));
  std::vector<std::string> deleted;
  for (const std::string& event : relay_.Events())
    if (event.find("Deleted old log file") != std::string::npos) deleted.push_back(event);
  EXPECT_EQ(deleted, want);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(logs.path())) left.insert(entry.path().filename().string());
  std::set<std::string> kept{"notes.txt", RawLogFileName(20), RawLogFileName(21)};
  for (int back = 0; back <= 3; ++back) kept.insert(RawLogFileName(back));
  EXPECT_EQ(left, kept);
  EXPECT_EQ(ReadFile(elsewhere.path() / "target"), "keep");
}

// A datagram socket standing in for the service manager's NOTIFY_SOCKET, collecting what
// arrives on a thread of its own until it is destroyed.
class FakeServiceManager {
 public:
  explicit FakeServiceManager(const fs::path& path)
      : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Bound before the reader thread starts and before a test launches a relay, so no notification
    // can arrive too early. Throwing here is harmless to the thread, which does not exist yet.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path.string());
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ regularly; a wait without limit would keep
        // the destructor's join hanging once messages cease.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        // A datagram socket keeps message boundaries, so one receive yields one whole notification
        // and nothing has to be pieced together.
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // The thread uses the members, so it must have ended before they are destroyed; destroying a
  // thread that was not joined would also end the process.
  ~FakeServiceManager() {
    stop_ = true;
    reader_.join();
  }
  // Copying is ruled out because the thread holds a pointer to this very object.
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  const fs::path& path() const { return path_; }
  // Returns a copy made under the lock, so callers can go through it while the thread keeps
  // adding.
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Compares whole messages: "READY=1" does not count a datagram that carries further lines beside
  // it.
  int Count(const std::string& message) const {
    const auto all = Messages();
    return static_cast<int>(std::count(all.begin(), all.end(), message));
  }
  // The count is a running total since construction, so waiting for a second "READY=1" means
  // passing 2.
  bool WaitFor(const std::string& message, int count = 1, Ms timeout = Ms(10000)) {
    return WaitUntil([&] { return Count(message) >= count; }, timeout);
  }

 private:
  fs::path path_;
  Fd fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;  // guarded by mutex_
  std::thread reader_;
};

TEST_F(OperationsTest, TellsTheServiceManagerReadinessStatusReloadAndWatchdog) {
  if (!ServiceNotifier::Available()) GTEST_SKIP() << "built without libsystemd";
  FakeServiceManager manager(home_.path() / "notify");
  SimulatedPbx pbx({"--stamp", "--rate", "20"});
  WriteFile(relay_.SettingsFile(), SettingsText(pbx.port(), 0));
  auto env = RelayEnvironment(RelayMode::kHeadless, home_.path());
  env["NOTIFY_SOCKET"] = manager.path().string();
  env["WATCHDOG_USEC"] = "2000000";
  env["WATCHDOG_PID"] = std::nullopt;
  ChildProcess relay(RelayCommand(RelayMode::kHeadless, relay_.SettingsFile().string()), env);
  int port = -1;
  ASSERT_TRUE(
      relay.WaitOut([&](const std::string& out) { return (port = ListeningPortFor(out, "127.0.0.1")) > 0; }));
  ASSERT_TRUE(manager.WaitFor("READY=1"));
  ASSERT_TRUE(manager.WaitFor("STATUS=PBX not connected; Total clients: 0"));
  // READY comes once it listens: first of all, before any status.
  EXPECT_EQ(manager.Messages().front(), "READY=1");
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(manager.WaitFor("STATUS=PBX connected; Total clients: 1"));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 2));
  relay.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    const auto all = manager.Messages();
    return std::any_of(all.begin(), all.end(),
                       [](const std::string& m) { return m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0; });
  }));
  ASSERT_TRUE(manager.WaitFor("READY=1", 2));
  // A refused reload says why in the status until a reload takes.
  WriteFile(relay_.SettingsFile(), "[Clients]\nClientIPport=notaport\n");
  relay.Signal(SIGHUP);
  ASSERT_TRUE(
      manager.WaitFor("STATUS=Reload refused: Settings: [Clients] ClientIPport=notaport is not a number; "
                      "PBX connected; Total clients: 1"));
  ASSERT_TRUE(manager.WaitFor("READY=1", 3));
  WriteFile(relay_.SettingsFile(), SettingsText(pbx.port(), 0));
  relay.Signal(SIGHUP);
  ASSERT_TRUE(manager.WaitFor("STATUS=PBX connected; Total clients: 1", 2));
  relay.Signal(SIGTERM);
  const auto status = relay.WaitExit(Ms(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1"));
  // Without the watchdog asked for, no keep-alive is sent.
  FakeServiceManager quiet(home_.path() / "quiet");
  env["NOTIFY_SOCKET"] = quiet.path().string();
  env["WATCHDOG_USEC"] = std::nullopt;
  ChildProcess unwatched(RelayCommand(RelayMode::kHeadless, relay_.SettingsFile().string()), env);
  ASSERT_TRUE(quiet.WaitFor("READY=1"));
  std::this_thread::sleep_for(Ms(2500));  // two ticks' time, to see that nothing comes
  EXPECT_EQ(quiet.Count("WATCHDOG=1"), 0);
}

// A reload that cannot listen where the file says applies nothing: its other values (an
// allow list that would refuse the test's clients) stay out, the old port serves on, and
// the error line and the service manager's status say why until a reload takes.
TEST_F(OperationsTest, AReloadThatCannotBindTheNewPortFailsAndKeepsTheOldSettings) {
  if (!ServiceNotifier::Available()) GTEST_SKIP() << "built without libsystemd";
  FakeServiceManager manager(home_.path() / "notify");
  SimulatedPbx pbx({"--stamp", "--rate", "20"});
  // A port of its own, so that the port clients use is the same after the refusal.
  const ReservedPort clientPort;
  WriteFile(relay_.SettingsFile(), SettingsText(pbx.port(), clientPort.port()));
  auto env = RelayEnvironment(RelayMode::kHeadless, home_.path());
  env["NOTIFY_SOCKET"] = manager.path().string();
  ChildProcess relay(RelayCommand(RelayMode::kHeadless, relay_.SettingsFile().string()), env);
  int port = -1;
  ASSERT_TRUE(
      relay.WaitOut([&](const std::string& out) { return (port = ListeningPortFor(out, "127.0.0.1")) > 0; }));
  TestClient first = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(manager.WaitFor("STATUS=PBX connected; Total clients: 1"));

  const HeldPort taken;
  const std::string takenPort = std::to_string(taken.port());
  WriteFile(relay_.SettingsFile(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx.port()) +
                                       "\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=" + takenPort +
                                       "\nAllowClients=10.9.9.9\n");
  relay.Signal(SIGHUP);
  const std::string why = "Cannot accept requests at 127.0.0.1:" + takenPort + ": Address already in use";
  ASSERT_TRUE(relay.WaitOutContains(" error Settings not reloaded, the running ones stay: " + why + "\n"))
      << relay.Out();
  ASSERT_TRUE(manager.WaitFor("STATUS=Reload refused: " + why + "; PBX connected; Total clients: 1"));
  EXPECT_EQ(relay.Out().find("Settings reloaded from"), std::string::npos) << relay.Out();
  // The old allow list and the old port: a second client is served there.
  TestClient second = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(second.ReadAtLeast(100)) << relay.Out();

  WriteFile(relay_.SettingsFile(), SettingsText(pbx.port(), clientPort.port()));
  relay.Signal(SIGHUP);
  ASSERT_TRUE(relay.WaitOutContains(" message Settings reloaded from ")) << relay.Out();
  ASSERT_TRUE(manager.WaitFor("STATUS=PBX connected; Total clients: 2"));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(Ms(10000)), 0);
}

// A storm of reloads with a file that alternates good and bad (a value that stops start-up,
// a port that cannot be bound): each good one takes, each bad one keeps what runs, and the
// relay serves throughout on its one port.
TEST_F(OperationsTest, AReloadStormWithAFileThatAlternatesGoodAndBadKeepsServing) {
  SimulatedPbx pbx({"--stamp", "--rate", "50"});
  const ReservedPort clientPort;
  const HeldPort taken;
  const std::string good = SettingsText(pbx.port(), clientPort.port());
  const std::string bad[] = {SettingsText(pbx.port(), clientPort.port(), "", "AllowClients=300.1.1.1\n"),
                             SettingsText(pbx.port(), taken.port(), "", "AllowClients=10.9.9.9\n")};
  const int port = Start(good);
  ASSERT_EQ(port, clientPort.port());
  TestClient first = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(first.ReadAtLeast(100));
  const std::string reloaded = "message Settings reloaded from " + relay_.SettingsFile().string();
  const auto Refusals = [](const std::string& out) {
    const std::vector<std::string> events = OutputEvents(out);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
      return e.rfind("error Settings not reloaded, the running ones stay: ", 0) == 0;
    }));
  };
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    WriteFile(relay_.SettingsFile(), bad[round % 2]);
    relay_.process().Signal(SIGHUP);
    ASSERT_TRUE(relay_.process().WaitOut([&](const std::string& out) { return Refusals(out) == round + 1; }))
        << Out();
    EXPECT_EQ(relay_.Count(reloaded), round);
    WriteFile(relay_.SettingsFile(), good);
    relay_.process().Signal(SIGHUP);
    ASSERT_TRUE(relay_.WaitEvent(reloaded, round + 1)) << Out();
  }
  // The port and the allow list of the good file: a client is served where it always was.
  TestClient last = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(last.ReadAtLeast(100)) << Out();
  ASSERT_TRUE(first.ReadAtLeast(first.Received().size() + 100)) << Out();
  StopRelay();
}

TEST_F(OperationsTest, JournalStreamThatIsNotStandardOutputLeavesTheTimeStamps) {
  WriteFile(relay_.SettingsFile(), SettingsText(1, 0));
  auto env = RelayEnvironment(RelayMode::kHeadless, home_.path());
  // Inherited from a service whose output this is not (a pipe of the test's own).
  env["JOURNAL_STREAM"] = "8:12345";
  ChildProcess relay(RelayCommand(RelayMode::kHeadless, relay_.SettingsFile().string()), env);
  ASSERT_TRUE(relay.WaitOutContains(" status ")) << relay.Out();
  relay.Signal(SIGTERM);
  ASSERT_TRUE(relay.WaitExit(Ms(10000)).has_value());
  const auto events = OutputEvents(relay.Out());
  ASSERT_FALSE(events.empty());
  for (const std::string& event : events)
    EXPECT_EQ(event.rfind("UNFORMATTED", 0), std::string::npos) << event;
}

// Run by a unit's ExecReload, the check's standard error is the journal: the reason a
// reload fails is an error there.
TEST_F(OperationsTest, CheckConfigTellsTheJournalItsReasonsAtErrorPriority) {
  WriteFile(relay_.SettingsFile(), "[Clients]\nClientIPport=notaport\n");
  auto env = RelayEnvironment(RelayMode::kHeadless, home_.path());
  env["JOURNAL_STREAM"] = std::nullopt;
  ChildProcess check({"/bin/sh", "-c",
                      "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); "
                      "exec \"$0\" --check-config --config \"$1\"",
                      TARVEX_EXE, relay_.SettingsFile().string()},
                     env);
  ASSERT_EQ(check.WaitExit(Ms(10000)), 1);
  EXPECT_EQ(check.Err(), "<3>tarvex: Settings: [Clients] ClientIPport=notaport is not a number\n");
}

TEST_F(OperationsTest, JournalLinesCarryPrioritiesInsteadOfTimeStamps) {
  WriteFile(relay_.SettingsFile(), SettingsText(1, 0, "", "", "RawLogKeepDays=x\n"));
  auto env = RelayEnvironment(RelayMode::kHeadless, home_.path());
  env["JOURNAL_STREAM"] = std::nullopt;
  // As the service manager does: JOURNAL_STREAM names the device and inode of the very
  // stream standard output is (here the test's pipe, which the shell reads off itself).
  ChildProcess relay({"/bin/sh", "-c",
                      "exec 3>&1; export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/3); exec 3>&-; "
                      "exec \"$0\" --headless --config \"$1\"",
                      TARVEX_EXE, relay_.SettingsFile().string()},
                     env);
  ASSERT_TRUE(
      relay.WaitOut([](const std::string& out) { return out.find("<6>status ") != std::string::npos; }));
  int port = -1;
  static const std::regex accepts("<6>message Accepts request at: 127\\.0\\.0\\.1:(\\d+)\n");
  std::string found;
  ASSERT_TRUE(SearchFirstGroup(relay.Out(), accepts, found)) << relay.Out();
  port = std::stoi(found);
  TestClient client = TestClient::ConnectRetrying(port);
  // After the client's count was told (the link opens for it).
  ASSERT_TRUE(relay.WaitOutContains("<6>message Trying to connect to the PBX\n")) << relay.Out();
  relay.Signal(SIGTERM);
  ASSERT_TRUE(relay.WaitExit(Ms(10000)).has_value());
  const std::string out = relay.Out();
  // One line per client event: no status line repeats what the client's line told.
  EXPECT_EQ(out.find("<6>status PBX not connected; Total clients: 1\n"), std::string::npos) << out;
  // The stop is told, last.
  EXPECT_TRUE(out.ends_with("\n<6>message Tarvex stopped\n")) << out;
  EXPECT_EQ(out.rfind("<3>error Settings: [System] RawLogKeepDays=x is not a number; using 0\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("\n<6>status PBX not connected; Total clients: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n<6>message New client: 127.0.0.1\n"), std::string::npos) << out;
  // No line carries a time stamp of its own.
  EXPECT_FALSE(std::regex_search(out, std::regex("(^|\n)\\d{4}-\\d\\d-\\d\\d "))) << out;
}

}  // namespace
}  // namespace tarvex::test
