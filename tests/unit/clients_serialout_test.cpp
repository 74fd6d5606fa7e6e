// The serial consumer over real pseudo-terminals: one it makes behind a link (read by the
// test as a program reads a device), and a serial device played by a pair whose master
// side the test reads. A MainThread on the test's thread runs the reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Fd.h"
#include "PtyPair.h"
#include "TestSupport.h"
#include "clients/SerialOutput.h"
#include "display/Report.h"
#include "platform/MainThread.h"
#include "stream/Chunk.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads a terminal on a thread of its own, as a program on a serial port does, and keeps
// every byte with the time the last one came.
class TerminalReader {
 public:
  explicit TerminalReader(test::Fd fd) : fd_(std::move(fd)), thread_([this](std::stop_token s) { Run(s); }) {}
  std::string Bytes() {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t Size() {
    const std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  // From the first byte's arrival to the last's.
  std::chrono::duration<double> Span() {
    const std::lock_guard lock(mutex_);
    return last_ - first_;
  }

 private:
  void Run(std::stop_token stop) {
    char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) continue;
      const std::lock_guard lock(mutex_);
      if (bytes_.empty()) first_ = Clock::now();
      last_ = Clock::now();
      bytes_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  test::Fd fd_;
  std::mutex mutex_;
  std::string bytes_;                   // guarded by mutex_
  Clock::time_point first_{}, last_{};  // guarded by mutex_
  std::jthread thread_;                 // last: it stops before what it reads into goes
};

// Numbered records, each its own line: "record 000017 ..........\r\n".
std::string Records(int from, int count, std::size_t width = 60) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", i);
    std::string line = "record " + std::string(number) + " ";
    line.resize(width - 2, '.');
    out += line + "\r\n";
  }
  return out;
}

class SerialOutputTest : public ::testing::Test {
 protected:
  std::unique_ptr<SerialOutput> Make(SerialOutTarget target, std::size_t maxBacklog = 65536 * 1024) {
    auto output = std::make_unique<SerialOutput>(main_, std::move(target), maxBacklog);
    output->onReport = [this](ReportKind kind, const std::string& text) { reports_.push_back({kind, text}); };
    output->Start();
    return output;
  }
  static SerialOutTarget Pty(const std::filesystem::path& link, int speed = 9600) {
    SerialOutTarget target;
    target.pseudoTerminal = true;
    target.path = link.string();
    target.line.speed = speed;
    return target;
  }
  bool Pump(const std::function<bool()>& until, std::chrono::milliseconds timeout = 20s) {
    return test::PumpUntil(main_, until, timeout);
  }
  bool Told(const std::regex& pattern, ReportKind kind) const {
    return std::any_of(reports_.begin(), reports_.end(), [&](const auto& r) {
      return r.first == kind && std::regex_search(r.second, pattern);
    });
  }
  int CountTold(const std::regex& pattern) const {
    return static_cast<int>(std::count_if(reports_.begin(), reports_.end(), [&](const auto& r) {
      return std::regex_search(r.second, pattern);
    }));
  }
  std::string AllTold() const {
    std::string all;
    for (const auto& r : reports_) all += std::to_string(static_cast<int>(r.first)) + " " + r.second + "\n";
    return all;
  }
  // Publishes bytes as the PBX reader does, in reads of a few records each.
  static void Publish(SerialOutput& output, const std::string& bytes, std::size_t piece = 240) {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      output.Consume(Chunk::Of(bytes.substr(at, piece)));
  }
  static test::Fd OpenForReading(const std::filesystem::path& path) {
    return test::Fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }

  MainThread main_;
  std::vector<std::pair<ReportKind, std::string>> reports_;
  test::TempDir dir_;
};

TEST_F(SerialOutputTest, AReaderOfThePseudoTerminalGetsEveryByteAtTheLineSpeed) {
  const auto link = dir_.path() / "smdr";
  auto output = Make(Pty(link, 9600));
  const std::regex ready("^SerialOut pty:" + link.string() +
                         ": pseudo-terminal /dev/pts/[0-9]+ ready, paced to 9600 bits/s 8N1$");
  ASSERT_TRUE(Pump([&] { return Told(ready, ReportKind::kMessage); })) << "awaited the pseudo-terminal\n"
                                                                       << AllTold();
  EXPECT_TRUE(output->IsOpen());
  TerminalReader reader(OpenForReading(link));
  // 32 records of 60 bytes: 1920 bytes, 2 s at 960 characters a second.
  const std::string stream = Records(0, 32);
  Publish(*output, stream);
  ASSERT_TRUE(test::WaitUntil([&] { return reader.Size() >= stream.size(); }, 20s))
      << "awaited " << stream.size() << " bytes, got " << reader.Size();
  EXPECT_EQ(reader.Bytes(), stream);
  const double seconds = reader.Span().count();
  const double paced = static_cast<double>(stream.size()) / 960.0;
  // Never faster than the line (less one write's slice); a loaded machine may be slower.
  EXPECT_GE(seconds, paced - 0.1) << "the bytes came faster than 9600 bits/s carry them";
  EXPECT_LE(seconds, paced * 2 + 2) << "the bytes came far slower than 9600 bits/s carry them";
  EXPECT_EQ(output->WrittenTotal(), stream.size());
  EXPECT_EQ(output->DroppedTotal(), 0U);
  EXPECT_EQ(CountTold(std::regex("not reading|dropped")), 0) << AllTold();
  output.reset();
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link, error)))
      << "the link goes with it";
}

TEST_F(SerialOutputTest, NobodyReadingKeepsTheBacklogBoundedTellsTheDropAndResumesAtARecord) {
  const auto link = dir_.path() / "smdr";
  constexpr std::size_t kMaxBacklog = 64 * 1024;
  auto output = Make(Pty(link, 4000000), kMaxBacklog);
  ASSERT_TRUE(Pump([&] { return output->IsOpen(); })) << AllTold();
  // Nobody has the terminal open: 2 MB of records arrive.
  const int kRecords = 2 * 1024 * 1024 / 60;
  const std::string stream = Records(0, kRecords);
  std::size_t maxSeen = 0;
  for (std::size_t at = 0; at < stream.size(); at += 600) {
    output->Consume(Chunk::Of(stream.substr(at, 600)));
    maxSeen = std::max(maxSeen, output->Backlog());
  }
  const std::regex notReading("^SerialOut pty:" + link.string() + " is not reading: 64 KB wait");
  ASSERT_TRUE(Pump([&] { return Told(notReading, ReportKind::kError); })) << AllTold();
  EXPECT_LE(maxSeen, kMaxBacklog);
  EXPECT_GT(output->DroppedTotal(), 0U);
  EXPECT_EQ(CountTold(notReading), 1) << "told once per episode\n" << AllTold();

  // A program opens it and reads: it gets what was kept, then the stream again.
  TerminalReader reader(OpenForReading(link));
  ASSERT_TRUE(test::WaitUntil([&] { return output->Backlog() == 0; }, 20s))
      << output->Backlog() << " bytes left";
  const std::string more = Records(kRecords, 100);
  Publish(*output, more);
  const std::regex again("^SerialOut pty:" + link.string() +
                         " takes the stream again: ([0-9]+) bytes were dropped$");
  ASSERT_TRUE(Pump([&] { return Told(again, ReportKind::kError); })) << AllTold();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return reader.Size() + output->DroppedTotal() == stream.size() + more.size(); }, 20s))
      << reader.Size() << " bytes read, " << output->DroppedTotal() << " dropped";
  EXPECT_EQ(output->WrittenTotal(), reader.Size());
  const std::string got = reader.Bytes();
  EXPECT_EQ(got.size() + output->DroppedTotal(), stream.size() + more.size());
  for (const auto& [kind, text] : reports_) {
    std::smatch m;
    if (std::regex_match(text, m, again)) {
      EXPECT_EQ(std::stoull(m[1].str()), output->DroppedTotal());
    }
  }
  // What came is the stream with one stretch of whole records left out: a prefix of it
  // (the kept backlog may end inside a record), then whole records to its end.
  ASSERT_TRUE(got.size() >= more.size() && got.compare(got.size() - more.size(), more.size(), more) == 0);
  const std::string all = stream + more;
  std::size_t prefix = 0;
  while (prefix < got.size() && got[prefix] == all[prefix]) ++prefix;
  ASSERT_LT(prefix, got.size()) << "something was dropped";
  // The resumed part starts with a record, which may share its first characters with
  // the record the kept part was cut in.
  const std::size_t resumedAt = got.rfind("record ", prefix);
  ASSERT_NE(resumedAt, std::string::npos);
  const std::string rest = got.substr(resumedAt);
  const std::size_t restAt = all.size() - rest.size();
  EXPECT_EQ(all.compare(restAt, rest.size(), rest), 0) << "the stream goes on where it was dropped";
  EXPECT_TRUE(restAt > 0 && all[restAt - 1] == '\n') << "after the drop the stream starts at a record";
}

// Bad places for the link: a missing folder, or something there that is not ours.
TEST_F(SerialOutputTest, TheLinkGoesOnlyWhereNothingOrAStaleLinkOfOursIs) {
  test::PtyPair other;  // another program's live terminal
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> place;  // puts what is there
    const char* told;                                         // "" when the link is placed
  };
  const std::vector<Case> cases = {
      {"missing folder", [](const std::filesystem::path&) {}, "the folder .* does not exist"},
      {"a plain file", [](const std::filesystem::path& p) { test::WriteFile(p.string(), "keep me"); },
       "something else is there \\(not a link of ours\\): it is left alone"},
      {"another program's terminal",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(other.path, p); },
       "another program's terminal is linked there \\(/dev/pts/[0-9]+\\): it is left alone"},
      {"another link",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/etc/hostname", p); },
       "another link is there: it is left alone"},
      {"a stale link of ours",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/pts/987654", p); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    const std::string name = c.name;
    const auto link = name == "missing folder" ? dir_.path() / "absent" / "smdr"
                                               : dir_.path() / ("l" + std::to_string(&c - cases.data()));
    c.place(link);
    std::error_code error;
    const auto before = std::filesystem::symlink_status(link, error).type();
    const std::string targetBefore = std::filesystem::is_symlink(std::filesystem::symlink_status(link, error))
                                         ? std::filesystem::read_symlink(link).string()
                                         : "";
    auto output = Make(Pty(link));
    if (*c.told == '\0') {
      ASSERT_TRUE(Pump([&] { return output->IsOpen(); })) << AllTold();
      EXPECT_TRUE(std::filesystem::read_symlink(link).string().starts_with("/dev/pts/"));
      EXPECT_NE(std::filesystem::read_symlink(link).string(), targetBefore);
      continue;
    }
    const std::regex told("^SerialOut pty:" + link.string() + ": " + c.told + "; trying again every 3 s$");
    ASSERT_TRUE(Pump([&] { return Told(told, ReportKind::kError); })) << AllTold();
    EXPECT_FALSE(output->IsOpen());
    output.reset();
    EXPECT_EQ(std::filesystem::symlink_status(link, error).type(), before) << "what was there stays";
    if (!targetBefore.empty()) {
      EXPECT_EQ(std::filesystem::read_symlink(link).string(), targetBefore);
    }
  }
  EXPECT_EQ(test::ReadFile((dir_.path() / "l1").string()), "keep me");
}

TEST_F(SerialOutputTest, AMissingFolderThatAppearsIsUsedAtTheNextTry) {
  const auto folder = dir_.path() / "later";
  auto output = Make(Pty(folder / "smdr"));
  ASSERT_TRUE(Pump([&] { return CountTold(std::regex("does not exist")) == 1; })) << AllTold();
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(Pump([&] { return output->IsOpen(); }, 10s)) << "awaited the next try (every 3 s)\n"
                                                           << AllTold();
  EXPECT_EQ(CountTold(std::regex("does not exist")), 1) << "told once\n" << AllTold();
}

// A serial device played by a pseudo-terminal pair behind a link, as /dev/serial/by-id
// names an adapter: the test reads its master side. Unplugged, it is opened again.
TEST_F(SerialOutputTest, ADeviceThatVanishesIsOpenedAgainAndTheStreamGoesOn) {
  const auto device = dir_.path() / "serial-by-id";
  auto line = std::make_unique<test::PtyPair>();
  std::filesystem::create_symlink(line->path, device);
  SerialOutTarget target;
  target.path = device.string();
  target.line.speed = 115200;
  auto output = Make(target);
  const std::regex opened("^SerialOut " + device.string() + " open at 115200 bits/s 8N1$");
  ASSERT_TRUE(Pump([&] { return Told(opened, ReportKind::kMessage); })) << AllTold();
  auto reader = std::make_unique<TerminalReader>(test::Fd(::dup(line->master.get())));
  const std::string first = Records(0, 20);
  Publish(*output, first);
  ASSERT_TRUE(test::WaitUntil([&] { return reader->Size() >= first.size(); }, 20s));
  EXPECT_EQ(reader->Bytes(), first);

  // Unplugged: the line goes, and a new one comes under the same name.
  reader.reset();
  line.reset();
  ASSERT_TRUE(Pump([&] {
    return Told(std::regex("^SerialOut " + device.string() + " is gone: .*; opening it again every 3 s$"),
                ReportKind::kError);
  })) << AllTold();
  EXPECT_FALSE(output->IsOpen());
  const std::string second = Records(20, 20);
  Publish(*output, second);  // kept while the line is away
  line = std::make_unique<test::PtyPair>();
  reader = std::make_unique<TerminalReader>(test::Fd(::dup(line->master.get())));
  std::filesystem::remove(device);
  std::filesystem::create_symlink(line->path, device);
  ASSERT_TRUE(Pump([&] { return CountTold(opened) == 2; }, 10s)) << "awaited the reopening\n" << AllTold();
  ASSERT_TRUE(test::WaitUntil([&] { return reader->Size() >= second.size(); }, 20s)) << reader->Size();
  EXPECT_EQ(reader->Bytes(), second);
}

}  // namespace
}  // namespace tarvex
