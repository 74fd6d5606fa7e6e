// The program end to end with a consumer on a pseudo-terminal: a program that opens the
// link reads every byte of tarvex-pbxsim's records at the line's pace, as the raw log
// has them; nobody reading keeps the program's memory bounded and tells the drop; a
// link path that another program holds is left alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Fd.h"
#include "HeadlessRelay.h"
#include "ProcessInfo.h"
#include "RawLogFiles.h"
#include "SimulatedPbx.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SerialOutEndToEnd : public ::testing::Test {
 protected:
  void Launch(int pbxPort, const std::string& clients) {
    WriteFile(relay_.SettingsFile(),
              "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) +
                  "\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n" + clients +
                  "[System]\nRawLogEnabled=1\nRawLogBacklogMB=4\nRawLogFolder=" + raw_.str() + "\n");
    relay_.Launch();
  }
  // Every day file: a run may cross midnight.
  std::string RawLog() const { return RawLogIn(raw_.path()); }
  // Reads the terminal until it has size bytes or the deadline passes; notes when the
  // first and the last came.
  static std::string ReadTerminal(int fd, std::size_t size, Clock::duration deadline, Clock::duration* span) {
    std::string got;
    const auto end = Clock::now() + deadline;
    Clock::time_point first{}, last{};
    char buffer[4096];
    while (got.size() < size && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      if (got.empty()) first = Clock::now();
      last = Clock::now();
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (span) *span = last - first;
    return got;
  }
  TempDir home_;
  TempDir raw_;
  HeadlessRelay relay_{home_.path() / "config" / "tarvex"};
};

TEST_F(SerialOutEndToEnd, AProgramOnThePseudoTerminalGetsEveryByteAt9600Baud) {
  // 30 records of 92 bytes: 2760 bytes, 2.9 s at 9600 bits/s 8N1.
  SimulatedPbx pbx({"--layout", "fixed90", "--rate", "0", "--count", "30"});
  const auto link = home_.path() / "smdr";
  Launch(pbx.port(), "SerialOut=pty:" + link.string() + "\nSerialOutSpeed=9600\n");
  ASSERT_GT(relay_.WaitListening(), 0) << relay_.process().Err();
  ASSERT_TRUE(
      relay_.process().WaitOutContains("message SerialOut pty:" + link.string() + ": pseudo-terminal "))
      << relay_.process().Out();
  // The consumer keeps the link up with no client connected.
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected")) << relay_.process().Out();
  Fd terminal(::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid()) << link;
  Clock::duration span{};
  // The records were sent at once; what the relay kept for the line is in the raw log.
  ASSERT_TRUE(WaitUntil([&] { return RawLog().size() >= 30 * 92; }, 10s)) << RawLog().size();
  const std::string want = RawLog();
  const std::string got = ReadTerminal(terminal.get(), want.size(), 30s, &span);
  EXPECT_EQ(got, want);
  const double seconds = std::chrono::duration<double>(span).count();
  EXPECT_GE(seconds, static_cast<double>(want.size()) / 960.0 - 0.5) << "faster than the line carries";
  EXPECT_LE(seconds, static_cast<double>(want.size()) / 960.0 * 2 + 2) << "far slower than the line carries";
  std::printf("serial out: %zu bytes in %.2f s = %.0f bytes/s (9600 8N1 carries 960)\n", got.size(), seconds,
              static_cast<double>(got.size()) / seconds);
  ASSERT_EQ(relay_.Stop(), 0);
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link, error)))
      << "the link goes at the stop";
}

TEST_F(SerialOutEndToEnd, NobodyReadingKeepsMemoryBoundedAndTellsTheDropOnce) {
  // 64 MB as fast as it goes, after a pause in which the relay's memory is read; the
  // consumer keeps 1 MB, the raw log has 4 MB to wait in.
  SimulatedPbx pbx({"--silence", "3", "--burst", std::to_string(64 * 1024 * 1024)});
  const auto link = home_.path() / "smdr";
  Launch(pbx.port(), "SerialOut=pty:" + link.string() + "\nMaxClientBacklogKB=1024\n");
  ASSERT_GT(relay_.WaitListening(), 0) << relay_.process().Err();
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected")) << relay_.process().Out();
  const long residentBefore = ResidentKiBOf(relay_.process().pid());
  const std::string notReading = "error SerialOut pty:" + link.string() + " is not reading: 1024 KB wait";
  ASSERT_TRUE(relay_.process().WaitOutContains(notReading, 20s)) << relay_.process().Out();
  ASSERT_TRUE(WaitUntil([&] { return RawLogSizeIn(raw_.path()) >= 64u * 1024 * 1024; }, 60s))
      << RawLogSizeIn(raw_.path());
  const long residentAfter = ResidentKiBOf(relay_.process().pid());
  std::printf("serial out, nobody reading: 64 MB relayed, resident %ld KiB before, %ld KiB after\n",
              residentBefore, residentAfter);
  EXPECT_LT(residentAfter - residentBefore, 24 * 1024) << "the unread stream is not kept";
  const std::string out = relay_.process().Out();
  std::size_t told = 0;
  for (std::size_t at = out.find(notReading); at != std::string::npos; at = out.find(notReading, at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << out;
  ASSERT_EQ(relay_.Stop(), 0);
}

TEST_F(SerialOutEndToEnd, ALinkPathThatAnotherProgramHoldsIsLeftAlone) {
  const auto link = home_.path() / "smdr";
  // Another program's pseudo-terminal behind the path.
  ChildProcess other({TARVEX_PBXSIM, "--serial", "--serial-link", link.string()});
  ASSERT_TRUE(other.WaitOut([](const std::string& out) { return out.find('\n') != std::string::npos; }));
  const std::string theirs = std::filesystem::read_symlink(link).string();
  SimulatedPbx pbx({"--rate", "0", "--count", "10"});
  Launch(pbx.port(), "SerialOut=pty:" + link.string() + "\n");
  ASSERT_GT(relay_.WaitListening(), 0) << relay_.process().Err();
  ASSERT_TRUE(relay_.process().WaitOutContains("error SerialOut pty:" + link.string() +
                                               ": another program's terminal is linked there (" + theirs +
                                               "): it is left alone; trying again every 3 s"))
      << relay_.process().Out();
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), theirs);
  ASSERT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), theirs);
}

TEST_F(SerialOutEndToEnd, AWrongSerialOutStopsTheStartNamingTheSetting) {
  Launch(23, "SerialOut=pty:relative\n");
  EXPECT_EQ(relay_.process().WaitExit(10s), 1);
  EXPECT_NE(relay_.process().Err().find("tarvex: Settings: [Clients] SerialOut=pty:relative is not"),
            std::string::npos)
      << relay_.process().Err();
}

}  // namespace
}  // namespace tarvex::test
