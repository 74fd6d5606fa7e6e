// The client listener with its senders: real clients on loopback, a MainThread on the
// test's own thread that runs the listener's reports while the test pumps.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "clients/ListenerThread.h"
#include "clients_peer.h"
#include "core/Inform.h"
#include "platform/MainThread.h"
#include "platform/TcpBlockSocket.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::Peer;

// What reached the main thread: reports as their text, count events as "count N"
// with the count the handler read.
struct Event {
  int32_t kind;
  std::string text;
  bool operator==(const Event&) const = default;
};
constexpr int32_t kCountEvent = -1;

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.kind << ", " << e.text << "}";
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sanitizer's runtime starts a helper thread of its own with the first thread
    // created; one thread started and joined first keeps it out of the comparison.
    std::thread([] {}).join();
    threadsAtStart_ = test::CountEntries("/proc/self/task");
    listener_ = MakeListener();
  }

  void TearDown() override {
    if (listener_) Destroy();
  }

  std::unique_ptr<TListenerThread> MakeListener() {
    auto listener = std::make_unique<TListenerThread>(main_, true);
    listener->OnInform = [this](int32_t kind, const std::string& text) {
      EXPECT_TRUE(main_.IsMainThread());
      events_.push_back({kind, text});
    };
    listener->OnClientCountChanged = [this](TListenerThread& sender) {
      EXPECT_TRUE(main_.IsMainThread());
      events_.push_back({kCountEvent, "count " + std::to_string(sender.ClientCount())});
    };
    listener->Start();
    return listener;
  }

  // The shutdown order of the owner: stop, wait while serving the main thread, destroy.
  void Destroy() {
    listener_->Terminate();
    main_.WaitFor(*listener_);
    listener_.reset();
  }

  // Listens on 127.0.0.1 with a port of the system's choosing; returns that port,
  // read back from the report.
  int Listen(const std::string& address = "127.0.0.1") {
    const std::size_t before = events_.size();
    listener_->StartListening(address, 0);
    EXPECT_EQ(events_.size(), before + 1) << "the report is delivered at once";
    std::smatch m;
    const std::regex re("Accepts request at: (.*):([0-9]+)");
    if (events_.size() != before + 1 || !std::regex_match(events_.back().text, m, re)) return -1;
    EXPECT_EQ(events_.back().kind, ikMessage);
    EXPECT_EQ(m[1].str(), address);
    return std::stoi(m[2].str());
  }

  bool Pump(const std::function<bool()>& until, std::chrono::milliseconds timeout = 10s) {
    return test::PumpUntil(main_, until, timeout);
  }

  std::size_t CountOf(const std::string& text) const {
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.text == text; }));
  }

  // Connects and pumps until the listener has reported the client.
  Peer Join(int port) {
    const std::size_t reported = CountOf("New client: 127.0.0.1");
    Peer peer = Peer::Connect(port);
    EXPECT_TRUE(peer.Valid());
    EXPECT_TRUE(Pump(
        [&] { return CountOf("New client: 127.0.0.1") > reported && events_.back().kind == kCountEvent; }));
    return peer;
  }

  int threadsAtStart_ = 0;
  MainThread main_;
  std::vector<Event> events_;  // main thread only
  std::unique_ptr<TListenerThread> listener_;
};

TEST_F(ListenerTest, ReportsTheBoundAddressAndTheRealPort) {
  const int port = Listen("127.0.0.1");
  ASSERT_GT(port, 0);
  EXPECT_EQ(events_,
            (std::vector<Event>{{ikMessage, "Accepts request at: 127.0.0.1:" + std::to_string(port)}}));
  Join(port);
}

TEST_F(ListenerTest, AnyAddressServesEveryInterface) {
  const int port = Listen("0.0.0.0");
  ASSERT_GT(port, 0);
  Join(port);  // reached through loopback
}

TEST_F(ListenerTest, EmptyAddressBindsWhatTheHostNameResolvesTo) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(TcpBlockSocket::LocalName().c_str(), nullptr, &hints, &found) != 0) {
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
  listener_->StartListening("", 0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].text.starts_with(std::string("Accepts request at: ") + expected + ":"))
      << events_[0].text;
}

TEST_F(ListenerTest, BindFailureRaisesTheSocketsTextAndReportsNothing) {
  TcpBlockSocket holder;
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
      listener_->StartListening(c.address, c.port);
      ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_TRUE(events_.empty());
  }
  // A later call that succeeds serves again.
  const int port = Listen();
  ASSERT_GT(port, 0);
  Join(port);
}

TEST_F(ListenerTest, ArrivalAndDepartureAreReportedInOrderWithTheirCounts) {
  const int port = Listen();
  Peer client = Join(port);
  EXPECT_EQ(listener_->ClientCount(), 1);
  client.Close();
  ASSERT_TRUE(Pump([&] { return events_.size() == 5; }));
  const std::string accepts = events_[0].text;
  EXPECT_EQ(events_, (std::vector<Event>{{ikMessage, accepts},
                                         {ikMessage, "New client: 127.0.0.1"},
                                         {kCountEvent, "count 1"},
                                         {ikMessage, "Client 127.0.0.1 disconnected"},
                                         {kCountEvent, "count 0"}}));
  EXPECT_EQ(listener_->ClientCount(), 0);
}

TEST_F(ListenerTest, DepartureClosesTheConnectionSoon) {
  const int port = Listen();
  Peer client = Join(port);
  // Ending only its sending direction makes the client leave while it can still see
  // the connection close.
  client.ShutdownSending();
  ASSERT_TRUE(Pump([&] { return CountOf("Client 127.0.0.1 disconnected") == 1; }));
  EXPECT_TRUE(Pump([&] { return client.WaitClosed(10ms); }, 3s));
}

TEST_F(ListenerTest, TwoClientsFromOneAddressAreTwoEntries) {
  const int port = Listen();
  Peer a = Join(port);
  Peer b = Join(port);
  EXPECT_EQ(listener_->ClientCount(), 2);
  EXPECT_EQ(CountOf("New client: 127.0.0.1"), 2u);
  listener_->SendToAll("both");
  EXPECT_EQ(a.Read(4), "both");
  EXPECT_EQ(b.Read(4), "both");
  a.Close();
  ASSERT_TRUE(
      Pump([&] { return CountOf("Client 127.0.0.1 disconnected") == 1 && listener_->ClientCount() == 1; }));
  listener_->SendToAll("one");
  EXPECT_EQ(b.Read(3), "one");
}

TEST_F(ListenerTest, DataReachesTheListedClientsOnlyAndIsNeverReplayed) {
  const int port = Listen();
  listener_->SendToAll("lost: nobody listed");
  Peer a = Join(port);
  Peer b = Join(port);
  const std::string first = test::Pattern(300000, 3);
  listener_->SendToAll(first);
  EXPECT_TRUE(a.Read(first.size()) == first);
  EXPECT_TRUE(b.Read(first.size()) == first);
  Peer c = Join(port);
  listener_->SendToAll("second");
  EXPECT_EQ(a.Read(6), "second");
  EXPECT_EQ(b.Read(6), "second");
  EXPECT_EQ(c.Read(6), "second");
  EXPECT_EQ(c.Read(1, 300ms), "");
}

TEST_F(ListenerTest, ListeningAgainKeepsTheConnectedClients) {
  const int oldPort = Listen();
  Peer a = Join(oldPort);
  int newPort = Listen();
  ASSERT_GT(newPort, 0);
  ASSERT_NE(newPort, oldPort);
  EXPECT_FALSE(Peer::Connect(oldPort).Valid());
  Peer b = Join(newPort);
  EXPECT_EQ(listener_->ClientCount(), 2);
  listener_->SendToAll("still here");
  EXPECT_EQ(a.Read(10), "still here");
  EXPECT_EQ(b.Read(10), "still here");
}

TEST_F(ListenerTest, ClientsArrivingAndVanishingByTheHundredLeaveNothingBehind) {
  const int port = Listen();
  const int handlesBefore = test::CountEntries("/proc/self/fd");
  constexpr int kClients = 200;
  std::atomic<bool> done{false};
  std::atomic<int> connected{0};
  std::thread crowd([&] {
    for (int i = 0; i < kClients; ++i) {
      Peer p = Peer::Connect(port);
      if (p.Valid()) ++connected;
      if (i % 3 == 0) p.Reset();
      if (i % 3 == 1) p.ShutdownSending();
      if (i % 5 == 0) p.Send("noise");
    }
    done = true;
  });
  const bool settled = Pump(
      [&] {
        const std::size_t expected = static_cast<std::size_t>(connected);
        // The report before, and per client two reports and two count events.
        return done && CountOf("New client: 127.0.0.1") == expected &&
               CountOf("Client 127.0.0.1 disconnected") == expected && events_.size() == 1 + 4 * expected;
      },
      30s);
  crowd.join();
  EXPECT_GT(connected, kClients / 2);
  ASSERT_TRUE(settled) << connected << " connected, " << CountOf("New client: 127.0.0.1") << " arrivals, "
                       << CountOf("Client 127.0.0.1 disconnected") << " departures";
  EXPECT_EQ(listener_->ClientCount(), 0);
  EXPECT_EQ(events_.back(), (Event{kCountEvent, "count 0"}));
  // Every departure is reported after its arrival.
  int present = 0;
  for (const Event& e : events_) {
    if (e.text == "New client: 127.0.0.1") ++present;
    if (e.text == "Client 127.0.0.1 disconnected") {
      ASSERT_GE(--present, 0);
    }
  }
  // Departed senders are joined and their connections closed.
  const int threadsBefore = threadsAtStart_ + 1;  // and the listener's own
  EXPECT_TRUE(test::WaitUntil([&] { return test::CountEntries("/proc/self/task") == threadsBefore; }, 5s))
      << test::CountEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(test::WaitUntil([&] { return test::CountEntries("/proc/self/fd") == handlesBefore; }, 5s))
      << test::CountEntries("/proc/self/fd") << " handles, " << handlesBefore << " before";
}

TEST_F(ListenerTest, DestructionWithConnectedClientsRaisesNoEvents) {
  const int port = Listen();
  Peer a = Join(port);
  Peer b = Join(port);
  Peer c = Join(port);
  // The owner stops the accept loop first; then a client leaves and its report
  // waits for the main thread as destruction begins: it must be dropped.
  listener_->Terminate();
  main_.WaitFor(*listener_);
  const std::size_t before = events_.size();
  a.Close();
  ASSERT_TRUE(test::WaitUntil([&] { return listener_->ClientCount() == 2; }));
  const auto began = std::chrono::steady_clock::now();
  listener_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(events_.size(), before);
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ListenerTest, DestructionWhileClientsComeAndGoRaisesNoEvents) {
  const int port = Listen();
  Peer a = Join(port);
  Peer b = Join(port);
  // Arrivals and a departure in flight, and the accept loop still running when
  // destruction begins.
  std::vector<Peer> late;
  for (int i = 0; i < 5; ++i) late.push_back(Peer::Connect(port));
  a.Close();
  const std::size_t before = events_.size();
  listener_.reset();
  EXPECT_EQ(events_.size(), before);
  EXPECT_TRUE(b.WaitClosed());
}

TEST_F(ListenerTest, ClientThatNeverReadsDoesNotBlockShutdownOrTheOthers) {
  const int port = Listen();
  Peer stuck = Peer::Connect(port, 4096);
  ASSERT_TRUE(Pump([&] { return listener_->ClientCount() == 1 && events_.back().kind == kCountEvent; }));
  Peer reader = Join(port);
  listener_->SendToAll(std::string(32 << 20, 's'));
  // The stuck client's buffer fills while its sender blocks; the reader still gets everything.
  ASSERT_TRUE(test::WaitUntil([&] { return stuck.Waiting() > 0; }));
  listener_->SendToAll("marker");
  std::string got = reader.Read((32 << 20) + 6, 20s);
  ASSERT_EQ(got.size(), (32u << 20) + 6);
  EXPECT_EQ(got.substr(got.size() - 6), "marker");
  const auto began = std::chrono::steady_clock::now();
  Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(stuck.WaitClosed());
}

}  // namespace
}  // namespace tarvex
