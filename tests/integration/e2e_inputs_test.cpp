// The program end to end with the exchange's other inputs and at a stop: records from a
// serial line (a pseudo-terminal behind a stable link) and from an exchange that
// connects and pushes reach two clients and the raw log byte-exact; the line
// re-plugged behind its link resumes; strangers are refused; and every byte the
// exchange's TCP saw acknowledged is in the raw log after a SIGTERM under a stream.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "PtyPair.h"
#include "RawLogFiles.h"
#include "TestClient.h"
#include "platform/TcpAcknowledged.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// Numbered records as an exchange prints them, from first to first + count - 1.
std::string Records(int first, int count) {
  std::string text;
  char line[128];
  for (int i = first; i < first + count; ++i) {
    std::snprintf(line, sizeof line, "%06d 12/16 10:%02d:%02d 0:00:%02d 201 0123456789 trunk 7 ABCDEFGH\r\n",
                  i, i % 60, (i * 7) % 60, i % 60);
    text += line;
  }
  return text;
}

std::string Settings(const std::string& pbx, int pbxPort, const std::string& rawFolder) {
  return "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) + "\n" + pbx +
         "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n[System]\nRawLogEnabled=1\nRawLogFolder=" +
         rawFolder + "\n";
}

class InputsEndToEnd : public ::testing::Test {
 protected:
  std::string RawLog() const { return RawLogIn(raw_.path()); }
  TempDir home_;
  TempDir raw_;
  HeadlessRelay relay_{home_.path() / "config" / "tarvex"};
};

TEST_F(InputsEndToEnd, SerialLineReachesTwoClientsAndTheRawLogAndResumesWhenRePlugged) {
  const std::filesystem::path device = home_.path() / "serial-by-id";
  auto first = std::make_unique<PtyPair>();
  std::filesystem::create_symlink(first->path, device);
  // The speed is what the line is set to; a pseudo-terminal carries bytes at memory
  // speed whatever it is set to, so a thousand records take no longer at 9600.
  WriteFile(relay_.SettingsFile(), Settings("PbxInput=serial\nSerialDevice=" + device.string() +
                                                "\nSerialSpeed=9600\nSerialFormat=8N1\n",
                                            23, raw_.str()));
  relay_.Launch();
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0);
  // Open from start-up on, with no client connected.
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  ASSERT_TRUE(relay_.WaitEvent("status PBX connected; Total clients: 0"));
  TestClient a = TestClient::ConnectRetrying(port);
  TestClient b = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1", 2));
  ASSERT_TRUE(WaitUntil([&] { return first->Raw(); }));
  const std::string before = Records(1, 1000);
  ASSERT_TRUE(first->Write(before));
  ASSERT_TRUE(a.ReadAtLeast(before.size()));
  ASSERT_TRUE(b.ReadAtLeast(before.size()));

  // The adapter is unplugged; a new one appears and the stable link points to it.
  // As on an unplug: the stable link goes with the device (another program may get the
  // freed pseudo-terminal's number at once).
  std::filesystem::remove(device);
  first.reset();
  // With the system's reason (a hang-up, or an input/output error).
  ASSERT_TRUE(relay_.process().WaitOutContains("error Serial line " + device.string() + " failed: "))
      << relay_.process().Out();
  ASSERT_TRUE(relay_.process().WaitOutContains("error PBX SerialDevice " + device.string() + ": "))
      << relay_.process().Out();
  PtyPair second;
  const auto plugged = SteadyClock::now();
  const std::filesystem::path next = home_.path() / "next";
  std::filesystem::create_symlink(second.path, next);
  std::filesystem::rename(next, device);
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected", 2));
  EXPECT_LT(SteadyClock::now() - plugged, 4s);
  ASSERT_TRUE(WaitUntil([&] { return second.Raw(); }));
  const std::string after = Records(1001, 100);
  ASSERT_TRUE(second.Write(after));
  ASSERT_TRUE(a.ReadAtLeast(before.size() + after.size()));
  ASSERT_TRUE(b.ReadAtLeast(before.size() + after.size()));
  EXPECT_EQ(a.Received(), before + after);
  EXPECT_EQ(b.Received(), before + after);
  ASSERT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(RawLog(), before + after);
}

TEST_F(InputsEndToEnd, PushingExchangeReachesClientsItsReconnectTakesOverAndStrangersAreRefused) {
  const ReservedPort pbxPort;
  WriteFile(relay_.SettingsFile(), Settings("PbxInput=listen\n", pbxPort.port(), raw_.str()));
  relay_.Launch();
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(relay_.WaitEvent("message Listening for the PBX's connection on port " +
                               std::to_string(pbxPort.port())))
      << relay_.process().Out() << relay_.process().Err();
  TestClient a = TestClient::ConnectRetrying(port);
  TestClient b = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1", 2));

  TestClient pbx = TestClient::ConnectRetrying(pbxPort.port());
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  const std::string one = Records(1, 500);
  ASSERT_TRUE(pbx.Send(one));
  ASSERT_TRUE(a.ReadAtLeast(one.size()));
  // The exchange connects again, its first connection left half-open.
  TestClient again = TestClient::ConnectRetrying(pbxPort.port());
  const std::string two = Records(501, 500);
  ASSERT_TRUE(again.Send(two));
  ASSERT_TRUE(a.ReadAtLeast(one.size() + two.size()));
  ASSERT_TRUE(b.ReadAtLeast(one.size() + two.size()));
  EXPECT_EQ(a.Received(), one + two);
  EXPECT_EQ(b.Received(), one + two);
  EXPECT_TRUE(pbx.ReadToEnd(10s));
  EXPECT_TRUE(
      relay_.WaitEvent("message The PBX connected again from 127.0.0.1; its connection before is closed"));

  // Another address is closed at once, with the line.
  Fd stranger(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(::bind(stranger.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  const sockaddr_in to = Loopback(pbxPort.port());
  ASSERT_EQ(::connect(stranger.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(relay_.WaitEvent("error Refused a PBX connection from 127.0.0.2"));
  EXPECT_TRUE(relay_.WaitLastStatus("status PBX connected; Total clients: 2")) << relay_.LastStatus();
  ASSERT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(RawLog(), one + two);
}

TEST_F(InputsEndToEnd, WrongInputSettingsStopStartUpNamingTheSetting) {
  struct Case {
    std::string pbx;
    std::string error;
  };
  const Case cases[] = {
      {"PbxInput=junk\n", "Settings: [PBX] PbxInput=junk is not one of connect, listen, serial"},
      {"PbxInput=serial\nSerialDevice=/dev/ttyS0\nSerialSpeed=abc\n",
       "Settings: [PBX] SerialSpeed=abc is not a line speed"},
      {"PbxInput=serial\nSerialDevice=/dev/ttyS0\nSerialSpeed=99999999\n",
       "Settings: [PBX] SerialSpeed=99999999 is not a line speed"},
      {"PbxInput=serial\nSerialDevice=/dev/ttyS0\nSerialFormat=9X3\n",
       "Settings: [PBX] SerialFormat=9X3 is not a format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pbx);
    WriteFile(relay_.SettingsFile(), Settings(c.pbx, 23, raw_.str()));
    relay_.Launch();
    EXPECT_EQ(relay_.process().WaitExit(10s), 1);
    EXPECT_NE(relay_.process().Err().find("tarvex: " + c.error), std::string::npos) << relay_.process().Err();
  }
}

TEST_F(InputsEndToEnd, AReloadThatChangesTheInputReopensTheLinkAtOnceLosingNothing) {
  const ReservedPort pbxPort;
  WriteFile(relay_.SettingsFile(), Settings("PbxInput=listen\n", pbxPort.port(), raw_.str()));
  relay_.Launch();
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1"));
  // The input listens once the reader has opened it, a moment after start-up.
  ASSERT_TRUE(relay_.WaitEvent("message Listening for the PBX's connection on port " +
                               std::to_string(pbxPort.port())))
      << relay_.process().Out() << relay_.process().Err();
  TestClient pbx = TestClient::ConnectRetrying(pbxPort.port());
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  const std::string one = Records(1, 300);
  ASSERT_TRUE(pbx.Send(one));
  ASSERT_TRUE(client.ReadAtLeast(one.size()));

  // A reload that names a junk input is refused; the running link stays.
  WriteFile(relay_.SettingsFile(), Settings("PbxInput=junk\n", pbxPort.port(), raw_.str()));
  relay_.process().Signal(SIGHUP);
  ASSERT_TRUE(
      relay_.process().WaitOutContains("error Settings not reloaded, the running ones stay: Settings: [PBX] "
                                       "PbxInput=junk is not one of connect, "
                                       "listen, serial"));
  // The exchange moves to a serial line.
  PtyPair line;
  WriteFile(relay_.SettingsFile(),
            Settings("PbxInput=serial\nSerialDevice=" + line.path + "\n", pbxPort.port(), raw_.str()));
  relay_.process().Signal(SIGHUP);
  ASSERT_TRUE(relay_.WaitEvent("message PBX settings changed: reopening the link"));
  EXPECT_TRUE(pbx.ReadToEnd(10s));
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected", 2));
  ASSERT_TRUE(WaitUntil([&] { return line.Raw(); }));
  const std::string two = Records(301, 300);
  ASSERT_TRUE(line.Write(two));
  ASSERT_TRUE(client.ReadAtLeast(one.size() + two.size()));
  EXPECT_EQ(client.Received(), one + two);
  ASSERT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(RawLog(), one + two);
}

// An exchange that keeps printing records while the program is stopped.
class StreamingPbx {
 public:
  explicit StreamingPbx(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("the program did not connect");
    connection_ = Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection_.valid()) throw std::runtime_error("accept");
    writer_ = std::thread([this] {
      for (int i = 1; !stop_.load(); ++i) {
        const std::string record = Records(i, 1);
        if (::send(connection_.get(), record.data(), record.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(record.size()))
          break;
        sent_ += record;
        // About a thousand records a second.
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~StreamingPbx() { End(); }
  // Stops writing; what was sent and how much of it the program's TCP acknowledged.
  void End() {
    stop_.store(true);
    if (writer_.joinable()) writer_.join();
  }
  const std::string& Sent() const { return sent_; }
  std::uint64_t Acknowledged() const { return TcpBytesAcknowledged(connection_.get()).value_or(0); }

 private:
  Fd connection_;
  std::atomic<bool> stop_{false};
  std::string sent_;  // writer only until End
  std::thread writer_;
};

TEST_F(InputsEndToEnd, AStopUnderAStreamKeepsEveryByteTheExchangeHandedOver) {
  HeldPort pbxPort;
  for (int stop = 0; stop < 5; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    const TempDir raw;
    HeadlessRelay relay(home_.path() / ("stop" + std::to_string(stop)) / "tarvex");
    WriteFile(relay.SettingsFile(), Settings("StayConnected=1\n", pbxPort.port(), raw.str()));
    relay.Launch();
    ASSERT_GT(relay.WaitListening(), 0);
    StreamingPbx pbx(pbxPort.fd());
    ASSERT_TRUE(relay.WaitEvent("state PBX successfully connected"));
    // Stopped at a different point of the stream each time.
    ASSERT_TRUE(WaitUntil([&] { return pbx.Acknowledged() > 20'000u + 7'000u * stop; }));
    ASSERT_EQ(relay.Stop(), 0);
    pbx.End();
    const std::uint64_t acknowledged = pbx.Acknowledged();
    const std::string logged = RawLogIn(raw.path());
    EXPECT_GE(logged.size(), acknowledged);
    EXPECT_EQ(logged, pbx.Sent().substr(0, logged.size()));
  }
}

}  // namespace
}  // namespace tarvex::test
