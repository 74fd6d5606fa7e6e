// The link's reader against real peers: retries, reconnects, the stream's integrity
// and chunking on its way to the sink, records after a silence, bad input, a failing
// consumer, and Close in every stage of the reader.

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "LinkHarness.h"
#include "LoopbackPorts.h"
#include "ProcessInfo.h"
#include "RefusingPort.h"
#include "ScriptedPbx.h"
#include "SimulatedPbx.h"
#include "display/Report.h"
#include "pbx/PbxReader.h"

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

// The first offset where data differs from the flood pattern, or data.size().
size_t FirstFloodMismatch(const std::string& data) {
  for (size_t i = 0; i < data.size(); ++i)
    if (data[i] != BurstByte(i)) return i;
  return data.size();
}

// A pause measured between two events on the main thread: its start and end are each
// seen a little late, so a few milliseconds less still count as the whole pause.
constexpr auto kPauseTolerance = 30ms;

TEST(ReaderTest, UnreachableAddressesAreRetriedWithAConnectingStateEachTimeAndThePauseBetween) {
  struct Case {
    const char* name;
    std::string host;
    int port;
  };
  // Refused for certain: a port kept for the test where nothing listens.
  const ReservedPort refusing;
  const int closed = refusing.port();
  const Case cases[] = {
      {"refused", "127.0.0.1", closed},
      {"unresolvable name", "no-such-pbx.invalid", 23},
      {"empty host", "", 23},
      {"port 0", "127.0.0.1", 0},
      {"port above 65535 keeps its low 16 bits", "127.0.0.1", 2 * 65536 + closed},
      {"negative port", "127.0.0.1", -65536 + closed},
  };
  constexpr int kPauseMs = 250;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    h.link.SetParams(LinkHarness::Params(c.host, c.port, kPauseMs));
    h.link.Open();
    ASSERT_TRUE(h.WaitStates(3));
    EXPECT_EQ(h.states, std::vector<LinkState>(h.states.size(), LinkState::kConnecting));
    for (size_t i = 1; i < h.stateTimes.size(); ++i)
      EXPECT_GE(h.stateTimes[i] - h.stateTimes[i - 1], std::chrono::milliseconds(kPauseMs) - kPauseTolerance);
    EXPECT_FALSE(h.link.IsOpen());
    EXPECT_FALSE(h.link.IsConnected());
    h.link.Close();
  }
}

// What getaddrinfo says of a host name, as the link reports it.
std::string ResolverReason(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "23", &hints, &found);
  if (found) ::freeaddrinfo(found);
  return rc == 0 ? std::string("resolves") : std::string(::gai_strerror(rc));
}

TEST(ReaderTest, FailedAttemptsTellTheAddressAndReasonOncePerDistinctReason) {
  const RefusingPort refusing;
  const int refusedPort = refusing.port();
  struct Phase {
    const char* name;
    std::string host;
    int port;
    std::string told;
  };
  const std::string unknown = "no-such-pbx.invalid";
  const Phase phases[] = {
      {"refused", "127.0.0.1", refusedPort,
       "127.0.0.1:" + std::to_string(refusedPort) + ": Connection refused"},
      // The system refuses a TCP connection to a multicast group at once.
      {"unreachable", "224.0.0.1", 23, "224.0.0.1:23: Network is unreachable"},
      {"unknown host name", unknown, 23, unknown + ":23: " + ResolverReason(unknown)},
      {"refused again", "127.0.0.1", refusedPort,
       "127.0.0.1:" + std::to_string(refusedPort) + ": Connection refused"},
  };
  constexpr size_t kAttempts = 10;
  LinkHarness h;
  std::vector<std::string> told;
  h.link.onConnectFailed = [&](const std::string& host, int port, const std::string& reason) {
    if (!h.mainThread.IsMainThread()) ADD_FAILURE() << "failure told off the main thread";
    told.push_back(host + ":" + std::to_string(port) + ": " + reason);
  };
  std::vector<std::string> expected;
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    h.link.SetParams(LinkHarness::Params(p.host, p.port, 20));
    if (!h.link.IsOpen() && h.states.empty()) h.link.Open();
    // The attempt running when the parameters changed still uses the old ones: one more.
    const size_t start = h.states.size() + 1;
    ASSERT_TRUE(h.WaitStates(start + kAttempts));
    expected.push_back(p.told);
    EXPECT_EQ(told, expected);
  }
  EXPECT_EQ(h.Count(LinkState::kConnecting), h.states.size());
  h.link.Close();
}

TEST(ReaderTest, PortAbove65535ConnectsToItsLow16Bits) {
  SimulatedPbx sim({"--rate", "0", "--count", "1", "--layout", "csv"});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("localhost", 65536 + sim.port()));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
  EXPECT_TRUE(h.link.IsOpen());
  EXPECT_TRUE(h.link.IsConnected());
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return SplitCrLf(h.Data()).size() == 1; }));
  const std::string record = h.Data();
  EXPECT_EQ(std::count(record.begin(), record.end(), ','), 16) << record;
}

TEST(ReaderTest, WithoutLoginItConnectsAtOnceAndSendsNothing) {
  ScriptedPbx pbx({SendStep("HELLO\r\n")});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port()));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
  EXPECT_TRUE(h.link.IsOpen());
  EXPECT_TRUE(h.link.IsConnected());
  ASSERT_TRUE(h.WaitData(7));
  EXPECT_EQ(h.Data(), "HELLO\r\n");
  h.link.Close();
  ASSERT_TRUE(WaitUntil([&] { return pbx.Ended(); }));
  EXPECT_EQ(pbx.Received(), "");
  EXPECT_EQ(pbx.Accepted(), 1);
}

TEST(ReaderTest, PbxThatClosesIsReconnectedAfterThePauseAndTheStreamContinues) {
  SimulatedPbx sim({"--close-after", "2", "--rate", "0", "--layout", "csv"});
  constexpr int kPauseMs = 300;
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", sim.port(), kPauseMs));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(4));
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected,
                                              LinkState::kConnecting, LinkState::kConnected}));
  // The simulator closes right after its two records: the next attempt waits the pause.
  EXPECT_GE(h.stateTimes[2] - h.stateTimes[1], std::chrono::milliseconds(kPauseMs) - kPauseTolerance);
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return SplitCrLf(h.Data()).size() >= 4; }));
  h.link.Close();
  // Two records per connection, one after the other, nothing between them.
  const auto lines = SplitCrLf(h.Data());
  ASSERT_GE(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(std::count(line.begin(), line.end(), ','), 16) << line;
  // Each connection starts the simulator's calls afresh: the third line repeats the
  // first one apart from its time stamp.
  EXPECT_EQ(lines[2].substr(20), lines[0].substr(20));
  EXPECT_NE(lines[1].substr(20), lines[0].substr(20));
}

// A burst of the flood pattern from the simulator, taken whole by the sink.
class BurstTest : public ::testing::Test {
 protected:
  static constexpr size_t kTotal = 4'000'000;
  void SetUp() override {
    h_.link.SetParams(LinkHarness::Params("127.0.0.1", sim_.port()));
    h_.link.Open();
    ASSERT_TRUE(h_.WaitData(kTotal, 60s));
    h_.link.Close();
  }
  SimulatedPbx sim_{{"--burst", std::to_string(kTotal)}};
  LinkHarness h_;
};

TEST_F(BurstTest, ReachesTheSinkCompleteAndInOrder) {
  const std::string data = h_.Data();
  ASSERT_EQ(data.size(), kTotal);
  EXPECT_EQ(FirstFloodMismatch(data), kTotal);
}

TEST_F(BurstTest, ComesInChunksOfAtMost64KiBAndFarFewerThanSmallReadsWouldMake) {
  const std::vector<size_t> sizes = h_.sink.ChunkSizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), size_t{64 * 1024});
  EXPECT_LT(sizes.size(), kTotal / 1024) << "chunks for " << kTotal << " bytes";
}

TEST(ReaderTest, RecordAfterASilenceReachesTheSinkAtOnce) {
  // The reader pauses only after a failure; bytes that follow a silence are read as
  // soon as they come, not after a pause of 3000 ms.
  const std::string first = "FIRST\r\n";
  const std::string second = "SECOND\r\n";
  ScriptedPbx pbx({SendStep(first), PauseStep(5000), SendStep(second)});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 3000));
  h.link.Open();
  ASSERT_TRUE(h.WaitData(first.size()));
  ASSERT_TRUE(h.WaitData(first.size() + second.size(), 20s));
  EXPECT_EQ(h.Data(), first + second);
  const auto sent = pbx.SendTimes(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GE(sent[1] - sent[0], 5s);
  const auto delay = h.sink.ArrivalOf(first.size()) - sent[1];
  EXPECT_LT(delay, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";
  EXPECT_EQ(pbx.Accepted(), 1);
}

TEST(ReaderTest, StreamAndReconnectsGoOnWhileTheMainThreadServesNothing) {
  // The reader hands chunks to the sink on its own thread and posts its states
  // without waiting for them, so a main thread that is busy elsewhere holds nothing up.
  ScriptedPbx pbx({SendStep("REC\r\n"), CloseStep()});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 50));
  h.link.Open();
  ASSERT_TRUE(WaitUntil([&] { return pbx.Accepted() >= 3 && h.sink.Size() >= 15; }));
  ASSERT_TRUE(h.WaitStates(6));
  const std::vector<LinkState> expected{LinkState::kConnecting, LinkState::kConnected,
                                        LinkState::kConnecting, LinkState::kConnected,
                                        LinkState::kConnecting, LinkState::kConnected};
  EXPECT_EQ(std::vector<LinkState>(h.states.begin(), h.states.begin() + 6), expected);
  h.link.Close();
  EXPECT_EQ(h.Data().substr(0, 15), "REC\r\nREC\r\nREC\r\n");
}

TEST(ReaderTest, ConnectedOnlyOnceTheMainThreadKnowsAndStatesOfAClosedReaderAreDropped) {
  ScriptedPbx pbx({SendStep("REC\r\n")});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 3000));
  h.link.Open();
  // Connected and streaming, with both states still waiting for this thread.
  ASSERT_TRUE(WaitUntil([&] { return h.sink.Size() == 5; }));
  EXPECT_TRUE(h.link.IsOpen());
  EXPECT_FALSE(h.link.IsConnected());
  h.link.Close();
  h.link.Open();
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.link.IsConnected(); }));
  // The closed reader's states went nowhere; the new reader's arrived.
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
  ASSERT_TRUE(h.WaitData(10));
  EXPECT_EQ(h.Data(), "REC\r\nREC\r\n");
  EXPECT_TRUE(pbx.Sync());
  EXPECT_EQ(pbx.Accepted(), 2);
  EXPECT_EQ(pbx.MaxOpen(), 1);
}

TEST(ReaderTest, BinaryEndlessLineArrivesUnchanged) {
  std::string junk;
  for (int i = 0; i < 100000; ++i) junk += static_cast<char>(i % 7 == 0 ? 0 : (i * 131) & 0xff);
  for (char& c : junk)
    if (c == '\n' || c == '\r') c = 'x';  // one endless line
  ScriptedPbx pbx({SendStep(junk)});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port()));
  h.link.Open();
  ASSERT_TRUE(h.WaitData(junk.size()));
  h.link.Close();
  EXPECT_EQ(h.Data(), junk);
}

TEST(ReaderTest, ResetInTheMiddleOfTheStreamLeadsToANewConnection) {
  ScriptedPbx pbx({SendStep("PART"), PauseStep(300), ResetStep()});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 200));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(4));
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected,
                                              LinkState::kConnecting, LinkState::kConnected}));
  EXPECT_EQ(h.Data().substr(0, 4), "PART");
  EXPECT_TRUE(WaitUntil([&] { return pbx.Accepted() >= 2; }));
  EXPECT_EQ(pbx.MaxOpen(), 1);
  h.link.Close();
}

TEST(ReaderTest, FailingConsumerDoesNotEndTheLinkAndLosesNoLaterChunk) {
  ScriptedPbx pbx({SendStep("A!\r\n")});
  LinkHarness h;
  h.sink.FailWhen = [](std::string_view chunk) { return chunk.find('!') != std::string_view::npos; };
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port()));
  h.link.Open();
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.sink.Calls() == 1; }));
  // Each record waits for the one before, so each comes as a chunk of its own.
  for (const std::string record : {"B\r\n", "C!\r\n", "D\r\n"}) {
    const int calls = h.sink.Calls();
    ASSERT_TRUE(pbx.SendNow(record));
    ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.sink.Calls() > calls; })) << record;
  }
  EXPECT_EQ(h.Data(), "B\r\nD\r\n");
  // The states reach this thread in its own time, the last one posted before the first
  // chunk; any that a failure posted before the last chunk come before the marker.
  ASSERT_TRUE(h.WaitStates(2));
  ASSERT_TRUE(h.ServePosted());
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
  EXPECT_TRUE(h.link.IsOpen());
  EXPECT_TRUE(h.link.IsConnected());
  EXPECT_FALSE(pbx.Ended()) << "the connection ended while the link was open";
  // No chunk is lost without a line.
  const std::pair<ReportKind, std::string> lost{
      ReportKind::kError, "4 bytes from the PBX could not be handed on: consumer failed"};
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.reports.size() >= 2; }));
  EXPECT_EQ(h.reports, (std::vector<std::pair<ReportKind, std::string>>{lost, lost}));
  h.link.Close();
  EXPECT_EQ(pbx.Accepted(), 1);
}

// A consumer that runs out of memory is asked to let go of what it can, and gets the same
// chunk again (nothing is read meanwhile): every byte arrives once, in order, and no line
// says any was lost.
TEST(ReaderTest, ConsumerOutOfMemoryGetsTheSameChunkAgainOnceItLetGo) {
  ScriptedPbx pbx({SendStep("A\r\n")});
  LinkHarness h;
  std::atomic<int> refusals{0};
  // Each chunk holding a '!' is refused three times over.
  h.sink.ShortOfMemory = [&](std::string_view chunk) {
    return chunk.find('!') != std::string_view::npos && refusals.fetch_add(1) % 4 != 3;
  };
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port()));
  h.link.Open();
  ASSERT_TRUE(h.WaitData(3));
  std::string want = "A\r\n";
  for (const std::string record : {"B!\r\n", "C\r\n", "D!\r\n", "E\r\n"}) {
    const size_t had = h.sink.Size();
    ASSERT_TRUE(pbx.SendNow(record));
    want += record;
    ASSERT_TRUE(h.WaitData(had + record.size())) << record;
  }
  EXPECT_EQ(h.Data(), want);
  EXPECT_EQ(refusals.load(), 8);
  EXPECT_GE(h.sink.Reliefs(), 2);
  EXPECT_TRUE(h.link.IsOpen());
  h.mainThread.RunQueuedCalls(0);
  EXPECT_TRUE(h.reports.empty()) << (h.reports.empty() ? "" : h.reports.front().second);
  h.link.Close();
}

// Close returns at once from every stage of the reader; the reader then ends on its
// own and closes its connection, and an Open that follows at once makes exactly one
// new connection, after the old one has gone.
class CloseTest : public ::testing::Test {
 protected:
  // Not much more than the time Close takes on a busy machine, far below the reader's
  // 3000 ms pause, which a reader that missed the stop would sit out.
  static constexpr auto kAtOnce = 250ms;
  static constexpr auto kSoon = 1500ms;

  static void ExpectAtOnce(LinkHarness& h, void (PbxLink::*call)()) {
    const auto start = SteadyClock::now();
    (h.link.*call)();
    EXPECT_LT(SteadyClock::now() - start, kAtOnce);
  }
  // Closes, opens again at once, and checks the old reader's end and the new reader,
  // which connects to pbx and reports newStates there before it is closed in turn.
  // oldConnection: the old reader's connection at pbx, or -1 for none; baseline: the
  // process's threads before the link opened.
  static void CloseAndReopen(LinkHarness& h, ScriptedPbx& pbx, int oldConnection, int baseline,
                             const std::vector<LinkState>& newStates) {
    std::vector<LinkState> expected = h.states;
    expected.insert(expected.end(), newStates.begin(), newStates.end());
    ExpectAtOnce(h, &PbxLink::Close);
    EXPECT_FALSE(h.link.IsOpen());
    EXPECT_FALSE(h.link.IsConnected());
    ExpectAtOnce(h, &PbxLink::Open);
    if (oldConnection >= 0) {
      // Seen by the PBX without this thread serving anything.
      EXPECT_TRUE(WaitUntil([&] { return pbx.Ended(oldConnection); }, kSoon));
    }
    const int next = oldConnection + 1;
    ASSERT_TRUE(
        PumpUntil(h.mainThread, [&] { return pbx.Accepted() > next && h.states.size() >= expected.size(); }));
    // The new reader started only once the old one had ended and been joined.
    EXPECT_EQ(h.link.StoppingReaders(), 0);
    if (oldConnection >= 0) {
      EXPECT_LE(pbx.EndedAt(oldConnection), pbx.AcceptedAt(next))
          << "the new connection came before the old one ended";
    }
    EXPECT_EQ(pbx.MaxOpen(), 1);
    EXPECT_EQ(h.states, expected);

    h.link.Close();
    ASSERT_TRUE(h.WaitReadersEnded(kSoon));
    EXPECT_TRUE(WaitUntil([&] { return pbx.Ended(next); }, kSoon));
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseline; }, kSoon));
    ASSERT_TRUE(pbx.Sync());
    EXPECT_EQ(pbx.Accepted(), next + 1);
  }
};

TEST_F(CloseTest, InEveryStageOfAConnection) {
  struct Case {
    const char* name;
    std::vector<PbxStep> script;
    bool login;
    // The stage has been reached.
    std::function<bool(LinkHarness&, ScriptedPbx&)> reached;
    std::vector<LinkState> statesBefore;
  };
  const Case cases[] = {
      {"in the login dialogue",
       {},  // never prompts
       true,
       [](LinkHarness& h, ScriptedPbx& pbx) {
         return pbx.Accepted() == 1 && h.link.IsOpen() && h.states.size() == 1;
       },
       {LinkState::kConnecting}},
      {"waiting for the stream",
       {SendStep("REC\r\n")},
       false,
       [](LinkHarness& h, ScriptedPbx&) { return h.Data() == "REC\r\n" && h.states.size() == 2; },
       {LinkState::kConnecting, LinkState::kConnected}},
      {"while streaming",
       {FloodStep()},
       false,
       [](LinkHarness& h, ScriptedPbx&) { return h.sink.Size() > 1'000'000 && h.states.size() == 2; },
       {LinkState::kConnecting, LinkState::kConnected}},
      {"in the pause after a drop",
       {SendStep("REC\r\n"), CloseStep()},
       false,
       [](LinkHarness& h, ScriptedPbx& pbx) {
         return pbx.Ended(0) && h.Data() == "REC\r\n" && h.states.size() == 2 && !h.link.IsOpen();
       },
       {LinkState::kConnecting, LinkState::kConnected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPbx pbx(c.script);
    const int baseline = ThreadCount();
    LinkHarness h;
    h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 3000, c.login, "a", "b"));
    h.link.Open();
    ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return c.reached(h, pbx); }));
    EXPECT_EQ(h.states, c.statesBefore);
    // A cut dialogue reports no login failure: the link is going away.
    CloseAndReopen(h, pbx, 0, baseline,
                   c.login ? std::vector<LinkState>{LinkState::kConnecting}
                           : std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected});
    EXPECT_EQ(pbx.Received(0), "");
  }
}

TEST_F(CloseTest, InThePauseAfterAFailedAttempt) {
  ScriptedPbx pbx({SendStep("REC\r\n")});
  const ReservedPort refusing;  // nothing listens there during the test
  const int baseline = ThreadCount();
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", refusing.port(), 3000));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(1));
  // The refusal comes at once; the reader is in its pause long before the next attempt.
  ASSERT_FALSE(PumpUntil(
      h.mainThread, [&] { return h.states.size() > 1; }, 300ms));
  EXPECT_EQ(h.states, std::vector<LinkState>{LinkState::kConnecting});
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 3000));
  CloseAndReopen(h, pbx, -1, baseline, {LinkState::kConnecting, LinkState::kConnected});
}

TEST_F(CloseTest, WhileConnecting) {
  // A listener whose accept queue is full drops further connection requests, so a
  // connect to it stays pending.
  const HeldPort full(0);
  const sockaddr_in a = Loopback(full.port());
  std::vector<int> fillers;
  bool pending = false;
  for (int i = 0; i < 8 && !pending; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
    pollfd p{c, POLLOUT, 0};
    pending = ::poll(&p, 1, 300) == 0;
  }
  if (!pending) {
    for (int c : fillers) ::close(c);
    GTEST_SKIP() << "this system completes connections to a full accept queue";
  }
  {
    ScriptedPbx pbx({SendStep("REC\r\n")});
    const int baseline = ThreadCount();
    LinkHarness h;
    h.link.SetParams(LinkHarness::Params("127.0.0.1", full.port(), 3000));
    h.link.Open();
    ASSERT_TRUE(h.WaitStates(1));
    // Still connecting a while later: no state, no connection.
    EXPECT_FALSE(PumpUntil(
        h.mainThread, [&] { return h.states.size() > 1 || h.link.IsOpen(); }, 300ms));
    h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 3000));
    EXPECT_EQ(h.states, std::vector<LinkState>{LinkState::kConnecting});
    CloseAndReopen(h, pbx, -1, baseline, {LinkState::kConnecting, LinkState::kConnected});
  }
  for (int c : fillers) ::close(c);
}

TEST_F(CloseTest, RepeatedWhileStreamingFromAFloodingPbx) {
  // A cycle: a connect, a flood read, a close that drains what waits.
  constexpr int kCycles = 50;
  // A slow cycle may take seconds under the sanitizers; all of them end well before
  // ctest's limit, so a stall fails here, saying which cycle waited for what.
  const Deadline test(90s);
  const auto cycleWait = std::chrono::milliseconds(kSlowBuild ? 30000 : 10000);
  // More than one chunk, on this cycle's connection (the reader closed before it may still
  // hand on what waited on its own).
  constexpr size_t kFreshData = PbxReader::kReadSize + 1;
  ScriptedPbx pbx({FloodStep()});
  const int baseline = ThreadCount();
  LinkHarness h;
  h.sink.KeepBytes = false;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 3000));
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const size_t before = h.sink.Size();
    ExpectAtOnce(h, &PbxLink::Open);
    ASSERT_TRUE(PumpFor(
        h.mainThread, [&] { return pbx.Accepted() == cycle + 1 && h.sink.Size() > before + kFreshData; },
        test.Left(cycleWait),
        "connection " + std::to_string(cycle + 1) + " and 64 KiB of its flood at the sink"))
        << pbx.Accepted() << " accepted, " << h.sink.Size() - before << " bytes this cycle, open "
        << h.link.IsOpen() << ", stopping " << h.link.StoppingReaders() << ", previous ended "
        << (cycle == 0 || pbx.Ended(static_cast<size_t>(cycle - 1)));
    ExpectAtOnce(h, &PbxLink::Close);
  }
  ASSERT_TRUE(PumpFor(
      h.mainThread, [&] { return h.link.StoppingReaders() == 0; }, test.Left(cycleWait),
      "the last reader's end"));
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == baseline; }, kSoon, "the readers' threads to go"));
  ASSERT_TRUE(pbx.Sync());
  EXPECT_EQ(pbx.Accepted(), kCycles);
  EXPECT_EQ(pbx.MaxOpen(), 1);
  for (int i = 0; i < kCycles; ++i) EXPECT_TRUE(pbx.Ended(static_cast<size_t>(i))) << "connection " << i;
  // Only states of a reader that was still open when they came reach the main thread,
  // in the order each reader posted them.
  for (size_t i = 0; i < h.states.size(); ++i) {
    if (h.states[i] == LinkState::kConnected) {
      EXPECT_TRUE(i > 0 && h.states[i - 1] == LinkState::kConnecting) << "state " << i;
    } else {
      EXPECT_EQ(h.states[i], LinkState::kConnecting) << "state " << i;
    }
  }
}

}  // namespace
}  // namespace tarvex::test
