// Send targets: the hub dials a program that listens and sends it the stream, in one
// process with the real parts (the hub, the raw log writer on real files, the cursor
// keeper), the targets played by listening sockets on 127.0.0.1 that come and go.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CatchUpHub.h"
#include "Fd.h"
#include "TestSupport.h"
#include "clients/ClientHub.h"
#include "clients/SendTargetList.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "rawlog/CursorFile.h"
#include "rawlog/CursorKeeper.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogWriter.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;
using test::Records;

// An item's name is its canonical spelling: blanks around it go, letters become lower case and an
// IPv6 address takes its shortest form. Two items with one name count once.
TEST(SendTargetListTest, ReadsEachSpellingIntoOneName) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // Empty items are skipped, so "host:4000,HOST:4000,," holds four items and yields one target.
  // 65535 is the highest port there is and must pass.
  const Case cases[] = {
      {"", {}},
      {"127.0.0.1:4001", {"127.0.0.1:4001"}},
      {" collector.Example.COM:9100 , 10.0.0.2:1", {"collector.example.com:9100", "10.0.0.2:1"}},
      {"[2001:DB8:0::1]:65535", {"[2001:db8::1]:65535"}},
      {"[::1]:4000,[0:0:0:0:0:0:0:1]:4000", {"[::1]:4000"}},
      {"host:4000,HOST:4000,,", {"host:4000"}},
  };
  for (const Case& c : cases) {
    const SendTargetList list = SendTargetList::Parse(c.text);
    std::vector<std::string> names;
    for (const SendTarget& target : list.Targets()) {
      names.push_back(target.name);
      // The names that parsing produces must themselves pass the name check, or the two would
      // disagree on what a target is called.
      EXPECT_TRUE(SendTargetList::IsTargetName(target.name)) << target.name;
    }
    EXPECT_EQ(names, c.names) << c.text;
  }
  // The name keeps the brackets that part an IPv6 address from its port; the host drops them.
  const SendTarget v6 = SendTargetList::Parse("[2001:db8::1]:80").Targets().at(0);
  EXPECT_EQ(v6.host, "2001:db8::1") << "resolved without its brackets";
  EXPECT_EQ(v6.port, 80);
}

TEST(SendTargetListTest, TlsTargetsAreKnownByTheSameNameAndDialledWithTls) {
  const SendTargetList list = SendTargetList::Parse(
      "tls://HQ.example.com:4443, collector:9000, TLS://[2001:db8::1]:4443, tls://hq.example.com:4443");
  ASSERT_EQ(list.Targets().size(), 3u);
  EXPECT_EQ(list.Targets()[0], (SendTarget{"hq.example.com:4443", "hq.example.com", 4443, true}));
  EXPECT_EQ(list.Targets()[1], (SendTarget{"collector:9000", "collector", 9000, false}));
  EXPECT_EQ(list.Targets()[2], (SendTarget{"[2001:db8::1]:4443", "2001:db8::1", 4443, true}));
  // In turn: nothing after the prefix, no port, the prefix twice, and one slash too few.
  for (const char* text : {"tls://", "tls://host", "tls://tls://host:1", "tls:/host:1"})
    EXPECT_THROW(SendTargetList::Parse(text), std::invalid_argument) << text;
}

TEST(SendTargetListTest, RefusesWhatIsNoHostAndPort) {
  // Ports run from 1 to 65535 without leading zeros, and an IPv6 address needs its brackets, since
  // "2001:db8::1:80" does not show where the port begins. The last entry gives its length, 7,
  // because a plain literal would end at the zero byte and test only "h".
  const std::string refused[] = {"host",         "host:",    "host:0",         "host:65536",
                                 "host:04000",   ":4000",    "2001:db8::1:80", "[2001:db8::1]",
                                 "[nothing]:80", "a b:80",   "-host:80",       "ssh://host:80",
                                 "host:80x",     "ho_st:80", "[::1]80",        std::string("h\0st:80", 7)};
  // Each bad item follows a good one: a single bad item must refuse the whole list, not just be
  // left out.
  for (const std::string& text : refused)
    EXPECT_THROW(SendTargetList::Parse("good:1," + text), std::invalid_argument) << text;
}

// A program that listens for the relay's connection, reads it (or not), and goes away.
class Target {
 public:
  // Listens on port, or on one the system picks.
  explicit Target(int port = 0, int receiveBuffer = 0) : receiveBuffer_(receiveBuffer) { Listen(port); }
  // Still valid after GoAway, so a test can listen on the same port again and thus have the same
  // name.
  int Port() const { return port_; }
  std::string Name() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs on across the connections this object accepts; nothing clears it.
  const std::string& Got() const { return got_; }

  void Listen(int port) {
    listener_ = test::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Without this, binding the port again soon after GoAway could fail, because the closed
    // connection may linger on that port.
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The accepted socket inherits it: a small one holds the relay up soon.
    if (receiveBuffer_ > 0)
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0)
      throw std::runtime_error("the target cannot listen on port " + std::to_string(port));
    // With port 0 the system chose the port, so the real one is read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Takes the relay's connection, waiting for it up to timeout.
  bool Accept(std::chrono::milliseconds timeout = 15s) {
    // A listening socket polls readable once a connection is waiting, so the accept below does not
    // hang when nobody dials.
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    // Replaces the connection held before but leaves got_ alone, so a target dialled again goes on
    // counting where it was.
    connection_ = test::Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return connection_.get() >= 0;
  }
  // Reads until count bytes came in all (since it was made), or the deadline.
  bool ReadUpTo(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    // Unlike Peer::Read, this may take in more than count, as each recv asks for a full buffer.
    // Surplus bytes therefore show up in Got.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (got_.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{connection_.get(), POLLIN, 0};
      // Short waits keep the overrun past the deadline to about 20 ms.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
      // The stream ended or failed short of count; what came before stays in got_.
      if (n <= 0) return false;
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    return got_.size() >= count;
  }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a closed connection return false here instead of killing the test with
    // SIGPIPE.
    return ::send(connection_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether the relay closed the connection within timeout (reading what still comes).
  bool WaitClosed(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{connection_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      // Kept, not discarded: these bytes are part of the stream the test compares later.
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }
  // Goes away altogether, having read what it read: the connection ends in order and
  // nobody listens until Listen again.
  void GoAway() {
    // A socket closed with unread bytes sends a reset on Linux, so a test that wants an orderly
    // end reads everything first.
    connection_ = test::Fd();
    listener_ = test::Fd();
  }
  // Closes the connection only; the listener stays.
  void Hangup() { connection_ = test::Fd(); }

 private:
  // Remembered so that a later Listen sets the same size; 0 leaves the system's default.
  int receiveBuffer_ = 0;
  int port_ = 0;
  test::Fd listener_;
  test::Fd connection_;
  std::string got_;
};

// The tests compare what a target got with stream_, which grows with each FeedRecords, so the
// expected size is taken anew after feeding.
class SendToTest : public test::CatchUpHubTest {
 protected:
  void SetUp() override {
    CatchUpHubTest::SetUp();
    StartHub();
  }
  // Reads while the main thread runs its calls (the hub's reports wait for it).
  bool ReadUpTo(Target& target, std::size_t count, std::chrono::milliseconds timeout = 20s) {
    // Reading and the hub's queued calls take turns on this one thread, in slices of 20 ms.
    // Calling the target's own ReadUpTo for the whole wait would hold those calls up.
    return PumpUntil(
        main_, [&] { return target.ReadUpTo(count, 20ms); }, timeout);
  }
};

TEST_F(SendToTest, ATargetGetsTheStreamAndAfterItsOutageExactlyWhatItMissed) {
  Target target;
  const std::string name = target.Name();
  hub_->SetSendTargets(SendTargetList::Parse(name), true);
  ASSERT_TRUE(target.Accept()) << "the hub never dialled the target";
  ASSERT_TRUE(SaidLineStarting("Client " + name + " starts live")) << "a target is a listed client";
  EXPECT_EQ(CountLines("New client: " + name), 1u);
  EXPECT_EQ(hub_->ClientCount(), 1) << "a connected target counts as a client";
  FeedRecords(100);
  ASSERT_TRUE(ReadUpTo(target, stream_.size()));
  // What the target holds at its departure; the next connection must continue right after it.
  const std::string before = target.Got();

  target.GoAway();
  ASSERT_TRUE(SaidLineStarting("Client " + name + " disconnected"));
  FeedRecords(3000);
  // Waiting for a refused attempt before listening again makes sure the outage was really met by a
  // dial.
  ASSERT_TRUE(SaidLineStarting("Cannot connect to client " + name + ": Connection refused"))
      << Said() << "the outage is told with the system's reason";
  EXPECT_EQ(hub_->ClientCount(), 0);

  // The same port gives the same name, by which the hub knows where this target left off.
  Target back(target.Port());
  ASSERT_TRUE(back.Accept()) << "the hub dials again after a failed attempt";
  ASSERT_TRUE(SaidLineStarting("Client " + name + " catching up"));
  FeedRecords(200);  // live while it catches up
  // The new object starts with nothing, so it is due only the rest: had 1,000 of 31,000 bytes
  // arrived before, 30,000 are to come.
  ASSERT_TRUE(ReadUpTo(back, stream_.size() - before.size()));
  ASSERT_TRUE(SaidLineStarting("Client " + name + " caught up"));
  FeedRecords(20);
  ASSERT_TRUE(ReadUpTo(back, stream_.size() - before.size()));
  // This count is out of reach when all is well, so the call waits out its 200 ms and collects any
  // surplus.
  back.ReadUpTo(stream_.size(), 200ms);  // a byte twice would show as more
  EXPECT_TRUE(before + back.Got() == stream_) << "no gap and no byte twice";
  EXPECT_EQ(CountLines("Cannot connect to client"), 1u) << "told once per outage";
}

TEST_F(SendToTest, ATargetThatStopsReadingIsDroppedDialledAgainAndCaughtUp) {
  // Above what a catch-up queues at its join with the live stream (two raw log pieces).
  hub_->SetMaxBacklogBytes(std::size_t{2} << 20);
  // The small receive buffer fills early, so the hub's backlog starts to grow soon.
  Target target(0, 4096);
  const std::string name = target.Name();
  hub_->SetSendTargets(SendTargetList::Parse(name), true);
  ASSERT_TRUE(target.Accept());
  ASSERT_TRUE(SaidLineStarting("Client " + name + " starts live"));
  // Far more than the backlog limit and the sockets hold, while it reads nothing.
  for (int i = 0; i < 200 && CountLines("Client " + name + " dropped") == 0; ++i) {
    FeedRecords(2000);
    // The loop's condition looks for a reported line, and reports arrive only when the main thread
    // runs its calls.
    main_.RunQueuedCalls(0);
  }
  ASSERT_TRUE(SaidLineStarting("Client " + name + " dropped"));
  // It reads what it holds, then the hub's next connection takes up from there.
  ASSERT_TRUE(target.WaitClosed());
  // Copied only for the failure message; the target itself goes on collecting in the same buffer.
  const std::string first = target.Got();
  ASSERT_TRUE(target.Accept()) << "a dropped target is dialled again";
  ASSERT_TRUE(SaidLineStarting("Client " + name + " catching up"));
  FeedRecords(10);
  // The full stream size, not the rest: this one target object spans both connections.
  ASSERT_TRUE(ReadUpTo(target, stream_.size(), 60s))
      << Said() << target.Got().size() << " of " << stream_.size();
  // One more than the stream holds, because asking for exactly its size would return at once and
  // miss a repeated byte.
  target.ReadUpTo(stream_.size() + 1, 200ms);
  EXPECT_TRUE(target.Got() == stream_)
      << "no gap and no byte twice across the drop: " << first.size() << " bytes before it, "
      << target.Got().size() << " of " << stream_.size() << " in all";
}

TEST_F(SendToTest, ATargetThatAnswersWithGarbageStillGetsEveryByte) {
  Target target;
  hub_->SetSendTargets(SendTargetList::Parse(target.Name()), true);
  ASSERT_TRUE(target.Accept());
  ASSERT_TRUE(SaidLineStarting("Client " + target.Name() + " starts live"));
  std::string garbage(100000, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once: 0, 131, 6, 137 and so on.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131) & 0xff);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(target.Send(garbage));
    FeedRecords(500);
  }
  ASSERT_TRUE(ReadUpTo(target, stream_.size()));
  EXPECT_TRUE(target.Got() == stream_);
  // Bytes from a target must not be taken for its departure.
  EXPECT_EQ(hub_->ClientCount(), 1);
}

TEST_F(SendToTest, ATargetThatIsTheRelaysOwnClientPortIsRefused) {
  const std::string own = "127.0.0.1:" + std::to_string(hub_->BoundPort());
  Target other;
  // The relay's own port comes first, so refusing it must not keep the next target from being
  // dialled.
  hub_->SetSendTargets(SendTargetList::Parse(own + "," + other.Name()), true);
  ASSERT_TRUE(SaidLineStarting("Client " + own + " refused: it is this relay's own client port"));
  ASSERT_TRUE(other.Accept());
  ASSERT_TRUE(SaidLineStarting("Client " + other.Name() + " starts live"));
  FeedRecords(100);
  ASSERT_TRUE(ReadUpTo(other, stream_.size()));
  EXPECT_EQ(CountLines("New client: " + own), 0u) << "the relay never feeds itself";
}

TEST_F(SendToTest, ARemovedTargetIsClosedAtOnceAndAnAddedOneDialled) {
  Target first;
  Target second;
  hub_->SetSendTargets(SendTargetList::Parse(first.Name()), true);
  ASSERT_TRUE(first.Accept());
  ASSERT_TRUE(SaidLineStarting("New client: " + first.Name()));
  // The new list replaces the old one, so leaving the first target out is what removes it.
  hub_->SetSendTargets(SendTargetList::Parse(second.Name()), true);
  ASSERT_TRUE(second.Accept()) << "an added target is dialled at once";
  // This wait does not run the main thread's calls, so the close must happen without them.
  EXPECT_TRUE(first.WaitClosed()) << "a removed target's connection is closed";
  ASSERT_TRUE(SaidLineStarting("Client " + first.Name() + " disconnected"));
  ASSERT_TRUE(SaidLineStarting("Client " + second.Name() + " starts live"));
  FeedRecords(10);
  ASSERT_TRUE(ReadUpTo(second, stream_.size()));
  // One client left and one arrived; the count is waited for until it settles at 1.
  EXPECT_TRUE(PumpUntil(main_, [&] { return hub_->ToldClientCount() == 1; }));
}

TEST_F(SendToTest, ATargetsCursorIsKeptUnderItsName) {
  Target target;
  hub_->SetSendTargets(SendTargetList::Parse(target.Name()), true);
  ASSERT_TRUE(target.Accept());
  ASSERT_TRUE(SaidLineStarting("Client " + target.Name() + " starts live"));
  FeedRecords(100);
  // With everything read before it leaves, the target's cursor must equal the size of the whole
  // stream.
  ASSERT_TRUE(ReadUpTo(target, stream_.size()));
  target.GoAway();
  ASSERT_TRUE(SaidLineStarting("Client " + target.Name() + " disconnected"));
  const std::string path = CursorPath();
  // A file that cannot be read yet, or lacks the name, counts as not yet written. The name is
  // looked up before at(), which would throw if it were absent.
  ASSERT_TRUE(test::WaitUntil([&] {
    const CursorFileReading reading = ReadCursorFile(path);
    return reading.contents && reading.contents->cursors.count(target.Name()) &&
           reading.contents->cursors.at(target.Name()).offset == stream_.size();
  })) << "the file keeps the target's cursor, exact at its departure, and reads it back";
}

}  // namespace
}  // namespace tarvex
