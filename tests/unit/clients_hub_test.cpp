// The client hub: real clients on loopback, a MainThread on the test's own thread that
// runs the hub's reports and count events while the test pumps.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "BytePatterns.h"
#include "ProcessInfo.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "clients/AllowList.h"
#include "clients/ClientHub.h"
#include "display/Report.h"
#include "platform/MainThread.h"
#include "platform/TcpSocket.h"
#include "stream/Chunk.h"
#include "stream/ChunkPool.h"
#include "stream/FlowGate.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::TestClient;

// What reached the main thread: reports as their text, count events as "count N"
// with the count the handler read.
struct Event {
  std::optional<ReportKind> kind;  // none for a count event
  std::string text;
  bool operator==(const Event&) const = default;
};
constexpr std::optional<ReportKind> kCountEvent = std::nullopt;

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << (e.kind ? std::to_string(static_cast<int>(*e.kind)) : "count") << ", " << e.text
             << "}";
}

const std::string kNewClient = "New client: 127.0.0.1";
const std::string kClientGone = "Client 127.0.0.1 disconnected";
const std::regex kClientDropped(R"(Client 127\.0\.0\.1 dropped: ([0-9]+) KB not read)");
const std::string kOutOfDescriptors = "Cannot accept clients: Too many open files";

// Equality of two byte streams that says where they differ instead of printing megabytes.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(got.size(), want.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), want.begin()).first -
      got.begin());
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << want.size() << " were due; they differ from byte " << at;
}

// A client reading on a thread of its own, as a client program does, keeping every byte.
// pause: rests that long after each read, as a slow reader that keeps making progress.
TestClient Reading(TestClient client, std::chrono::microseconds pause = {}) {
  client.StartReading(0, pause);
  return client;
}

// Descriptor numbers open in this process, the listing's own left out.
std::vector<int> OpenDescriptors() {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

// The accepted end of a client's connection, which the hub holds in this same process.
int AcceptedEndOf(const TestClient& client, int listenPort) {
  for (const int fd : OpenDescriptors()) {
    sockaddr_in local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == listenPort && ntohs(remote.sin_port) == client.LocalPort()) return fd;
  }
  return -1;
}

// Lowers this process's descriptor limit, for the object's life, so that exactly
// `spare` more descriptors can be opened: free numbers below the highest open one are
// taken first, so the new limit leaves no gap.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    const std::vector<int> open = OpenDescriptors();
    const int highest = open.empty() ? 2 : *std::max_element(open.begin(), open.end());
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { Restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool Lowered() const { return lowered_; }
  void Restore() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  rlimit old_{};
  bool lowered_ = false;
  std::vector<int> fillers_;
};

// CPU time this process has used so far, all its threads together.
std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
  const auto micros = usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

class ClientHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsAtStart_ = test::ThreadCount();
    MakeHub();
  }

  void MakeHub(FlowGate* gate = nullptr) {
    hub_ = std::make_unique<ClientHub>(main_);
    hub_->SetFlowGate(gate);
    hub_->onReport = [this](ReportKind kind, const std::string& text) {
      EXPECT_TRUE(main_.IsMainThread());
      events_.push_back({kind, text});
    };
    hub_->onClientEvent = [this](const ClientEvent& event) {
      EXPECT_TRUE(main_.IsMainThread());
      events_.push_back({ClientEventReportKind(event), ClientEventText(event)});
    };
    hub_->onClientCountChanged = [this] {
      EXPECT_TRUE(main_.IsMainThread());
      events_.push_back({kCountEvent, "count " + std::to_string(hub_->ClientCount())});
    };
    hub_->Start();
  }

  // Listens with a port of the system's choosing; returns that port, read back from
  // the report.
  int Listen(const std::string& address = "127.0.0.1") {
    const std::size_t before = events_.size();
    hub_->StartListening(address, 0);
    EXPECT_EQ(events_.size(), before + 1) << "the report is delivered at once";
    std::smatch m;
    const std::regex re("Accepts request at: (.*):([0-9]+)");
    if (events_.size() != before + 1 || !std::regex_match(events_.back().text, m, re)) return -1;
    EXPECT_EQ(events_.back().kind, ReportKind::kMessage);
    EXPECT_EQ(m[1].str(), address);
    return std::stoi(m[2].str());
  }

  bool Pump(const std::function<bool()>& until, std::chrono::milliseconds timeout = 10s) {
    return test::PumpUntil(main_, until, timeout);
  }

  // Runs every call queued for the main thread so far.
  void RunQueuedCalls() {
    while (main_.RunQueuedCalls()) {
    }
  }

  std::size_t CountOf(const std::string& text) const {
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.text == text; }));
  }
  std::size_t CountOf(const std::regex& re) const {
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [&](const Event& e) { return std::regex_match(e.text, re); }));
  }

  // Connects and pumps until the hub has reported the client and its count.
  TestClient Join(int port, int receiveBuffer = 0) {
    const std::size_t reported = CountOf(kNewClient);
    TestClient peer = TestClient::Connect(port, receiveBuffer);
    EXPECT_TRUE(peer.Valid());
    EXPECT_TRUE(Pump([&] { return CountOf(kNewClient) > reported && events_.back().kind == kCountEvent; }));
    return peer;
  }

  void Publish(std::string bytes) { hub_->Publish(Chunk::Of(std::move(bytes))); }

  int threadsAtStart_ = 0;
  MainThread main_;
  std::vector<Event> events_;  // main thread only
  FlowGate gate_;              // given to the hub by the tests of the flow gate; outlives it
  std::unique_ptr<ClientHub> hub_;
};

TEST_F(ClientHubTest, ReportsTheBoundAddressWithTheRealPort) {
  EXPECT_EQ(hub_->BoundPort(), 0) << "nothing is bound yet";
  // The any-address serves every interface, loopback included.
  for (const std::string address : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    const int port = Listen(address);
    ASSERT_GT(port, 0);
    EXPECT_EQ(events_.back(),
              (Event{ReportKind::kMessage, "Accepts request at: " + address + ":" + std::to_string(port)}));
    EXPECT_EQ(hub_->BoundPort(), port);
    Join(port);
  }
}

TEST_F(ClientHubTest, EmptyAddressBindsWhatTheHostNameResolvesTo) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(TcpSocket::LocalName().c_str(), nullptr, &hints, &found) != 0) {
    GTEST_SKIP() << "the host name does not resolve here";
  }
  const addrinfo* chosen = found;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  char expected[INET6_ADDRSTRLEN] = {};
  if (chosen->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, expected,
              sizeof expected);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr, expected,
              sizeof expected);
  }
  freeaddrinfo(found);
  hub_->StartListening("", 0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].text.starts_with(std::string("Accepts request at: ") + expected + ":"))
      << events_[0].text;
}

TEST_F(ClientHubTest, BindFailureThrowsTheAddressPortAndSocketsTextAndReportsNothing) {
  TcpSocket holder;
  ASSERT_TRUE(holder.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(holder.Listen());
  struct Case {
    const char* what;
    std::string address;
    int port;
    const char* text;
  };
  const Case cases[] = {
      {"port held by another program", "127.0.0.1", holder.LocalPort(), "Address already in use"},
      // A documentation address that belongs to no interface; bind only, nothing is sent.
      {"address of no interface", "192.0.2.1", 0, "Can't assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      hub_->StartListening(c.address, c.port);
      ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(),
                "Cannot accept requests at " + c.address + ":" + std::to_string(c.port) + ": " + c.text);
    }
    EXPECT_FALSE(hub_->IsListening());
    RunQueuedCalls();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(hub_->BoundPort(), 0);
  }
  // A later call that succeeds serves again.
  const int port = Listen();
  ASSERT_GT(port, 0);
  EXPECT_EQ(hub_->BoundPort(), port);
  EXPECT_TRUE(hub_->IsListening());
  Join(port);
}

TEST_F(ClientHubTest, FailedRebindLeavesNoPortBound) {
  const int first = Listen();
  ASSERT_GT(first, 0);
  TcpSocket holder;
  ASSERT_TRUE(holder.Bind("127.0.0.1", "0"));
  ASSERT_TRUE(holder.Listen());
  EXPECT_THROW(hub_->StartListening("127.0.0.1", holder.LocalPort()), std::runtime_error);
  EXPECT_EQ(hub_->BoundPort(), 0);
}

TEST_F(ClientHubTest, ArrivalAndDepartureAreReportedInOrderWithTheirCounts) {
  const int port = Listen();
  TestClient client = Join(port);
  EXPECT_EQ(hub_->ClientCount(), 1);
  // Its close is its departure at once, with no bytes flowing to meet it.
  client.Close();
  ASSERT_TRUE(Pump([&] { return events_.size() == 5; }));
  const std::string accepts = events_[0].text;
  EXPECT_EQ(events_, (std::vector<Event>{{ReportKind::kMessage, accepts},
                                         {ReportKind::kMessage, kNewClient},
                                         {kCountEvent, "count 1"},
                                         {ReportKind::kMessage, kClientGone},
                                         {kCountEvent, "count 0"}}));
  EXPECT_EQ(hub_->ClientCount(), 0);
}

TEST_F(ClientHubTest, TheToldCountChangesOnlyWithTheCountEventAfterItsReport) {
  // The status line shows the told count: it must not run ahead of the report that
  // explains it, however late the main thread gets to the posted calls.
  const int port = Listen();
  std::vector<std::string> toldAtEachEvent;
  hub_->onClientEvent = [&](const ClientEvent& event) {
    toldAtEachEvent.push_back(ClientEventText(event) + " @" + std::to_string(hub_->ToldClientCount()));
  };
  hub_->onClientCountChanged = [&] {
    toldAtEachEvent.push_back("count @" + std::to_string(hub_->ToldClientCount()));
  };
  TestClient a = TestClient::Connect(port);
  TestClient b = TestClient::Connect(port);
  // Both arrivals are counted by the hub before the main thread hears of either.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (hub_->ClientCount() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(hub_->ClientCount(), 2);
  EXPECT_EQ(hub_->ToldClientCount(), 0);
  a.Close();
  ASSERT_TRUE(Pump([&] {
    return hub_->ClientCount() == 1 && hub_->ToldClientCount() == 1 &&
           std::count(toldAtEachEvent.begin(), toldAtEachEvent.end(), "count @1") == 2;
  }));
  EXPECT_EQ(toldAtEachEvent, (std::vector<std::string>{kNewClient + " @0", "count @1", kNewClient + " @1",
                                                       "count @2", kClientGone + " @2", "count @1"}));
}

TEST_F(ClientHubTest, TwoClientsFromOneAddressAreTwoEntries) {
  const int port = Listen();
  TestClient a = Join(port);
  TestClient b = Join(port);
  EXPECT_EQ(hub_->ClientCount(), 2);
  EXPECT_EQ(CountOf(kNewClient), 2u);
  Publish("both");
  EXPECT_EQ(a.Read(4), "both");
  EXPECT_EQ(b.Read(4), "both");
  a.Close();
  ASSERT_TRUE(Pump([&] { return CountOf(kClientGone) == 1 && hub_->ClientCount() == 1; }));
  Publish("one");
  EXPECT_EQ(b.Read(3), "one");
}

TEST_F(ClientHubTest, DataReachesTheConnectedClientsOnlyAndIsNeverReplayed) {
  const int port = Listen();
  Publish("lost: nobody connected");
  TestClient a = Join(port);
  TestClient b = Join(port);
  const std::string first = test::Pattern(300000, 3);
  Publish(first);
  EXPECT_TRUE(SameBytes(a.Read(first.size()), first));
  EXPECT_TRUE(SameBytes(b.Read(first.size()), first));
  TestClient c = Join(port);
  Publish("second");
  EXPECT_EQ(a.Read(6), "second");
  EXPECT_EQ(b.Read(6), "second");
  // The first bytes the late client sees are the first published after it came.
  EXPECT_EQ(c.Read(6), "second");
}

TEST_F(ClientHubTest, ListeningAgainKeepsTheConnectedClients) {
  const int oldPort = Listen();
  TestClient a = Join(oldPort);
  const int newPort = Listen();
  ASSERT_GT(newPort, 0);
  ASSERT_NE(newPort, oldPort);
  EXPECT_FALSE(TestClient::Connect(oldPort).Valid());
  TestClient b = Join(newPort);
  EXPECT_EQ(hub_->ClientCount(), 2);
  Publish("still here");
  EXPECT_EQ(a.Read(10), "still here");
  EXPECT_EQ(b.Read(10), "still here");
}

TEST_F(ClientHubTest, AcceptedConnectionsHaveKeepAliveAfterAMinuteIdle) {
  const int port = Listen();
  TestClient client = Join(port);
  const int accepted = AcceptedEndOf(client, port);
  ASSERT_GE(accepted, 0);
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  getsockopt(accepted, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 60);
}

TEST_F(ClientHubTest, DepartureIsNoticedOnceWhetherIdleOrWithASendBlocked) {
  const int port = Listen();
  struct Leave {
    const char* what;
    void (*leave)(TestClient&);
    bool stillWatching;  // the client's end stays open to see the hub close
  };
  const Leave leaves[] = {
      {"orderly close", [](TestClient& p) { p.Close(); }, false},
      {"reset", [](TestClient& p) { p.Reset(); }, false},
      {"sending direction ended", [](TestClient& p) { p.HalfClose(); }, true},
      // Bytes the client sent may wait unread; its close must still count as leaving.
      {"sent bytes, then closed",
       [](TestClient& p) {
         p.Send("unread");
         p.Close();
       },
       false},
  };
  for (const bool blocked : {false, true}) {
    for (const Leave& c : leaves) {
      SCOPED_TRACE(std::string(c.what) + (blocked ? ", send blocked" : ", idle"));
      TestClient client = Join(port, blocked ? 4096 : 0);
      if (blocked) {
        // Far more than the socket buffers hold, well within the backlog limit: the
        // hub keeps most of it and waits for the socket to take more.
        Publish(std::string(32 << 20, 'b'));
        ASSERT_TRUE(test::WaitUntil([&] { return client.Waiting() > 0; }));
      } else {
        Publish("hello");
        ASSERT_EQ(client.Read(5), "hello");
      }
      const std::size_t gone = CountOf(kClientGone);
      c.leave(client);
      ASSERT_TRUE(
          Pump([&] { return CountOf(kClientGone) == gone + 1 && events_.back().kind == kCountEvent; }));
      EXPECT_EQ(events_[events_.size() - 2], (Event{ReportKind::kMessage, kClientGone}));
      EXPECT_EQ(events_.back(), (Event{kCountEvent, "count 0"}));
      EXPECT_EQ(hub_->ClientCount(), 0);
      if (c.stillWatching) {
        EXPECT_TRUE(client.WaitClosed(10s));
      }
    }
  }
  EXPECT_EQ(CountOf(kClientDropped), 0u);
}

// The state of the hub's end of a connection (TCP_ESTABLISHED, TCP_CLOSE_WAIT...), or -1.
int TcpStateOf(int accepted) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(accepted, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_state;
}

TEST_F(ClientHubTest, AClientThatHalfClosesKeepsTheWholeStreamUntilItClosesOrResetsWhenAskedTo) {
  hub_->SetKeepHalfClosedClients(true);
  const int port = Listen();
  struct End {
    const char* what;
    void (*end)(TestClient&);
    bool seenAtTheNextBytes;  // a closed socket answers them with a reset
  };
  const End ends[] = {
      {"then closes", [](TestClient& p) { p.Close(); }, true},
      {"then resets", [](TestClient& p) { p.Reset(); }, false},
  };
  for (const End& c : ends) {
    SCOPED_TRACE(c.what);
    TestClient client = Join(port);
    const int accepted = AcceptedEndOf(client, port);
    ASSERT_GE(accepted, 0);
    // As "nc host port </dev/null" does: what it had to say, then the end of its sending side.
    ASSERT_TRUE(client.Send("nothing more to say"));
    client.HalfClose();
    ASSERT_TRUE(test::WaitUntil([&] { return TcpStateOf(accepted) == TCP_CLOSE_WAIT; }));
    const std::size_t told = events_.size();
    // Record after record, each one a turn of the hub's loop that sees the ended input.
    std::string stream;
    std::string got;
    for (unsigned i = 0; i < 200; ++i) {
      std::string record = test::Pattern(4096 + i, i);
      stream += record;
      Publish(std::move(record));
      got += client.Read(4096 + i);
    }
    EXPECT_TRUE(SameBytes(got, stream));
    // Its ended input no longer wakes the hub: over two idle seconds the process uses
    // next to no CPU.
    const auto cpuBefore = ProcessCpuTime();
    const auto windowEnd = std::chrono::steady_clock::now() + 2s;
    Pump([&] { return std::chrono::steady_clock::now() >= windowEnd; }, 3s);
    const auto cpu = ProcessCpuTime() - cpuBefore;
    EXPECT_LT(cpu, 1s) << "the hub spins: "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                       << " ms of CPU in 2 s";
    Publish("still here");
    EXPECT_EQ(client.Read(10), "still here");
    RunQueuedCalls();
    EXPECT_EQ(std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(told), events_.end()),
              std::vector<Event>{})
        << "a half-closed client is neither gone nor dropped";
    EXPECT_EQ(hub_->ClientCount(), 1);

    // Its end comes with its close or its reset.
    c.end(client);
    if (c.seenAtTheNextBytes) Publish("next record");
    ASSERT_TRUE(Pump([&] { return CountOf(kClientGone) == 1 && events_.back().kind == kCountEvent; }));
    EXPECT_EQ(std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(told), events_.end()),
              (std::vector<Event>{{ReportKind::kMessage, kClientGone}, {kCountEvent, "count 0"}}));
    EXPECT_EQ(hub_->ClientCount(), 0);
    events_.clear();
  }
}

TEST_F(ClientHubTest, HalfClosedClientsKeptLeaveOnceTheyAreNoLongerKept) {
  hub_->SetKeepHalfClosedClients(true);
  const int port = Listen();
  TestClient a = Join(port);
  TestClient b = Join(port);
  TestClient reader = Join(port);
  for (TestClient* peer : {&a, &b}) {
    const int accepted = AcceptedEndOf(*peer, port);
    ASSERT_GE(accepted, 0);
    peer->HalfClose();
    ASSERT_TRUE(test::WaitUntil([&] { return TcpStateOf(accepted) == TCP_CLOSE_WAIT; }));
  }
  Publish("kept");
  EXPECT_EQ(a.Read(4), "kept");
  EXPECT_EQ(b.Read(4), "kept");
  EXPECT_EQ(reader.Read(4), "kept");
  RunQueuedCalls();
  EXPECT_EQ(CountOf(kClientGone), 0u);
  EXPECT_EQ(hub_->ClientCount(), 3);
  // Their ends, seen before, are their departures now; the reader stays.
  hub_->SetKeepHalfClosedClients(false);
  ASSERT_TRUE(Pump([&] { return CountOf(kClientGone) == 2 && events_.back().kind == kCountEvent; }));
  EXPECT_EQ(events_.back(), (Event{kCountEvent, "count 1"}));
  EXPECT_EQ(hub_->ClientCount(), 1);
  EXPECT_TRUE(a.WaitClosed(10s));
  EXPECT_TRUE(b.WaitClosed(10s));
  Publish("still yours");
  EXPECT_EQ(reader.Read(11), "still yours");
}

TEST_F(ClientHubTest, AnAllowListThatNoLongerAllowsAnAddressClosesItsConnections) {
  const int port = Listen();
  TestClient a = Join(port);
  TestClient b = Join(port);
  const std::size_t joined = events_.size();
  // A list that still allows them changes nothing.
  hub_->SetAllowList(AllowList::Parse("10.0.0.0/8, 127.0.0.1"));
  Publish("still yours");
  EXPECT_EQ(a.Read(11), "still yours");
  EXPECT_EQ(b.Read(11), "still yours");
  RunQueuedCalls();
  EXPECT_EQ(events_.size(), joined);
  // One that leaves 127.0.0.1 out closes both, each told as a refusal.
  hub_->SetAllowList(AllowList::Parse("10.0.0.0/8"));
  ASSERT_TRUE(
      Pump([&] { return CountOf("Client 127.0.0.1 refused") == 2 && events_.back().kind == kCountEvent; }));
  EXPECT_EQ(events_.back(), (Event{kCountEvent, "count 0"}));
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_EQ(CountOf(kClientGone), 0u);
  Publish("not for you");
  EXPECT_TRUE(a.WaitClosed(10s));
  EXPECT_TRUE(b.WaitClosed(10s));
}

TEST_F(ClientHubTest, ClientsArrivingAndVanishingByTheHundredLeaveNothingBehind) {
  const int port = Listen();
  const int handlesBefore = test::CountEntries("/proc/self/fd");
  constexpr int kClients = 200;
  std::atomic<bool> done{false};
  std::atomic<int> connected{0};
  std::thread crowd([&] {
    for (int i = 0; i < kClients; ++i) {
      TestClient p = TestClient::Connect(port);
      if (p.Valid()) ++connected;
      if (i % 3 == 0) p.Reset();
      if (i % 3 == 1) p.HalfClose();
      if (i % 5 == 0) p.Send("noise");
    }
    done = true;
  });
  const bool settled = Pump(
      [&] {
        const std::size_t expected = static_cast<std::size_t>(connected);
        // The report before, and per client two reports and two count events.
        return done && CountOf(kNewClient) == expected && CountOf(kClientGone) == expected &&
               events_.size() == 1 + 4 * expected;
      },
      30s);
  crowd.join();
  EXPECT_GT(connected, kClients / 2);
  ASSERT_TRUE(settled) << connected << " connected, " << CountOf(kNewClient) << " arrivals, "
                       << CountOf(kClientGone) << " departures";
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_EQ(events_.back(), (Event{kCountEvent, "count 0"}));
  // Every departure is reported after its arrival.
  int present = 0;
  for (const Event& e : events_) {
    if (e.text == kNewClient) ++present;
    if (e.text == kClientGone) {
      ASSERT_GE(--present, 0);
    }
  }
  // No thread but the hub's own, and every connection closed.
  const int threadsBefore = threadsAtStart_ + 1;
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threadsBefore; }, 5s))
      << test::ThreadCount() << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(test::WaitUntil([&] { return test::CountEntries("/proc/self/fd") == handlesBefore; }, 5s))
      << test::CountEntries("/proc/self/fd") << " handles, " << handlesBefore << " before";
}

TEST_F(ClientHubTest, DestructionRaisesNoEventsAndClosesEveryConnection) {
  struct Case {
    const char* what;
    int staying;
    bool departureNoticed;  // the departure's report waits for the main thread already
    int connecting;         // connections made just before, never waited for
  };
  const Case cases[] = {
      {"a departure's report still queued", 2, true, 0},
      {"arrivals and a departure in flight", 1, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!hub_) MakeHub();
    const int port = Listen();
    TestClient leaving = Join(port);
    std::vector<TestClient> open;
    for (int i = 0; i < c.staying; ++i) open.push_back(Join(port));
    for (int i = 0; i < c.connecting; ++i) open.push_back(TestClient::Connect(port));
    leaving.Close();
    if (c.departureNoticed) {
      ASSERT_TRUE(test::WaitUntil([&] { return hub_->ClientCount() == c.staying; }));
    }
    const std::size_t before = events_.size();
    hub_.reset();
    RunQueuedCalls();
    EXPECT_EQ(events_.size(), before);
    for (TestClient& peer : open) EXPECT_TRUE(peer.WaitClosed());
  }
}

TEST_F(ClientHubTest, ClientThatNeverReadsHoldsUpNeitherTheOthersNorShutdown) {
  const int port = Listen();
  TestClient stuck = Join(port, 4096);
  TestClient reader = Join(port);
  // Far more than the socket buffers hold, within the default backlog limit.
  const std::string stream = test::Pattern(32 << 20, 5) + "marker";
  Publish(stream);
  ASSERT_TRUE(test::WaitUntil([&] { return stuck.Waiting() > 0; }));
  EXPECT_TRUE(SameBytes(reader.Read(stream.size(), 30s), stream));
  EXPECT_EQ(hub_->ClientCount(), 2);
  const auto began = std::chrono::steady_clock::now();
  hub_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(stuck.WaitClosed(10s));
  EXPECT_TRUE(reader.WaitClosed());
}

TEST_F(ClientHubTest, EveryClientGetsTheStreamByteExactFromTheChunkAfterItCame) {
  const int port = Listen();
  constexpr int kEarly = 6;
  constexpr std::size_t kLate = 6;
  constexpr std::size_t kChunks = 3000;
  constexpr std::size_t kChunksBetweenArrivals = 400;
  std::vector<std::unique_ptr<TestClient>> early;
  std::vector<std::unique_ptr<TestClient>> late;
  for (int i = 0; i < kEarly; ++i) early.push_back(std::make_unique<TestClient>(Reading(Join(port))));
  // One more reads nothing until the stream is complete, through a small buffer: the
  // hub's sends to it stop part-way through a chunk again and again.
  TestClient stalled = Join(port, 4096);

  // Each chunk starts with its number, so a client that came late shows where its
  // stream begins. The publisher's own until it is joined.
  std::vector<std::string> chunks;
  std::atomic<std::size_t> published{0};
  std::atomic<bool> allJoined{false};
  std::thread publisher([&] {
    std::size_t size = 1;
    // A few chunks at a time, as a PBX sends them, until the late clients came in
    // between and the stream is long enough.
    while (!allJoined || chunks.size() < kChunks) {
      for (int i = 0; i < 8; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "#%08zu", chunks.size());
        std::string bytes = number + test::Pattern(size, static_cast<unsigned>(chunks.size()));
        size = size % 2900 + 97;
        chunks.push_back(bytes);
        hub_->Publish(Chunk::Of(std::move(bytes)));
      }
      published = chunks.size();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The late clients connect one by one while the stream flows.
  for (std::size_t i = 1; i <= kLate; ++i) {
    EXPECT_TRUE(test::WaitUntil([&] { return published >= i * kChunksBetweenArrivals; }, 30s));
    late.push_back(std::make_unique<TestClient>(Reading(Join(port))));
  }
  allJoined = true;
  publisher.join();

  std::string stream;
  std::vector<std::size_t> offsets;
  for (const std::string& chunk : chunks) {
    offsets.push_back(stream.size());
    stream += chunk;
  }
  for (const auto& client : early) {
    EXPECT_TRUE(client->WaitSize(stream.size()));
    EXPECT_TRUE(SameBytes(client->Received(), stream));
  }
  EXPECT_TRUE(SameBytes(stalled.Read(stream.size(), 30s), stream));
  for (const auto& client : late) {
    ASSERT_TRUE(client->WaitSize(9));
    const std::string head = client->Received().substr(0, 9);
    ASSERT_EQ(head[0], '#') << "the stream does not begin with a chunk";
    const std::size_t first = std::stoul(head.substr(1));
    ASSERT_LT(first, chunks.size());
    const std::string due = stream.substr(offsets[first]);
    EXPECT_TRUE(client->WaitSize(due.size()));
    EXPECT_TRUE(SameBytes(client->Received(), due)) << "from chunk " << first;
  }
  EXPECT_EQ(hub_->ClientCount(), kEarly + 1 + static_cast<int>(kLate));
  EXPECT_EQ(CountOf(kClientGone) + CountOf(kClientDropped), 0u);
}

// The hub's pace as a PBX's: a round of chunks, then the next once the reading clients
// have everything so far. Keeps the published stream.
class Rounds {
 public:
  Rounds(ClientHub& hub, std::vector<TestClient*> readers) : hub_(hub), readers_(std::move(readers)) {}

  // Publishes a round and waits, pumping the main thread, until every reader has it.
  bool Next(MainThread& mainThread) {
    for (int i = 0; i < 4; ++i) {
      std::string bytes = test::Pattern(16 << 10, seed_++);
      stream_ += bytes;
      hub_.Publish(Chunk::Of(std::move(bytes)));
    }
    return test::PumpUntil(mainThread, [&] {
      return std::all_of(readers_.begin(), readers_.end(),
                         [&](TestClient* r) { return r->ReceivedSize() >= stream_.size(); });
    });
  }
  const std::string& Stream() const { return stream_; }

 private:
  ClientHub& hub_;
  std::vector<TestClient*> readers_;
  std::string stream_;
  unsigned seed_ = 1;
};

TEST_F(ClientHubTest, ClientPastTheBacklogLimitIsDroppedOnceWhileTheOthersGetEverything) {
  constexpr std::size_t kLimit = 256 << 10;
  hub_->SetMaxBacklogBytes(kLimit);
  const int port = Listen();
  TestClient stuck = Join(port, 4096);
  std::vector<std::unique_ptr<TestClient>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<TestClient>(Reading(Join(port))));
  const std::size_t joined = events_.size();

  Rounds rounds(*hub_, {readers[0].get(), readers[1].get(), readers[2].get()});
  while (CountOf(kClientDropped) == 0 && rounds.Stream().size() < (64u << 20)) {
    ASSERT_TRUE(rounds.Next(main_));
  }
  const std::size_t publishedAtDrop = rounds.Stream().size();
  // The others go on.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rounds.Next(main_));
  // The count comes in a call of its own, posted after the drop's.
  ASSERT_TRUE(Pump([&] { return events_.size() >= joined + 2; }));
  RunQueuedCalls();

  const std::vector<Event> since(events_.begin() + static_cast<std::ptrdiff_t>(joined), events_.end());
  ASSERT_EQ(since.size(), 2u) << "a drop and its count event only; the first is "
                              << (since.empty() ? Event{} : since.front());
  EXPECT_EQ(since[0].kind, ReportKind::kError);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(since[0].text, m, kClientDropped)) << since[0].text;
  EXPECT_EQ(since[1], (Event{kCountEvent, "count 3"}));
  EXPECT_EQ(hub_->ClientCount(), 3);
  for (const auto& reader : readers) EXPECT_TRUE(SameBytes(reader->Received(), rounds.Stream()));

  // The dropped client's connection ends; it got the stream's beginning and the hub
  // held what the report tells.
  const TestClient::Rest rest = stuck.ReadRest(20s);
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(SameBytes(rest.bytes, rounds.Stream().substr(0, rest.bytes.size())));
  // The limit counts the memory the queue holds: its bytes are within a chunk of it.
  const std::size_t kilobytes = std::stoul(m[1].str());
  EXPECT_GE(kilobytes * 1024 + (16 << 10), kLimit);
  EXPECT_LE(kilobytes * 1024, publishedAtDrop - rest.bytes.size());
}

// The limit counts what a client's queue holds in memory: reads that fill three quarters
// of their 64 KiB buffers cost the whole buffer, so the stuck client is dropped with about
// three quarters of the limit in bytes (counting bytes alone, it held a third more).
TEST_F(ClientHubTest, TheBacklogLimitCountsWhatTheQueueHoldsInMemory) {
  constexpr std::size_t kLimit = 2 << 20;
  constexpr std::size_t kRead = 48 << 10;
  hub_->SetMaxBacklogBytes(kLimit);
  const int port = Listen();
  TestClient stuck = Join(port, 4096);
  TestClient reader = Reading(Join(port));
  ChunkPool pool(64 << 10, 0);
  std::string stream;
  for (unsigned seed = 1; CountOf(kClientDropped) == 0 && stream.size() < (64u << 20); ++seed) {
    ChunkBuffer buffer = pool.Take();
    const std::string bytes = test::Pattern(kRead, seed);
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    stream += bytes;
    hub_->Publish(Chunk::Of(std::move(buffer), kRead));
    ASSERT_TRUE(reader.WaitSize(stream.size()));
    RunQueuedCalls();
  }
  ASSERT_EQ(CountOf(kClientDropped), 1u);
  std::smatch m;
  const auto drop = std::find_if(events_.begin(), events_.end(),
                                 [](const Event& e) { return e.kind == ReportKind::kError; });
  ASSERT_TRUE(drop != events_.end() && std::regex_match(drop->text, m, kClientDropped));
  const std::size_t kilobytes = std::stoul(m[1].str());
  EXPECT_LE(kilobytes * 1024, kLimit * 3 / 4 + kRead);
  EXPECT_GE(kilobytes * 1024 + 2 * kRead, kLimit * 3 / 4);
  EXPECT_TRUE(SameBytes(reader.Received(), stream));
}

// Memory that ran out elsewhere on the data path: the client furthest behind is dropped
// with a line that says so, the others keep every byte, and one that holds little is
// not dropped for it.
TEST_F(ClientHubTest, MemoryThatRunsOutDropsTheClientFurthestBehindWithALine) {
  const std::regex droppedForMemory(R"(Client 127\.0\.0\.1 dropped: ([0-9]+) KB not read, out of memory)");
  const int port = Listen();
  TestClient stuck = Join(port, 4096);
  TestClient reader = Reading(Join(port));
  Rounds rounds(*hub_, {&reader});
  // The stuck client holds more than a megabyte once the socket's buffers are full.
  ASSERT_TRUE(Pump(
      [&] {
        if (!rounds.Next(main_)) return true;
        return hub_->DropFurthestForLackOfMemory() || rounds.Stream().size() > (64u << 20);
      },
      60s));
  // The drop's line, then its count.
  ASSERT_TRUE(Pump([&] { return CountOf(droppedForMemory) == 1 && events_.back().kind == kCountEvent; }))
      << "no drop for memory";
  EXPECT_EQ(events_.back(), (Event{kCountEvent, "count 1"}));
  EXPECT_TRUE(stuck.ReadRest(20s).ended);
  // The reader holds nothing much: asking again drops no one.
  EXPECT_FALSE(hub_->DropFurthestForLackOfMemory());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rounds.Next(main_));
  RunQueuedCalls();
  EXPECT_EQ(CountOf(droppedForMemory), 1u);
  EXPECT_EQ(hub_->ClientCount(), 1);
  EXPECT_TRUE(SameBytes(reader.Received(), rounds.Stream()));
}

TEST_F(ClientHubTest, AHalfClosedClientKeptThatStopsReadingIsDroppedAtTheBacklogLimit) {
  constexpr std::size_t kLimit = 256 << 10;
  hub_->SetMaxBacklogBytes(kLimit);
  hub_->SetKeepHalfClosedClients(true);
  const int port = Listen();
  TestClient stuck = Join(port, 4096);
  const int accepted = AcceptedEndOf(stuck, port);
  ASSERT_GE(accepted, 0);
  stuck.HalfClose();
  ASSERT_TRUE(test::WaitUntil([&] { return TcpStateOf(accepted) == TCP_CLOSE_WAIT; }));
  TestClient reader = Reading(Join(port));
  const std::size_t joined = events_.size();

  Rounds rounds(*hub_, {&reader});
  while (CountOf(kClientDropped) == 0 && rounds.Stream().size() < (64u << 20)) {
    ASSERT_TRUE(rounds.Next(main_));
  }
  ASSERT_TRUE(rounds.Next(main_));
  // The count comes in a call of its own, posted after the drop's.
  ASSERT_TRUE(Pump([&] { return events_.size() >= joined + 2; }));
  RunQueuedCalls();
  const std::vector<Event> since(events_.begin() + static_cast<std::ptrdiff_t>(joined), events_.end());
  ASSERT_EQ(since.size(), 2u) << "a drop and its count event only; the first is "
                              << (since.empty() ? Event{} : since.front());
  EXPECT_TRUE(std::regex_match(since[0].text, kClientDropped)) << since[0].text;
  EXPECT_EQ(since[1], (Event{kCountEvent, "count 1"}));
  EXPECT_TRUE(SameBytes(reader.Received(), rounds.Stream()));
  const TestClient::Rest rest = stuck.ReadRest(20s);
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(SameBytes(rest.bytes, rounds.Stream().substr(0, rest.bytes.size())));
}

// Raises this process's soft descriptor limit to at least wanted, within the hard limit,
// for the object's life; whether it holds that many now.
class DescriptorsRaised {
 public:
  explicit DescriptorsRaised(rlim_t wanted) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    if (old_.rlim_cur >= wanted) {
      enough_ = true;
      return;
    }
    if (old_.rlim_max != RLIM_INFINITY && old_.rlim_max < wanted) return;
    rlimit raised = old_;
    raised.rlim_cur = wanted;
    raised_ = enough_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~DescriptorsRaised() {
    if (raised_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsRaised(const DescriptorsRaised&) = delete;
  DescriptorsRaised& operator=(const DescriptorsRaised&) = delete;
  bool Enough() const { return enough_; }

 private:
  rlimit old_{};
  bool raised_ = false;
  bool enough_ = false;
};

TEST_F(ClientHubTest, AThousandConnectionsThatHalfCloseAndNeverReadCostTheReaderNothing) {
  // One program opens a thousand connections, ends the sending side of each and never
  // reads. By default each end is a departure at once; kept, they are fed like any client
  // that does not read, and dropped at the backlog limit. A reader beside them gets every
  // byte either way.
  constexpr int kCrowd = 1000;
  const DescriptorsRaised descriptors(2 * kCrowd + 256);
  if (!descriptors.Enough())
    GTEST_SKIP() << "this process may not open " << 2 * kCrowd + 256 << " descriptors";
  constexpr std::size_t kLimit = 256 << 10;
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    if (!hub_) MakeHub();
    events_.clear();
    hub_->SetMaxBacklogBytes(kLimit);
    hub_->SetKeepHalfClosedClients(keep);
    const int port = Listen();
    TestClient reader = Reading(Join(port));
    std::vector<TestClient> crowd;
    for (int i = 0; i < kCrowd; ++i) {
      crowd.push_back(TestClient::Connect(port, 4096));
      ASSERT_TRUE(crowd.back().Valid()) << "connection " << i;
      crowd.back().HalfClose();
    }
    ASSERT_TRUE(Pump([&] { return CountOf(kNewClient) == kCrowd + 1; }, 30s))
        << CountOf(kNewClient) << " arrivals";
    Rounds rounds(*hub_, {&reader});
    if (!keep) {
      ASSERT_TRUE(Pump([&] { return CountOf(kClientGone) == kCrowd && hub_->ClientCount() == 1; }, 30s))
          << CountOf(kClientGone) << " departures, " << hub_->ClientCount() << " counted";
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(rounds.Next(main_));
    } else {
      ASSERT_EQ(hub_->ClientCount(), kCrowd + 1);
      while (CountOf(kClientDropped) < kCrowd && rounds.Stream().size() < (16u << 20)) {
        ASSERT_TRUE(rounds.Next(main_));
      }
      ASSERT_TRUE(Pump([&] { return CountOf(kClientDropped) == kCrowd; }))
          << CountOf(kClientDropped) << " dropped of " << kCrowd;
      EXPECT_EQ(CountOf(kClientGone), 0u);
      EXPECT_EQ(hub_->ClientCount(), 1);
      ASSERT_TRUE(rounds.Next(main_));
    }
    EXPECT_TRUE(SameBytes(reader.Received(), rounds.Stream()));
    hub_.reset();
  }
}

// Plays the PBX reader against a flow gate: publishes numbered 64 KiB chunks as fast as
// it can, but none while the gate is held, as the reader reads nothing then.
class GatedPublisher {
 public:
  GatedPublisher(ClientHub& hub, FlowGate& gate, std::size_t total)
      : hub_(hub), gate_(gate), total_(total), thread_([this] { Run(); }) {}
  ~GatedPublisher() {
    stop_ = true;
    thread_.join();
  }
  bool WaitDone(std::chrono::milliseconds timeout) const {
    return test::WaitUntil([&] { return done_.load(); }, timeout);
  }
  // What was published; read after WaitDone.
  const std::string& Stream() const { return stream_; }
  int Holds() const { return holds_; }

 private:
  void Run() {
    // Each chunk is a window of one ramp, copied: the source stays faster than a paced
    // reader also under the sanitizers, which slow a loop over every byte many times.
    constexpr std::size_t kChunkSize = 64 << 10;
    std::string ramp(kChunkSize + 256, '\0');
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<char>(i & 0xff);
    for (std::size_t n = 0; stream_.size() < total_ && !stop_; ++n) {
      if (gate_.IsHeld()) ++holds_;
      while (gate_.IsHeld() && !stop_) {
        pollfd p{gate_.Handle(), POLLIN, 0};
        ::poll(&p, 1, 20);
        gate_.Drain();
      }
      const std::string_view chunk(ramp.data() + (n * 131) % 256, kChunkSize);
      stream_ += chunk;
      hub_.Publish(Chunk::Of(std::string(chunk)));
    }
    done_ = true;
  }

  ClientHub& hub_;
  FlowGate& gate_;
  const std::size_t total_;
  std::string stream_;  // the publisher's own until done_
  std::atomic<int> holds_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(ClientHubTest, BurstFarBeyondTheBacklogLimitReachesAReaderWholeWhileTheGateHoldsTheSource) {
  // Without the gate, a source faster than the reader would push it past the limit.
  hub_.reset();
  MakeHub(&gate_);
  constexpr std::size_t kLimit = 8 << 20;
  constexpr std::size_t kBurst = 40 << 20;
  hub_->SetMaxBacklogBytes(kLimit);
  const int port = Listen();
  // A reader slower than the source on any build (sanitizers slow the source too), that
  // still keeps taking bytes: it gets back pressure, never a drop.
  std::vector<std::unique_ptr<TestClient>> readers;
  readers.push_back(std::make_unique<TestClient>(Reading(Join(port, 64 << 10), 2ms)));

  GatedPublisher publisher(*hub_, gate_, kBurst);
  ASSERT_TRUE(publisher.WaitDone(60s));
  for (const auto& reader : readers) {
    const bool whole = reader->WaitSize(kBurst, 60s);
    RunQueuedCalls();
    ASSERT_TRUE(whole) << reader->ReceivedSize() << " bytes; last event " << events_.back();
  }
  EXPECT_EQ(CountOf(kClientDropped), 0u);
  EXPECT_GT(publisher.Holds(), 0) << "the readers never fell behind: the test shows nothing";
  for (const auto& reader : readers) EXPECT_TRUE(SameBytes(reader->Received(), publisher.Stream()));
  EXPECT_TRUE(test::WaitUntil([&] { return !gate_.IsHeld(); }));
}

TEST_F(ClientHubTest, ClientThatTakesNothingNeverHoldsTheSourceForGood) {
  // Alone, it first holds the gate like any client far behind; once it has taken nothing
  // for a while it holds nobody back, and it is dropped at the limit.
  hub_.reset();
  MakeHub(&gate_);
  constexpr std::size_t kLimit = 8 << 20;
  hub_->SetMaxBacklogBytes(kLimit);
  const int port = Listen();
  TestClient stuck = Join(port, 4096);

  GatedPublisher publisher(*hub_, gate_, 32 << 20);
  ASSERT_TRUE(publisher.WaitDone(30s)) << "the source was held for good";
  ASSERT_TRUE(Pump([&] { return CountOf(kClientDropped) == 1; }));
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return !gate_.IsHeld(); }));
}

TEST_F(ClientHubTest, ClientThatSendsMegabytesIsNeitherInterpretedNorDropped) {
  hub_->SetMaxBacklogBytes(256 << 10);
  const int port = Listen();
  TestClient talker = Reading(Join(port));
  TestClient quiet = Reading(Join(port));
  const std::size_t joined = events_.size();

  // Words a program might take for commands, NULs, and a megabyte of noise, sixteen times.
  const std::string noise = std::string("QUIT\r\nLOGOUT\r\n\0\0\0", 17) + test::Pattern(1 << 20, 9);
  constexpr int kTimes = 16;
  std::future<int> sending = std::async(std::launch::async, [&] {
    int sent = 0;
    while (sent < kTimes && talker.Send(noise)) ++sent;
    return sent;
  });
  // Should the test end early, the send is ended rather than waited for.
  const std::shared_ptr<void> endSending(nullptr, [&](void*) {
    if (sending.valid() && sending.wait_for(0s) != std::future_status::ready) talker.HalfClose();
  });
  Rounds rounds(*hub_, {&talker, &quiet});
  // The stream flows while the client talks, and after it stopped.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(rounds.Next(main_));
  }
  if (sending.wait_for(0s) != std::future_status::ready) talker.HalfClose();
  EXPECT_EQ(sending.get(), kTimes) << "the hub stopped taking what the client sends";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rounds.Next(main_));
  RunQueuedCalls();

  EXPECT_TRUE(SameBytes(talker.Received(), rounds.Stream()));
  EXPECT_TRUE(SameBytes(quiet.Received(), rounds.Stream()));
  EXPECT_EQ(std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(joined), events_.end()),
            std::vector<Event>{});
  EXPECT_EQ(hub_->ClientCount(), 2);
}

TEST_F(ClientHubTest, RunningOutOfDescriptorsPausesAcceptingWithOneReportAndNoSpinning) {
  // Without a reserve: the system's own refusal is what stops the accepts.
  hub_->SetDescriptorReserve(0);
  const int port = Listen();
  constexpr int kSpare = 6;
  constexpr std::size_t kWaiting = 3;
  // The clients' sockets exist before the limit drops, so connecting takes no descriptor.
  std::vector<TestClient> clients;
  for (int i = 0; i < kSpare + 8; ++i) clients.push_back(TestClient::Unconnected());
  DescriptorLimit limit(kSpare);
  ASSERT_TRUE(limit.Lowered());

  // One at a time, so the accepted clients are the first ones.
  std::size_t connected = 0;
  while (CountOf(kOutOfDescriptors) == 0) {
    ASSERT_LT(connected, clients.size()) << "descriptors never ran out";
    ASSERT_TRUE(clients[connected++].ConnectTo(port));
    ASSERT_TRUE(Pump([&] { return CountOf(kNewClient) == connected || CountOf(kOutOfDescriptors) > 0; }));
  }
  const std::size_t accepted = CountOf(kNewClient);
  ASSERT_GE(accepted, kWaiting);
  EXPECT_EQ(std::find_if(events_.begin(), events_.end(),
                         [&](const Event& e) { return e.text == kOutOfDescriptors; })
                ->kind,
            ReportKind::kError);
  while (connected - accepted < kWaiting) ASSERT_TRUE(clients[connected++].ConnectTo(port));

  // While the connections wait, the hub rests between its tries, and the connected
  // clients still get the stream.
  const auto cpuBefore = ProcessCpuTime();
  const auto windowEnd = std::chrono::steady_clock::now() + 2s;
  Publish("while out of descriptors");
  for (std::size_t i = 0; i < accepted; ++i) EXPECT_EQ(clients[i].Read(24), "while out of descriptors");
  Pump([&] { return std::chrono::steady_clock::now() >= windowEnd; }, 3s);
  const auto cpu = ProcessCpuTime() - cpuBefore;
  EXPECT_LT(cpu, 1s) << "the hub spins: "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                     << " ms of CPU in 2 s";
  EXPECT_EQ(CountOf(kNewClient), accepted);

  // Departures free descriptors; the waiting connections are taken then.
  for (std::size_t i = 0; i < kWaiting; ++i) clients[i].Close();
  EXPECT_TRUE(Pump([&] { return CountOf(kNewClient) == connected && CountOf(kClientGone) == kWaiting; }));
  EXPECT_EQ(hub_->ClientCount(), static_cast<int>(connected - kWaiting));
  EXPECT_EQ(CountOf(kOutOfDescriptors), 1u);
  Publish("after");
  for (std::size_t i = kWaiting; i < connected; ++i) EXPECT_EQ(clients[i].Read(5), "after") << "client " << i;
  limit.Restore();
}

// A flood of clients stops a margin below the descriptor limit: what is left is there for
// the PBX link and the logs, the clients connected meanwhile get the stream, and the
// flood's connections are taken once clients leave.
TEST_F(ClientHubTest, AClientFloodLeavesTheReserveOfDescriptorsFree) {
  const int port = Listen();
  constexpr int kReserve = ClientHub::kDefaultDescriptorReserve;
  constexpr int kForClients = 6;
  std::vector<TestClient> clients;
  for (int i = 0; i < kForClients + 30; ++i) clients.push_back(TestClient::Unconnected());
  DescriptorLimit limit(kReserve + kForClients);
  ASSERT_TRUE(limit.Lowered());
  const std::regex kept(
      R"(Cannot accept clients: [0-9]+ of [0-9]+ file descriptors in use, the rest are kept for the PBX link and the logs)");
  for (TestClient& client : clients) ASSERT_TRUE(client.ConnectTo(port));
  ASSERT_TRUE(Pump([&] { return CountOf(kept) > 0; }));
  const std::size_t accepted = CountOf(kNewClient);
  EXPECT_LE(accepted, static_cast<std::size_t>(kForClients));
  EXPECT_EQ(CountOf(kOutOfDescriptors), 0u) << "the limit itself was never reached";

  // The reserve is there to open: the raw log's file, a new PBX connection, the cursor file.
  std::vector<int> opened;
  for (int i = 0; i < kReserve - 2; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "descriptor " << i << " of the reserve";
    if (fd >= 0) opened.push_back(fd);
  }
  for (const int fd : opened) ::close(fd);
  Publish("during the flood");
  for (std::size_t i = 0; i < accepted; ++i) EXPECT_EQ(clients[i].Read(16), "during the flood");

  // Clients that leave make room for the waiting ones, within the same margin.
  for (std::size_t i = 0; i < accepted; ++i) clients[i].Close();
  EXPECT_TRUE(Pump([&] { return CountOf(kClientGone) == accepted && CountOf(kNewClient) > accepted; }));
  EXPECT_EQ(CountOf(kept), 1u) << "said once per shortage";
  limit.Restore();
}

}  // namespace
}  // namespace tarvex
