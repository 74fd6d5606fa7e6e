// The simulator's other two ways out: pushing to a collector's listening socket (with
// its reconnects), and a serial line on a pseudo-terminal (its settings, its pace, its
// bytes, a reader coming again, the by-id style link), and the options it refuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "ChildProcess.h"
#include "Fd.h"
#include "LoopbackPorts.h"
#include "TestSupport.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// Reads from fd until `want` bytes came, the peer closed, or the deadline passed; the
// moments of the first and the last byte go to first and last.
std::string ReadBytes(int fd, size_t want, Ms timeout, SteadyClock::time_point* first = nullptr,
                      SteadyClock::time_point* last = nullptr) {
  std::string got;
  const auto deadline = SteadyClock::now() + timeout;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    const auto now = SteadyClock::now();
    if (got.empty() && first) *first = now;
    if (last) *last = now;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A collector's listening socket on a port kept by the test, so that the simulator is
// refused there until the test listens and is refused again once it stops.
class Collector {
 public:
  explicit Collector(int port) : port_(port) {}
  void Listen() {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in addr = Loopback(port_);
    ASSERT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd_.get(), 4), 0);
  }
  void StopListening() { fd_.Reset(); }
  Fd Accept(Ms timeout = 10s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  const int port_;
  Fd fd_;
};

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PbxSimPushTest, PushesEveryByteAndConnectsAgainAfterARefusalAndAfterTheCollectorDropsIt) {
  TempDir dir;
  // Every byte value, in lines of the simulator's replay.
  const std::string records = Pattern(20000, 7);
  WriteFile(dir.path() / "records.bin", records);
  const ReservedPort port;
  Collector collector(port.port());
  const std::string target = "127.0.0.1:" + std::to_string(port.port());
  ChildProcess sim({TARVEX_PBXSIM, "--push", target, "--retry", "0.2", "--rate", "0", "--replay",
                    (dir.path() / "records.bin").string()});
  const std::string refused = "cannot connect to " + target + ": Connection refused; trying again in 0.2 s\n";
  ASSERT_TRUE(sim.WaitErr([&](const std::string& err) { return CountOf(err, refused) >= 2; })) << sim.Err();

  collector.Listen();
  {
    Fd first = collector.Accept();
    ASSERT_TRUE(first.valid()) << sim.Err();
    const std::string got = ReadBytes(first.get(), records.size(), 10s);
    EXPECT_EQ(got, records) << DescribeDifference(got, records);
  }
  // The collector dropped the connection: the simulator says so and comes again, with the
  // records from their start, as an exchange does.
  const std::string ended = "connection to " + target + " ended; connecting again in 0.2 s\n";
  ASSERT_TRUE(sim.WaitErr([&](const std::string& err) { return CountOf(err, ended) >= 1; })) << sim.Err();
  {
    Fd second = collector.Accept();
    ASSERT_TRUE(second.valid()) << sim.Err();
    const std::string got = ReadBytes(second.get(), records.size(), 10s);
    EXPECT_EQ(got, records) << DescribeDifference(got, records);
    // Now the collector goes away altogether: refused again, and again taken up once it is back.
    collector.StopListening();
  }
  const int refusedBefore = CountOf(sim.Err(), refused);
  ASSERT_TRUE(sim.WaitErr([&](const std::string& err) { return CountOf(err, refused) > refusedBefore; }))
      << sim.Err();
  collector.Listen();
  Fd third = collector.Accept();
  ASSERT_TRUE(third.valid()) << sim.Err();
  const std::string got = ReadBytes(third.get(), records.size(), 10s);
  EXPECT_EQ(got, records) << DescribeDifference(got, records);

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.WaitExit(10s), 0);
}

// The simulator on a serial line; the terminal's path is its first line.
struct SimulatedLine {
  explicit SimulatedLine(std::vector<std::string> options) {
    std::vector<std::string> argv{TARVEX_PBXSIM, "--serial"};
    argv.insert(argv.end(), options.begin(), options.end());
    process = std::make_unique<ChildProcess>(argv);
    static const std::regex firstLine("^(/dev/[^\n]+)\n");
    if (!process->WaitOut([&](const std::string& out) { return SearchFirstGroup(out, firstLine, path); }))
      throw std::runtime_error("the simulator named no terminal: " + process->Err());
  }
  std::unique_ptr<ChildProcess> process;
  std::string path;
};

TEST(PbxSimSerialTest, TheLineIsRawAtItsSpeedAndCarriesEveryByteNoFasterThanItsFrameAllows) {
  struct Case {
    long long baud;
    const char* format;
    int bitsPerChar;
    speed_t speed;
    size_t bytes;
  };
  const Case cases[] = {
      {9600, "8N1", 10, B9600, 600},
      {2400, "7E2", 11, B2400, 90},
      {1200, "5O1", 8, B1200, 60},
      {115200, "8N2", 11, B115200, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(c.baud));
    TempDir dir;
    const std::string records = Pattern(c.bytes, static_cast<unsigned>(c.baud));
    WriteFile(dir.path() / "records.bin", records);
    SimulatedLine line({"--baud", std::to_string(c.baud), "--format", c.format, "--rate", "0", "--replay",
                        (dir.path() / "records.bin").string()});

    const auto opened = SteadyClock::now();
    Fd fd(::open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << line.path << ": " << std::strerror(errno);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd.get(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "line editing or echo left on";
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u) << "input translated";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "output translated";
    // (A pseudo-terminal keeps 8 data bits and no parity whatever it is asked: the frame
    // shows only in the pace.)
    EXPECT_EQ(::cfgetispeed(&t), c.speed);

    SteadyClock::time_point first, last;
    const std::string got = ReadBytes(fd.get(), records.size(), 20s, &first, &last);
    EXPECT_EQ(got, records) << DescribeDifference(got, records);
    // A line of this speed cannot have carried them sooner; and they trickled in, not
    // in one piece at the end (a generous share, for a loaded machine).
    const auto lineTime = std::chrono::duration<double>(static_cast<double>(c.bytes * c.bitsPerChar) /
                                                        static_cast<double>(c.baud));
    EXPECT_GE(std::chrono::duration<double>(last - opened).count(), lineTime.count() * 0.98);
    EXPECT_GE(std::chrono::duration<double>(last - first).count(), lineTime.count() * 0.5);
  }
}

TEST(PbxSimSerialTest, EachReaderThatOpensTheLineGetsTheRecordsFromTheirStartThroughTheLink) {
  TempDir dir;
  const std::string records = Pattern(300, 3);
  WriteFile(dir.path() / "records.bin", records);
  const std::filesystem::path link = dir.path() / "usb-Exchange_SMDR-if00";
  SimulatedLine line({"--baud", "115200", "--rate", "0", "--replay", (dir.path() / "records.bin").string(),
                      "--serial-link", link.string()});
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), line.path);

  for (int reader = 0; reader < 2; ++reader) {
    SCOPED_TRACE("reader " + std::to_string(reader));
    Fd fd(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    const std::string got = ReadBytes(fd.get(), records.size(), 10s);
    EXPECT_EQ(got, records) << DescribeDifference(got, records);
    fd.Reset();
    // The next reader may open the line once this one's leaving was seen.
    ASSERT_TRUE(line.process->WaitErr([&](const std::string& err) {
      return CountOf(err, line.path + ": reader left\n") > reader;
    })) << line.process->Err();
  }

  line.process->Signal(SIGTERM);
  EXPECT_EQ(line.process->WaitExit(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link was left behind";
}

TEST(PbxSimTest, RefusesBadOptionsNamingThemAndLeavesAnotherFileAtTheLinkAlone) {
  TempDir dir;
  const std::string plain = (dir.path() / "plain").string();
  WriteFile(plain, "not a link");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--serial", "--baud", "0"}, "--baud out of range"},
      {{"--serial", "--baud", "99999999"}, "--baud out of range"},
      {{"--serial", "--baud", "abc"}, "bad value for --baud"},
      {{"--serial", "--format", "9X3"}, "bad value for --format: 9X3"},
      {{"--serial", "--format", "8N3"}, "bad value for --format: 8N3"},
      {{"--push", "127.0.0.1"}, "bad value for --push: 127.0.0.1"},
      {{"--push", "127.0.0.1:0"}, "port out of range"},
      {{"--push", "127.0.0.1:2300", "--serial"}, "exclude each other"},
      {{"--push", "127.0.0.1:2300", "--port", "0"}, "for listening only"},
      {{"--serial-link", plain}, "needs --serial"},
      {{"--serial", "--serial-link", plain}, plain + " exists and is not a symbolic link"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TARVEX_PBXSIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess sim(argv);
    SCOPED_TRACE(c.says);
    EXPECT_EQ(sim.WaitExit(10s), 2);
    EXPECT_NE(sim.Err().find(c.says), std::string::npos) << sim.Err();
  }
  EXPECT_EQ(ReadFile(plain), "not a link");
}

}  // namespace
}  // namespace tarvex::test
