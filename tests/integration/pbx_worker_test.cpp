// The connection worker against real peers: retries, reconnects, the stream's
// integrity on its way to the consumers and the display, bad input, and Close in
// every stage.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PbxTestSupport.h"
#include "logs/MemoryMemo.h"
#include "logs/PrintRawObj_memo.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST(WorkerTest, UnreachableAddressesAreRetriedWithAConnectingStateEachTime) {
  struct Case {
    const char* name;
    std::string host;
    int port;
  };
  const int closed = ClosedPort();
  const Case cases[] = {
      {"refused", "127.0.0.1", closed},
      {"unresolvable name", "no-such-pbx.invalid", 23},
      {"empty host", "", 23},
      {"port 0", "127.0.0.1", 0},
      {"port above 65535 keeps its low 16 bits", "127.0.0.1", 2 * 65536 + closed},
      {"negative port", "127.0.0.1", -65536 + closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeHarness h;
    h.pipe.SetParams(PipeHarness::Params(c.host, c.port, 100));
    h.pipe.Open();
    ASSERT_TRUE(h.WaitStates(3));
    EXPECT_EQ(h.states, std::vector<int32_t>(h.states.size(), lsConnecting));
    EXPECT_EQ(h.openAtState, std::vector<bool>(h.openAtState.size(), false));
    EXPECT_FALSE(h.pipe.IsOpen());
    EXPECT_FALSE(h.pipe.IsConnected());
    h.pipe.Close();
  }
}

TEST(WorkerTest, PortAbove65535ConnectsToItsLow16Bits) {
  SimProcess sim({"--rate", "0", "--count", "1", "--layout", "csv"});
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("localhost", 65536 + sim.Port()));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<int32_t>{lsConnecting, lsConnected}));
  EXPECT_TRUE(h.pipe.IsOpen());
  EXPECT_TRUE(h.pipe.IsConnected());
  ASSERT_TRUE(h.WaitData(10));
}

TEST(WorkerTest, WithoutLoginItConnectsAtOnceAndSendsNothing) {
  ScriptedPbx pbx({SendStep("HELLO\r\n")});
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", pbx.Port()));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<int32_t>{lsConnecting, lsConnected}));
  EXPECT_EQ(h.openAtState, (std::vector<bool>{false, true}));
  ASSERT_TRUE(h.WaitData(7));
  EXPECT_EQ(h.Data(), "HELLO\r\n");
  h.pipe.Close();
  ASSERT_TRUE(WaitUntil([&] { return pbx.Ended(); }));
  EXPECT_EQ(pbx.Received(), "");
}

TEST(WorkerTest, PbxThatClosesIsReconnectedAfterThePauseAndTheStreamContinues) {
  SimProcess sim({"--close-after", "2", "--rate", "0", "--layout", "csv"});
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", sim.Port(), 300));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitStates(4));
  EXPECT_EQ(h.states, (std::vector<int32_t>{lsConnecting, lsConnected, lsConnecting, lsConnected}));
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return SplitCrLf(h.Data()).size() >= 4; }));
  h.pipe.Close();
  // Two records per connection, one after the other, nothing between them.
  const auto lines = SplitCrLf(h.Data());
  ASSERT_GE(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(std::count(line.begin(), line.end(), ','), 16) << line;
  // Each connection starts the simulator's calls afresh: the third line repeats the
  // first one apart from its time stamp.
  EXPECT_EQ(lines[2].substr(20), lines[0].substr(20));
  EXPECT_NE(lines[1].substr(20), lines[0].substr(20));
}

TEST(WorkerTest, FloodReachesTheConsumerCompleteAndInOrder) {
  const long long total = 1'000'000;
  SimProcess sim({"--burst", std::to_string(total)});
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", sim.Port()));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitData(total, 60s));
  h.pipe.Close();
  const std::string data = h.Data();
  ASSERT_EQ(data.size(), static_cast<size_t>(total));
  for (long long i = 0; i < total; ++i)
    ASSERT_EQ(static_cast<unsigned char>(data[i]), (i + i / 256) & 0xff) << "at byte " << i;
}

// A memo that counts every use made of it from another thread than the one that made it.
class OneThreadMemo final : public Memo {
 public:
  explicit OneThreadMemo(Memo& inner) : inner_(inner) {}
  int LineCount() const override { return Note(), inner_.LineCount(); }
  std::string Line(int index) const override { return Note(), inner_.Line(index); }
  void SetLine(int index, const std::string& text) override { Note(), inner_.SetLine(index, text); }
  void AppendLines(const std::vector<std::string>& lines) override { Note(), inner_.AppendLines(lines); }
  void DeleteFirstLine() override { Note(), inner_.DeleteFirstLine(); }
  void BeginUpdate() override { Note(), inner_.BeginUpdate(); }
  void EndUpdate() override { Note(), inner_.EndUpdate(); }
  int Height() const override { return Note(), inner_.Height(); }
  int FontCharHeight() const override { return Note(), inner_.FontCharHeight(); }
  int UsesFromOtherThreads() const { return otherThreads_.load(); }

 private:
  void Note() const {
    if (std::this_thread::get_id() != owner_) otherThreads_.fetch_add(1);
  }
  Memo& inner_;
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::atomic<int> otherThreads_{0};
};

TEST(WorkerTest, DisplayGetsTheRecordsInOrderOnTheMainThread) {
  SimProcess sim({"--rate", "0", "--count", "300", "--layout", "fixed90"});
  MemoryMemo memo(100000, 10);
  OneThreadMemo mainThreadMemo(memo);  // made here, on the harness's main thread
  TPrintRaw printRaw(mainThreadMemo);
  PipeHarness h(&printRaw);
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", sim.Port()));
  h.pipe.Open();
  // The display step of a chunk runs before its data event: once the consumer has
  // all 300 records, the display has them too.
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return SplitCrLf(h.Data()).size() == 300; }));
  h.pipe.Close();
  EXPECT_EQ(memo.Lines(), SplitCrLf(h.Data()));
  EXPECT_GT(memo.BeginUpdateCount(), 0);
  EXPECT_EQ(mainThreadMemo.UsesFromOtherThreads(), 0);
}

TEST(WorkerTest, BinaryEndlessLineArrivesUnchanged) {
  std::string junk;
  for (int i = 0; i < 100000; ++i) junk += static_cast<char>(i % 7 == 0 ? 0 : (i * 131) & 0xff);
  for (char& c : junk)
    if (c == '\n' || c == '\r') c = 'x';  // one endless line
  ScriptedPbx pbx({SendStep(junk)});
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", pbx.Port()));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitData(junk.size()));
  h.pipe.Close();
  EXPECT_EQ(h.Data(), junk);
}

TEST(WorkerTest, ResetInTheMiddleOfTheStreamLeadsToANewConnection) {
  ScriptedPbx pbx({SendStep("PART"), PauseStep(300), ResetStep()});
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", pbx.Port(), 200));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitStates(4));
  EXPECT_EQ(h.states, (std::vector<int32_t>{lsConnecting, lsConnected, lsConnecting, lsConnected}));
  EXPECT_EQ(h.Data().substr(0, 4), "PART");
  h.pipe.Close();
}

TEST(WorkerTest, FailingConsumerDoesNotEndTheLinkAndLosesNoByte) {
  ScriptedPbx pbx({SendStep("A\r\n")});
  MainThread mainThread;
  PlainEventLoop loop(mainThread);
  ManualClock clock(45000);
  std::mutex mutex;
  int calls = 0;      // guarded by mutex
  std::string taken;  // guarded by mutex
  TTCPIPpipe pipe(
      mainThread, loop, clock,
      [&](TPipe& p) {
        std::lock_guard<std::mutex> lock(mutex);
        if (++calls == 1) throw std::runtime_error("consumer failed");
        taken += p.ExtractData(p.ClientReadPos, p.WritePos());
        p.ClientReadPos = p.WritePos();
      },
      nullptr);
  std::vector<int32_t> states;
  pipe.OnStateChanged = [&](int32_t s) { states.push_back(s); };
  pipe.SetParams(PipeHarness::Params("127.0.0.1", pbx.Port()));
  pipe.Open();
  ASSERT_TRUE(PumpUntil(mainThread, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls == 1;
  }));
  pbx.SendNow("B\r\n");
  ASSERT_TRUE(PumpUntil(mainThread, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return taken.size() >= 6;
  }));
  EXPECT_TRUE(pipe.IsOpen());
  pipe.Close();
  EXPECT_EQ(taken, "A\r\nB\r\n");
  EXPECT_EQ(states, (std::vector<int32_t>{lsConnecting, lsConnected}));
  EXPECT_EQ(pbx.Accepted(), 1);
}

// Close must return promptly from every stage of the worker and leave no thread.
class CloseTest : public ::testing::Test {
 protected:
  void ExpectPromptClose(PipeHarness& h, int baseline) {
    const auto start = std::chrono::steady_clock::now();
    h.pipe.Close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(h.pipe.IsOpen());
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseline; }, 2s));
  }
  // Keeps the main thread serving calls for a while, so the worker reaches a stage.
  static void Settle(PipeHarness& h, std::chrono::milliseconds ms) {
    PumpUntil(
        h.mainThread, [] { return false; }, ms);
  }
};

TEST_F(CloseTest, WhileConnecting) {
  // A listener whose accept queue is full drops further connection requests, so a
  // connect to it stays pending.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  bool pending = false;
  for (int i = 0; i < 8 && !pending; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
    pollfd p{c, POLLOUT, 0};
    pending = ::poll(&p, 1, 300) == 0;
  }
  if (!pending) {
    for (int c : fillers) ::close(c);
    ::close(fd);
    GTEST_SKIP() << "this system completes connections to a full accept queue";
  }
  const int baseline = ThreadCount();
  {
    PipeHarness h;
    h.pipe.SetParams(PipeHarness::Params("127.0.0.1", ntohs(a.sin_port), 3000));
    h.pipe.Open();
    ASSERT_TRUE(h.WaitStates(1));
    Settle(h, 300ms);
    EXPECT_FALSE(h.pipe.IsOpen());
    ExpectPromptClose(h, baseline);
    EXPECT_EQ(h.states, std::vector<int32_t>{lsConnecting});
  }
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST_F(CloseTest, InTheLoginDialogue) {
  ScriptedPbx pbx;  // never prompts
  const int baseline = ThreadCount();
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", pbx.Port(), 3000, true, "a", "b"));
  h.pipe.Open();
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return pbx.Accepted() == 1 && h.pipe.IsOpen(); }));
  ExpectPromptClose(h, baseline);
  // The link is going away: no login failure is reported for the cut dialogue.
  EXPECT_EQ(h.states, std::vector<int32_t>{lsConnecting});
  ASSERT_TRUE(WaitUntil([&] { return pbx.Ended(); }));
  EXPECT_EQ(pbx.Received(), "");
}

TEST_F(CloseTest, WhileReading) {
  SimProcess sim({"--rate", "50", "--layout", "csv"});
  const int baseline = ThreadCount();
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", sim.Port(), 3000));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitData(200));
  ExpectPromptClose(h, baseline);
}

TEST_F(CloseTest, WhilePausing) {
  SimProcess sim({"--rate", "0", "--count", "1", "--layout", "csv"});
  const int baseline = ThreadCount();
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", sim.Port(), 3000));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitData(20));
  Settle(h, 400ms);  // the read after the record finds nothing: the 3000 ms pause begins
  ExpectPromptClose(h, baseline);
}

TEST_F(CloseTest, WhileAFailedAttemptPauses) {
  const int baseline = ThreadCount();
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", ClosedPort(), 3000));
  h.pipe.Open();
  ASSERT_TRUE(h.WaitStates(1));
  Settle(h, 200ms);
  ExpectPromptClose(h, baseline);
  EXPECT_EQ(h.states, std::vector<int32_t>{lsConnecting});
}

TEST_F(CloseTest, CallsRunDuringTheWaitMayCloseOrOpenAgain) {
  ScriptedPbx pbx;
  const int baseline = ThreadCount();
  PipeHarness h;
  h.pipe.SetParams(PipeHarness::Params("127.0.0.1", pbx.Port(), 3000));
  h.pipe.Open();
  // The worker cannot end before this thread serves its first state event, so both
  // calls run inside Close's wait, as a client leaving or an open request would.
  bool nestedRan = false;
  h.mainThread.Queue([&] {
    h.pipe.Close();
    h.pipe.Open();
    nestedRan = true;
  });
  ExpectPromptClose(h, baseline);
  EXPECT_TRUE(nestedRan);
  // The open request met the worker on its way out: the pipe stays closed.
  h.pipe.Close();
  EXPECT_EQ(ThreadCount(), baseline);
  EXPECT_LE(pbx.Accepted(), 1);
}

}  // namespace
}  // namespace tarvex::test
