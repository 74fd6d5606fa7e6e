// The link's other inputs against real terminals and sockets: a serial line on a
// pseudo-terminal (its settings on the device, bytes exact, the device vanishing and
// coming back through a re-pointed link, the login dialogue, devices that are no
// line), an exchange that connects to the link and pushes (byte-exact, its new
// connection replacing a half-open one, strangers refused), and a stop that hands on
// what already waits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BytePatterns.h"
#include "LinkHarness.h"
#include "LoopbackPorts.h"
#include "TestCertificates.h"
#include "pbx/DialOutInput.h"
#include "pbx/ListeningInput.h"
#include "pbx/ReconnectLines.h"
#include "platform/WakeUpFd.h"
#include "stream/FlowGate.h"
#include "tls/TlsSession.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair: the test plays the exchange on the master side; the link
// opens the slave by its path.
class Pty {
 public:
  Pty() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    master_ = Fd(master);
    slave_ = Fd(slave);
    path_ = ::ttyname(slave);
  }
  const std::string& Path() const { return path_; }
  int Master() const { return master_.get(); }
  int Slave() const { return slave_.get(); }
  // The device's settings (the master reads the slave's).
  termios Settings() const {
    termios t{};
    ::tcgetattr(master_.get(), &t);
    return t;
  }
  // Once the link has made the line raw, bytes written reach it unchanged.
  bool WaitRaw(Ms timeout = 10s) const {
    return WaitUntil([&] { return (Settings().c_lflag & ICANON) == 0; }, timeout);
  }
  bool Write(const std::string& bytes) {
    return ::write(master_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Reads from the line what the link sent until it ends with tail.
  bool ReadUntilEnds(std::string& got, const std::string& tail, Ms timeout = 10s) {
    const auto deadline = SteadyClock::now() + timeout;
    while (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
      if (SteadyClock::now() >= deadline) return false;
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // The exchange's end goes, as an unplugged adapter's does.
  void Unplug() {
    slave_.Reset();
    master_.Reset();
  }

 private:
  Fd master_;
  Fd slave_;
  std::string path_;
};

PbxLinkSettings SerialParams(const std::string& device, SerialLine line = {}) {
  PbxLinkSettings p = LinkHarness::Params("", 0, 200);
  p.input = PbxInputKind::kSerial;
  p.serialDevice = device;
  p.serialLine = line;
  return p;
}

// The link's reports, as the main thread gets them.
struct Reports {
  explicit Reports(LinkHarness& h) {
    h.link.onReport = [this](ReportKind, const std::string& text) { lines.push_back(text); };
    h.link.onConnectFailed = [this](const std::string& host, int port, const std::string& reason) {
      failures.push_back(host + "|" + std::to_string(port) + "|" + reason);
    };
  }
  int Count(const std::string& line) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> lines;
  std::vector<std::string> failures;
};

TEST(SerialInputTest, TheLineIsSetRawWithItsSpeedFormatAndFlow) {
  struct Case {
    SerialLine line;
    speed_t code;
  };
  const Case cases[] = {
      {{9600, 8, 'N', 1, SerialFlow::kNone}, B9600},
      {{1200, 8, 'N', 2, SerialFlow::kXonXoff}, B1200},
      {{115200, 8, 'N', 1, SerialFlow::kRtsCts}, B115200},
      {{4000000, 8, 'N', 2, SerialFlow::kNone}, B4000000},
  };
  // A pseudo-terminal has no other formats (real lines do): parity and data bits are
  // checked as the refusal below shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(SerialFormatText(c.line) + " at " + std::to_string(c.line.speed));
    Pty pty;
    LinkHarness h;
    h.link.SetParams(SerialParams(pty.Path(), c.line));
    h.link.Open();
    ASSERT_TRUE(h.WaitStates(2));
    EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
    EXPECT_TRUE(h.link.IsConnected());
    const termios t = pty.Settings();
    EXPECT_EQ(::cfgetispeed(&t), c.code);
    EXPECT_EQ(::cfgetospeed(&t), c.code);
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    EXPECT_EQ(t.c_cflag & CSIZE, sizes[c.line.dataBits - 5]);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.line.parity != 'N');
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.line.parity == 'O');
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.line.stopBits == 2);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.line.flow == SerialFlow::kXonXoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.line.flow == SerialFlow::kXonXoff);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.line.flow == SerialFlow::kRtsCts);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    // Raw: no echo, no line editing, no signals, no CR/LF translation either way.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    h.link.Close();
    ASSERT_TRUE(h.WaitReadersEnded());
  }
}

TEST(SerialInputTest, EveryByteValueArrivesUnchanged) {
  Pty pty;
  LinkHarness h;
  h.link.SetParams(SerialParams(pty.Path()));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  ASSERT_TRUE(pty.WaitRaw());
  // Every value, CR, LF, NUL, XON and XOFF among them, in several rounds.
  std::string bytes;
  for (int round = 0; round < 8; ++round)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>((b + round * 17) & 0xFF);
  bytes += "\r\n\r\r\n\n";
  ASSERT_TRUE(pty.Write(bytes));
  ASSERT_TRUE(h.WaitData(bytes.size()));
  EXPECT_EQ(h.Data(), bytes);
  h.link.Close();
}

TEST(SerialInputTest, DeviceThatVanishesIsOpenedAgainThroughTheRepointedLink) {
  const TempDir dir;
  const std::filesystem::path device = dir.path() / "serial-by-id";
  auto first = std::make_unique<Pty>();
  std::filesystem::create_symlink(first->Path(), device);
  LinkHarness h;
  Reports reports(h);
  h.link.SetParams(SerialParams(device.string()));
  h.link.Open();
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.Count(LinkState::kConnected) == 1; }));
  ASSERT_TRUE(first->WaitRaw());
  ASSERT_TRUE(first->Write("first\r\n"));
  ASSERT_TRUE(h.WaitData(7));

  // As on an unplug: the stable link goes with the device (another program may get the
  // freed pseudo-terminal's number at once).
  std::filesystem::remove(device);
  first->Unplug();
  // The system's reason: a hang-up, or an input/output error.
  const std::regex failed("Serial line " + device.string() +
                          " failed: .+; it is opened again when it is back");
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] {
    return std::count_if(reports.lines.begin(), reports.lines.end(),
                         [&](const std::string& line) { return std::regex_match(line, failed); }) == 1;
  })) << ::testing::PrintToString(reports.lines);
  // While the link points nowhere, the attempts fail with the system's reason, told once.
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return !reports.failures.empty(); }));
  EXPECT_EQ(reports.failures[0], "|0|SerialDevice " + device.string() + ": No such file or directory");

  // A new adapter appears, and the stable link is pointed at it.
  Pty second;
  const std::filesystem::path next = dir.path() / "next";
  std::filesystem::create_symlink(second.Path(), next);
  std::filesystem::rename(next, device);
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.Count(LinkState::kConnected) == 2; }));
  ASSERT_TRUE(second.WaitRaw());
  ASSERT_TRUE(second.Write("second\r\n"));
  ASSERT_TRUE(h.WaitData(15));
  EXPECT_EQ(h.Data(), "first\r\nsecond\r\n");
  EXPECT_EQ(reports.failures.size(), 1u);
  h.link.Close();
}

TEST(SerialInputTest, LoginDialogueRunsOverTheLineWhenRequired) {
  Pty pty;
  LinkHarness h;
  PbxLinkSettings params = SerialParams(pty.Path());
  params.loginRequired = true;
  params.login = "SMDR";
  params.password = "secret";
  h.link.SetParams(params);
  h.link.Open();
  ASSERT_TRUE(pty.WaitRaw());
  std::string sent;
  ASSERT_TRUE(pty.Write("Login: "));
  ASSERT_TRUE(pty.ReadUntilEnds(sent, "SMDR\r\n"));
  ASSERT_TRUE(pty.Write("\r\nPassword: "));
  ASSERT_TRUE(pty.ReadUntilEnds(sent, "secret\r\n"));
  ASSERT_TRUE(pty.Write("\r\nWelcome\r\n"));
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.Count(LinkState::kConnected) == 1; }));
  EXPECT_EQ(sent, "SMDR\r\nsecret\r\n");
  EXPECT_EQ(h.Count(LinkState::kLoginFailed), 0u);
  ASSERT_TRUE(pty.Write("RECORD\r\n"));
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.Data().find("RECORD\r\n") != std::string::npos; }));
  h.link.Close();
}

TEST(SerialInputTest, WhatIsNoLineIsToldNamingTheSetting) {
  const TempDir dir;
  const std::string missing = (dir.path() / "ttyUSB9").string();
  const std::string folder = dir.str();
  const std::string plain = (dir.path() / "plain").string();
  WriteFile(plain, "x");
  Pty held;
  // Another program holds the line (as serial tools do, with an exclusive lock).
  Fd other(::open(held.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  Pty line;
  struct Case {
    std::string device;
    std::string told;
    SerialLine format{};
  };
  const Case cases[] = {
      {line.Path(), "SerialFormat 7E1 is refused by " + line.Path(),
       SerialLine{9600, 7, 'E', 1, SerialFlow::kNone}},
      {line.Path(), "SerialFormat 8O1 is refused by " + line.Path(),
       SerialLine{9600, 8, 'O', 1, SerialFlow::kNone}},
      {missing, "SerialDevice " + missing + ": No such file or directory"},
      {folder, "SerialDevice " + folder + " is a directory, not a terminal"},
      {plain, "SerialDevice " + plain + " is a plain file, not a terminal"},
      {"/dev/null", "SerialDevice /dev/null is not a terminal"},
      {held.Path(), "SerialDevice " + held.Path() + " is held by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    LinkHarness h;
    Reports reports(h);
    h.link.SetParams(SerialParams(c.device, c.format));
    h.link.Open();
    // Tried again and again, told once.
    ASSERT_TRUE(h.WaitStates(3));
    ASSERT_EQ(reports.failures.size(), 1u) << ::testing::PrintToString(reports.failures);
    EXPECT_EQ(reports.failures[0], "|0|" + c.told);
    EXPECT_FALSE(h.link.IsOpen());
    h.link.Close();
    // Each failed attempt is counted (the metrics), though told once: three attempts
    // began, so the two before the last failed.
    EXPECT_GE(h.link.ConnectFailuresTotal(), 2u);
  }
}

// A connection to the link's port from a given local address.
Fd ConnectFrom(const char* from, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    throw std::runtime_error("bind");
  const sockaddr_in to = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("connect");
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// True once the peer has closed fd (a read of 0 or a reset).
bool WaitClosed(int fd, Ms timeout = 10s) {
  return WaitUntil(
      [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) return false;
        char buffer[64];
        return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
      },
      timeout);
}

// A link listening for the exchange at 127.0.0.1 (or host) on a port the system picks.
class ListenTest : public ::testing::Test {
 protected:
  void Open(const std::string& host = "127.0.0.1", std::shared_ptr<const TlsCredentials> tls = nullptr) {
    PbxLinkSettings p = LinkHarness::Params(host, 0, 200);
    p.input = PbxInputKind::kListen;
    p.tls = std::move(tls);
    h_.link.SetParams(p);
    h_.link.Open();
    static const std::regex listening("Listening for the PBX's connection on port (\\d+)");
    ASSERT_TRUE(PumpUntil(h_.mainThread, [&] {
      for (const auto& line : reports_.lines) {
        std::smatch m;
        if (std::regex_match(line, m, listening)) port_ = std::stoi(m[1].str());
      }
      return port_ > 0 && h_.Count(LinkState::kWaiting) >= 1;
    }));
  }
  LinkHarness h_;
  Reports reports_{h_};
  int port_ = 0;
};

TEST_F(ListenTest, APushingExchangeIsReadByteExact) {
  // A host name: the exchange's address is resolved.
  Open("localhost");
  Fd pbx = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return h_.link.IsConnected(); }));
  EXPECT_EQ(h_.states, (std::vector<LinkState>{LinkState::kWaiting, LinkState::kConnected}));
  const std::string bytes = BurstPattern(kSlowBuild ? 200'000 : 2'000'000);
  ASSERT_TRUE(SendAll(pbx.get(), bytes));
  ASSERT_TRUE(h_.WaitData(bytes.size(), 60s));
  EXPECT_EQ(h_.Data(), bytes);
  // Nothing is sent to an exchange that pushes, and no login is asked of it.
  char b;
  EXPECT_EQ(::recv(pbx.get(), &b, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(reports_.Count("PBX connection from 127.0.0.1"), 1);
}

TEST_F(ListenTest, ANewConnectionOfTheExchangeReplacesAHalfOpenOne) {
  Open();
  Fd first = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(SendAll(first.get(), "one\r\n"));
  ASSERT_TRUE(h_.WaitData(5));
  // The exchange reconnects without closing the first connection (it lost it, or its
  // end never heard of the break).
  Fd second = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(SendAll(second.get(), "two\r\n"));
  ASSERT_TRUE(h_.WaitData(10));
  EXPECT_EQ(h_.Data(), "one\r\ntwo\r\n");
  EXPECT_TRUE(WaitClosed(first.get()));
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] {
    return reports_.Count("The PBX connected again from 127.0.0.1; its connection before is closed") == 1;
  }));
  // Still one connected state: the status never showed the exchange away.
  EXPECT_EQ(h_.Count(LinkState::kConnected), 1u);
  EXPECT_TRUE(h_.link.IsConnected());

  // When the exchange closes, the next connection is taken without a pause.
  second.Reset();
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return h_.Count(LinkState::kWaiting) == 2; }));
  Fd third = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(SendAll(third.get(), "three\r\n"));
  ASSERT_TRUE(h_.WaitData(17));
  EXPECT_EQ(h_.Data(), "one\r\ntwo\r\nthree\r\n");
  h_.link.Close();
}

TEST_F(ListenTest, AnExchangeThatReconnectsOftenIsNeverShownAwayAndToldInAFewLines) {
  Open();
  Fd pbx = ConnectFrom("127.0.0.1", port_);
  std::string expected = "first\r\n";
  ASSERT_TRUE(SendAll(pbx.get(), expected));
  ASSERT_TRUE(h_.WaitData(expected.size()));
  // Twenty reconnects: closing first and connecting within the grace, or connecting
  // first and closing the one before.
  constexpr int kReconnects = 20;
  for (int i = 0; i < kReconnects; ++i) {
    const std::string record = "REC" + std::to_string(i) + "\r\n";
    if (i % 2 == 0) {
      pbx.Reset();
      pbx = ConnectFrom("127.0.0.1", port_);
    } else {
      Fd next = ConnectFrom("127.0.0.1", port_);
      pbx = std::move(next);
    }
    ASSERT_TRUE(SendAll(pbx.get(), record));
    expected += record;
    ASSERT_TRUE(h_.WaitData(expected.size())) << "reconnect " << i;
  }
  EXPECT_EQ(h_.Data(), expected);
  h_.mainThread.RunQueuedCalls();
  // The link never showed the exchange away, and only the first few reconnects are told.
  EXPECT_EQ(h_.states, (std::vector<LinkState>{LinkState::kWaiting, LinkState::kConnected}));
  EXPECT_EQ(reports_.Count("The PBX connected again from 127.0.0.1; its connection before is closed"),
            ReconnectLines::kToldPerMinute);
  EXPECT_EQ(reports_.Count("The PBX closed its connection from 127.0.0.1"), 0);
  EXPECT_EQ(reports_.Count("PBX connection from 127.0.0.1"), 1);
  // An exchange that stays away is told so once the grace is over.
  pbx.Reset();
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return h_.Count(LinkState::kWaiting) == 2; }));
  EXPECT_EQ(reports_.Count("The PBX closed its connection from 127.0.0.1"), 1);
  h_.link.Close();
}

TEST_F(ListenTest, StrangersAreClosedAtOnceAndToldBoundedly) {
  Open();
  Fd stranger = ConnectFrom("127.0.0.2", port_);
  EXPECT_TRUE(WaitClosed(stranger.get()));
  // Counted before it is closed (the metrics' refused pushes).
  EXPECT_EQ(h_.link.RefusedPeersTotal(), 1u);
  ASSERT_TRUE(PumpUntil(h_.mainThread,
                        [&] { return reports_.Count("Refused a PBX connection from 127.0.0.2") == 1; }));
  // A flood from many addresses: at most ten lines a minute, the rest counted.
  std::vector<Fd> flood;
  for (int i = 0; i < 200; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 40);
    flood.push_back(ConnectFrom(from.c_str(), port_));
  }
  for (const Fd& fd : flood) EXPECT_TRUE(WaitClosed(fd.get()));
  EXPECT_EQ(h_.link.RefusedPeersTotal(), 201u);
  // The exchange still gets in, and its bytes go through.
  Fd pbx = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(SendAll(pbx.get(), "record\r\n"));
  ASSERT_TRUE(h_.WaitData(8));
  EXPECT_EQ(h_.Data(), "record\r\n");
  h_.mainThread.RunQueuedCalls();
  int refusals = 0;
  for (const auto& line : reports_.lines)
    if (line.rfind("Refused a PBX connection from ", 0) == 0) ++refusals;
  EXPECT_EQ(refusals, 10) << ::testing::PrintToString(reports_.lines);
  h_.link.Close();
}

TEST_F(ListenTest, AConnectionStillSendingIsReadToTheLastByteBeforeANewOneReplacesIt) {
  Open();
  Fd first = ConnectFrom("127.0.0.1", port_);
  // The exchange still sends on its first connection when it opens the second, so more
  // of the first's bytes are on their way (in its send queue) while the second waits.
  const std::string bytes = BurstPattern(kSlowBuild ? 2'000'000 : 8'000'000);
  bool sent = false;
  std::thread sender([&] { sent = SendAll(first.get(), bytes); });
  ASSERT_TRUE(h_.WaitData(100'000)) << "the first connection's bytes did not come";
  Fd second = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(SendAll(second.get(), "two\r\n"));
  sender.join();
  ASSERT_TRUE(sent) << "the first connection was closed while the exchange still sent on it";
  // The first stays open but silent (half-open): it is replaced once it is quiet.
  ASSERT_TRUE(h_.WaitData(bytes.size() + 5, 60s)) << "got " << h_.sink.Size() << " bytes";
  EXPECT_TRUE(h_.Data() == bytes + "two\r\n") << "the stream is not the first's bytes and then the second's";
  EXPECT_TRUE(WaitClosed(first.get()));
  h_.link.Close();
}

TEST_F(ListenTest, AFloodOfStrangersNeverHoldsUpTheExchangesRecords) {
  Open();
  Fd pbx = ConnectFrom("127.0.0.1", port_);
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return h_.link.IsConnected(); }));
  // Strangers connect as fast as they can from several addresses while the exchange sends.
  std::atomic<bool> flooding{true};
  std::atomic<int> strangers{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&, t] {
      const std::string from = "127.0.2." + std::to_string(1 + t);
      while (flooding.load()) {
        try {
          Fd fd = ConnectFrom(from.c_str(), port_);
          ++strangers;
        } catch (const std::exception&) {
          // A full backlog refuses a connect now and then; the flood goes on.
        }
      }
    });
  ASSERT_TRUE(WaitUntil([&] { return strangers.load() > 1000; }, 30s)) << "the flood did not start";
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::string record = "REC" + std::to_string(i) + "\r\n";
    expected += record;
    ASSERT_TRUE(SendAll(pbx.get(), record));
    ASSERT_TRUE(h_.WaitData(expected.size(), 5s)) << "record " << i << " did not arrive during the flood";
  }
  flooding.store(false);
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(h_.Data(), expected);
  h_.link.Close();
}

// The exchange's end of a TLS connection it pushes on: a dialling session over a loopback
// socket, stepped with poll until each step is done or its deadline passes.
class TlsPusher {
 public:
  TlsPusher(int port, std::shared_ptr<const TlsCredentials> credentials)
      : fd_(ConnectFrom("127.0.0.1", port)) {
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    session_ = TlsSession::Dialling(fd_.get(), std::move(credentials), "localhost");
  }
  bool Handshake(Ms timeout = 10s) {
    return Step([&] { return session_->Handshake(); }, timeout);
  }
  bool Send(const std::string& bytes, Ms timeout = 30s) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      TlsSession::Result result;
      const bool done = Step(
          [&] {
            result = session_->Send(bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 16384));
            return result.status;
          },
          timeout);
      if (!done) return false;
      sent += result.bytes;
    }
    return true;
  }
  const std::string& FailureText() const { return session_->FailureText(); }

 private:
  bool Step(const std::function<TlsSession::Status()>& step, Ms timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      const TlsSession::Status status = step();
      if (status == TlsSession::Status::kDone) return true;
      if (status != TlsSession::Status::kWantRead && status != TlsSession::Status::kWantWrite) return false;
      if (SteadyClock::now() >= deadline) return false;
      pollfd p{fd_.get(), static_cast<short>(status == TlsSession::Status::kWantRead ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, 50);
    }
  }
  Fd fd_;
  std::unique_ptr<TlsSession> session_;
};

// With TLS the exchange's stream arrives byte exact through its session, while more
// connections from its address than may shake hands at once sit silent: the oldest of
// them are refused with the reason, and none of them keeps the exchange out.
TEST_F(ListenTest, ATlsExchangeIsReadByteExactPastSilentHandshakes) {
  TestCertificates certificates;
  Open("127.0.0.1", TlsCredentials::Load({certificates.Certificate("server"), certificates.Key("server"),
                                          certificates.Certificate("ca")}));
  std::vector<Fd> silent;
  for (std::size_t i = 0; i < ListeningInput::kMaxHandshakes + 4; ++i)
    silent.push_back(ConnectFrom("127.0.0.1", port_));
  ASSERT_TRUE(WaitClosed(silent.front().get())) << "awaited the refusal of the oldest silent handshake";
  TlsPusher pbx(port_, TlsCredentials::Load({certificates.Certificate("client"), certificates.Key("client"),
                                             certificates.Certificate("ca")}));
  ASSERT_TRUE(pbx.Handshake()) << pbx.FailureText();
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return h_.link.IsConnected(); }));
  const std::string bytes = BurstPattern(kSlowBuild ? 200'000 : 2'000'000);
  ASSERT_TRUE(pbx.Send(bytes)) << pbx.FailureText();
  ASSERT_TRUE(h_.WaitData(bytes.size(), 60s));
  EXPECT_EQ(h_.Data(), bytes);
  // Each refusal from the one address is told once a minute: the first of them.
  EXPECT_TRUE(PumpUntil(h_.mainThread, [&] {
    return reports_.Count("Refused a PBX connection from 127.0.0.1: too many TLS handshakes at once") == 1 &&
           reports_.Count("PBX connection from 127.0.0.1, TLS1.3 as branch-01.example.net") == 1;
  })) << "awaited the refusal and the connection lines";
  h_.link.Close();
}

// An exchange that never reads: what the dialled input sends fills the exchange's
// window and the input's own send queue, and the send must neither wait for ever nor
// keep a stop waiting.
TEST(DialOutInputTest, ASendTheExchangeNeverTakesEndsAtItsDeadlineOrAtAStop) {
  struct Case {
    const char* name;
    bool stop;  // the reader's wake-up is signalled while the send waits
    Ms atMost;
  };
  const Case cases[] = {
      {"stopped", true, 2s},
      {"deadline", false, Ms(DialOutInput::kSendTimeoutMs) + 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort pbxPort;
    WakeUpFd wakeUp;
    DialOutInput input;
    PbxInput::Failure failure;
    ASSERT_TRUE(input.Open(
        LinkHarness::Params("127.0.0.1", pbxPort.port()), [] { return false; }, wakeUp.Handle(), failure))
        << failure.reason;
    Fd pbx(::accept4(pbxPort.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(pbx.valid());
    // Far more than any window and send queue hold.
    const std::string bytes(64 << 20, 'x');
    std::atomic<bool> done{false};
    bool sent = true;
    const auto start = SteadyClock::now();
    std::thread sender([&] {
      sent = input.Write(bytes);
      done.store(true);
    });
    // Once the first bytes are here, the rest waits in the send.
    ASSERT_TRUE(WaitUntil([&] {
      int waiting = 0;
      ::ioctl(pbx.get(), FIONREAD, &waiting);
      return waiting > 0;
    })) << "nothing was sent";
    if (c.stop) wakeUp.Signal();
    const bool ended = WaitUntil([&] { return done.load(); }, c.atMost + 5s);
    // A send still waiting is ended by a reset, so the test never hangs.
    if (!ended) pbx.Reset();
    sender.join();
    ASSERT_TRUE(ended) << "the send was still waiting";
    EXPECT_FALSE(sent);
    EXPECT_LT(SteadyClock::now() - start, c.atMost);
  }
}

TEST(StopTest, WhatWaitsOnTheInputAtAStopIsHandedOnFirst) {
  HeldPort pbxPort;
  LinkHarness h;
  FlowGate gate;
  h.link.SetFlowGate(&gate);
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbxPort.port(), 200));
  h.link.Open();
  Fd pbx(::accept4(pbxPort.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(pbx.valid());
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.link.IsConnected(); }));
  // The consumers hold the reader back while the exchange sends; everything sent is
  // then in the link's receive queue when the stop comes.
  gate.Hold(FlowGate::Holder::kClients);
  const std::string bytes = BurstPattern(48 * 1024);
  ASSERT_TRUE(SendAll(pbx.get(), bytes));
  ASSERT_TRUE(WaitUntil([&] {
    int queued = -1;
    ::ioctl(pbx.get(), TIOCOUTQ, &queued);
    return queued == 0;
  }));
  h.link.Close();
  ASSERT_TRUE(h.WaitReadersEnded());
  EXPECT_EQ(h.Data(), bytes);
}

}  // namespace
}  // namespace tarvex::test
