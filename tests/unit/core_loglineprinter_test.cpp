// The log and status lines on a real pipe: formats, and status lines paced so that a
// flood of changes costs a few lines while the newest is always told.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/LogLinePrinter.h"
#include "display/Report.h"
#include "platform/LocalTime.h"

namespace tarvex {
namespace {

using test::Ms;

// A printer writes to out_ and the test reads the other end of the pipe through read_, so what is
// checked is what really left the process. Status lines may arrive later than the call that caused
// them, which is why reading waits for a named last line. The clock stands still, so every plain
// line carries the same time.
class LogLinePrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    // The stream takes over the write end, and fclose closes it. The read end stays a bare
    // descriptor that TearDown closes itself.
    out_ = ::fdopen(fds[1], "w");
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    // The stream is null when SetUp failed before opening it.
    if (out_) std::fclose(out_);
    ::close(read_);
  }
  // The lines that arrive until the last one is last, or the time is up.
  std::vector<std::string> ReadLinesUntil(const std::string& last, Ms timeout = Ms(10000)) {
    std::string got;
    const auto deadline = test::SteadyClock::now() + timeout;
    // The line end is part of the comparison, so a line that has arrived only in part does not
    // count. The line awaited must be the last one written: if more came in the same read, the
    // wait would go on until the time is up.
    while (!got.ends_with(last + "\n")) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - test::SteadyClock::now()).count();
      if (left <= 0) break;
      pollfd p{read_, POLLIN, 0};
      // Each wait is given only the time that is left, so many small reads cannot stretch the
      // total beyond the timeout.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // After a timeout the lines that did come are returned all the same, so the failed comparison
    // shows them.
    std::vector<std::string> lines;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ManualClock clock_{ToLocalTime(CalendarTime{2026, 3, 29, 2, 30, 5, 0})};
  int read_ = -1;
  std::FILE* out_ = nullptr;
};

TEST_F(LogLinePrinterTest, LinesCarryTheTimeOrTheJournalsPriority) {
  {
    // The block ends the printer before its output is read and before the next printer is put on
    // the same stream.
    LogLinePrinter printer(clock_, out_);
    printer.Message(ReportKind::kError, "Connection failed!");
    printer.Message(ReportKind::kState, "PBX successfully connected");
    printer.Status("PBX connected; Total clients: 0");
    // The same status again must not make a second line, so three lines are expected from four
    // calls.
    printer.Status("PBX connected; Total clients: 0");
  }
  EXPECT_EQ(ReadLinesUntil("2026-03-29 02:30:05 status PBX connected; Total clients: 0"),
            (std::vector<std::string>{"2026-03-29 02:30:05 error Connection failed!",
                                      "2026-03-29 02:30:05 state PBX successfully connected",
                                      "2026-03-29 02:30:05 status PBX connected; Total clients: 0"}));
  {
    // With true the lines take the journal's form: a priority such as <6> in front and no time of
    // their own.
    LogLinePrinter printer(clock_, out_, true);
    printer.Message(ReportKind::kMessage, "New client: 127.0.0.1");
    printer.Status("PBX connected; Total clients: 1");
  }
  EXPECT_EQ(ReadLinesUntil("<6>status PBX connected; Total clients: 1"),
            (std::vector<std::string>{"<6>message New client: 127.0.0.1",
                                      "<6>status PBX connected; Total clients: 1"}));
}

// A client's arrival or departure is one line in the journal, its own: a status line that
// would only repeat the count is left out there; a change of what the status says of the
// relay is told. The plain output keeps every change (its readers count on it).
TEST_F(LogLinePrinterTest, TheJournalLeavesOutStatusLinesThatOnlyChangeTheCount) {
  struct Step {
    const char* text;
    const char* state;
  };
  // The state is the text without its count. It changes at the third, fifth and seventh step, so
  // with the first one four of the seven lines are told. The second, fourth and sixth change only
  // the number of clients and are left out.
  const Step steps[] = {
      {"PBX not connected; Total clients: 0", "PBX not connected"},
      {"PBX not connected; Total clients: 1", "PBX not connected"},
      {"PBX connected; Total clients: 1", "PBX connected"},
      {"PBX connected; Total clients: 2", "PBX connected"},
      {"PBX connected; Total clients: 2; Raw log not written: disk full",
       "PBX connected; Raw log not written: disk full"},
      {"PBX connected; Total clients: 1; Raw log not written: disk full",
       "PBX connected; Raw log not written: disk full"},
      {"PBX connected; Total clients: 1", "PBX connected"},
  };
  {
    LogLinePrinter printer(clock_, out_, true);
    for (const Step& step : steps) printer.Status(step.text, step.state);
    // The message marks the end of the output. Without it the test could not tell a line left out
    // from one that is still to come.
    printer.Message(ReportKind::kMessage, "end");
  }
  EXPECT_EQ(ReadLinesUntil("<6>message end"),
            (std::vector<std::string>{
                "<6>status PBX not connected; Total clients: 0", "<6>status PBX connected; Total clients: 1",
                "<6>status PBX connected; Total clients: 2; Raw log not written: disk full",
                "<6>status PBX connected; Total clients: 1", "<6>message end"}));
  {
    LogLinePrinter printer(clock_, out_);
    // Two steps with the same state and different counts are enough here: the plain form has to
    // tell both.
    for (const Step& step : {steps[0], steps[1]}) printer.Status(step.text, step.state);
    printer.Message(ReportKind::kMessage, "end");
  }
  EXPECT_EQ(ReadLinesUntil("2026-03-29 02:30:05 message end"),
            (std::vector<std::string>{"2026-03-29 02:30:05 status PBX not connected; Total clients: 0",
                                      "2026-03-29 02:30:05 status PBX not connected; Total clients: 1",
                                      "2026-03-29 02:30:05 message end"}));
}

TEST(JournalStreamTest, OnlyTheStreamJournalStreamNamesCounts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  test::TempDir dir;
  // An ordinary file serves as a second open descriptor that is not the stream the value names.
  test::WriteFile(dir.path() / "file", "");
  const int file = ::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct stat st {};
  // The expected value is built from the pipe's own device and inode numbers, as these are what
  // identifies the stream.
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> value;
    int fd;
    bool journal;
  };
  // Only the first case counts: both numbers must match the descriptor, and the whole value must
  // be of the form device:inode. One number off by one, a letter after it, a missing inode, an
  // empty value or none at all each give false.
  const Case cases[] = {
      {dev + ":" + ino, fds[1], true},
      {dev + ":" + std::to_string(st.st_ino + 1), fds[1], false},
      {std::to_string(st.st_dev + 1) + ":" + ino, fds[1], false},
      // Standard output redirected elsewhere while the variable was inherited.
      {dev + ":" + ino, file, false},
      {dev + ":" + ino + "x", fds[1], false},
      {dev, fds[1], false},
      {"8:12345", fds[1], false},
      {"", fds[1], false},
      {"journal", fds[1], false},
      {std::nullopt, fds[1], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // A case without a value is passed as a null pointer, which is what getenv returns for an
    // unset variable.
    EXPECT_EQ(LogLinePrinter::IsJournalStream(c.value ? c.value->c_str() : nullptr, c.fd), c.journal);
  }
  ::close(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(LogLinePrinterTest, AFloodOfStatusChangesCostsAFewLinesAndTheNewestIsTold) {
  LogLinePrinter printer(clock_, out_, true);
  const int changes = 500;
  // The changes come much faster than the pace allows, so after the first few a newer status takes
  // the place of the one still waiting.
  for (int i = 1; i <= changes; ++i) {
    printer.Status("PBX connected; Total clients: " + std::to_string(i));
    if (i == 250) printer.Message(ReportKind::kMessage, "halfway");
  }
  const std::vector<std::string> lines =
      ReadLinesUntil("<6>status PBX connected; Total clients: " + std::to_string(changes));
  // The fewest lines that make sense are the first few and the newest. Checked with ASSERT because
  // the lines below are read by index.
  ASSERT_GE(lines.size(), static_cast<std::size_t>(LogLinePrinter::kStatusBurst + 1));
  // The first few at once and in order, then the message, then the newest.
  for (int i = 0; i < LogLinePrinter::kStatusBurst; ++i)
    EXPECT_EQ(lines[i], "<6>status PBX connected; Total clients: " + std::to_string(i + 1));
  // The message is not held back by the pace of the status lines: it comes before the newest
  // status, which has to wait its turn.
  EXPECT_EQ(lines[lines.size() - 2], "<6>message halfway");
  EXPECT_EQ(lines.back(), "<6>status PBX connected; Total clients: " + std::to_string(changes));
  // The first few, the message and the newest make kStatusBurst + 2 lines. One more is allowed for
  // a status that falls due while the loop is still running.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(LogLinePrinter::kStatusBurst + 3));
  // Later changes go out at the pace again.
  printer.Status("PBX not connected; Total clients: 0");
  // Just this one line may come: nothing of the flood is left over to be told after its newest
  // status.
  EXPECT_EQ(ReadLinesUntil("<6>status PBX not connected; Total clients: 0"),
            std::vector<std::string>{"<6>status PBX not connected; Total clients: 0"});
}

}  // namespace
}  // namespace tarvex
