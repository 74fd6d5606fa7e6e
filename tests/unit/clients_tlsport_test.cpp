// The client hub's TLS port: real TLS clients on loopback with certificates made at run
// time, a MainThread on the test's own thread that runs the hub's reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestCertificates.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "TlsTestClient.h"
#include "clients/ClientEvent.h"
#include "clients/ClientHub.h"
#include "clients/SendTargetList.h"
#include "clients/TlsHandshakes.h"
#include "display/Report.h"
#include "platform/MainThread.h"
#include "platform/UniqueFd.h"
#include "stream/Chunk.h"
#include "tls/TlsCredentials.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::TestCertificates;
using test::TestClient;
using test::TlsTestClient;

// The certificates are built on the first call and then shared by every test in the process, so
// all the tests work with the same authority. Callers pick a pair by name, such as "server",
// "client" or "stranger".
const TestCertificates& Certificates() {
  static const TestCertificates certificates;
  return certificates;
}

// An empty name gives a client that has no certificate to show but still knows the authority to
// check the hub against. Any other name loads that certificate with its key as well.
std::shared_ptr<const TlsCredentials> ClientCredentials(const std::string& name) {
  const TestCertificates& c = Certificates();
  if (name.empty()) return TlsCredentials::Load({"", "", c.Certificate("ca")});
  return TlsCredentials::Load({c.Certificate(name), c.Key(name), c.Certificate("ca")});
}

// The hub's reports become entries of reports_ only while main_ runs its queued calls, so a test
// that waits for a report must use Pump. Waits on what a client has received use test::WaitUntil,
// which is not given main_.
class TlsPortTest : public ::testing::Test {
 protected:
  // The handlers are in place before Start, so no early report can be missed. Reports and client
  // events go into one list in the order they are run, both as text, so tests can compare whole
  // lines.
  void SetUp() override {
    hub_ = std::make_unique<ClientHub>(main_);
    hub_->onReport = [this](ReportKind, const std::string& text) { reports_.push_back(text); };
    hub_->onClientEvent = [this](const ClientEvent& event) { reports_.push_back(ClientEventText(event)); };
    // Nothing is recorded here, as the tests read ClientCount() directly.
    hub_->onClientCountChanged = [] {};
    hub_->Start();
    hub_->StartListening("127.0.0.1", 0);
  }

  // The TLS port on a port of the system's choosing, asking clients for a certificate of
  // the test authority when requireClientCertificate.
  int ListenTls(bool requireClientCertificate) {
    const TestCertificates& c = Certificates();
    hub_->StartListeningTls("127.0.0.1", 0,
                            TlsCredentials::Load({c.Certificate("server"), c.Key("server"),
                                                  requireClientCertificate ? c.Certificate("ca") : ""}));
    EXPECT_NE(hub_->TlsBoundPort(), 0);
    // Nothing is pumped between the call and this check, so the hub must have reported the address
    // by the time StartListeningTls returns.
    EXPECT_EQ(reports_.back(), "Accepts TLS requests at: 127.0.0.1:" + std::to_string(hub_->TlsBoundPort()));
    return hub_->TlsBoundPort();
  }

  // The condition runs on the test's thread, between the hub's reports, so it may read reports_
  // without a lock.
  bool Pump(const std::function<bool()>& until, std::chrono::milliseconds timeout = 20s) {
    return test::PumpUntil(main_, until, timeout);
  }
  // Compares whole lines. A test that knows only the start of a line has to search reports_
  // itself, as TlsPortRefusal does.
  bool Reported(const std::string& text) const {
    return std::find(reports_.begin(), reports_.end(), text) != reports_.end();
  }
  std::size_t CountOf(const std::string& text) const {
    return static_cast<std::size_t>(std::count(reports_.begin(), reports_.end(), text));
  }
  std::string AllReports() const {
    std::string all;
    for (const std::string& r : reports_) all += r + "\n";
    return all;
  }
  // Runs every call queued for the main thread so far.
  void RunQueuedCalls() {
    while (main_.RunQueuedCalls()) {
    }
  }
  // Blocks the test's thread until the hub answers, without running main_'s calls, so the answer
  // must not depend on that queue or this would hang. The wait also keeps the promise, captured by
  // reference, alive until it is set.
  std::vector<ClientSnapshot> Snapshot() {
    std::promise<std::vector<ClientSnapshot>> answer;
    hub_->RequestSnapshot([&answer](std::vector<ClientSnapshot> s) { answer.set_value(std::move(s)); });
    return answer.get_future().get();
  }

  // Members are destroyed in reverse order: hub_ goes first, while the MainThread it was given and
  // the list its handlers write to still exist.
  MainThread main_;
  std::vector<std::string> reports_;  // main thread only
  std::unique_ptr<ClientHub> hub_;
};

// Reads a plain client's connection until size bytes came or the deadline passed.
std::string ReadPlain(const TestClient& peer, std::size_t size, std::chrono::seconds deadline) {
  std::string data;
  char buffer[65536];
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (data.size() < size && std::chrono::steady_clock::now() < until) {
    pollfd p{peer.fd(), POLLIN, 0};
    // The short wait lets the loop look at the deadline again at least about every 50 ms on a
    // silent connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
    // An end or an error stops the reading early. The caller gets what came so far, and its
    // comparison with the published text then fails.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Chunks as a PBX link hands them over: runs of single records, then large reads.
std::vector<std::string> StreamChunks(std::size_t total) {
  std::vector<std::string> chunks;
  std::size_t size = 0;
  for (int i = 0; size < total; ++i) {
    std::string chunk;
    // Chunks 0 to 49 hold one record each, 50 to 99 hold 900, 100 to 149 one again, and so on.
    // Chunk 0 is 12 bytes, "record 0.0" with its line end, while chunk 50 is 13390. Each record
    // carries its own pair of numbers, so a lost, repeated or swapped one shows in a comparison.
    const int records = (i / 50) % 2 == 0 ? 1 : 900;
    for (int r = 0; r < records; ++r)
      chunk += "record " + std::to_string(i) + "." + std::to_string(r) + "\r\n";
    size += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  // The last chunk is kept whole, so the sum may exceed total. Callers must count the bytes they
  // publish themselves.
  return chunks;
}

TEST_F(TlsPortTest, ClientOfTheAuthorityGetsTheStreamAsAPlainClientDoesAndIsShownByItsName) {
  const int port = ListenTls(true);
  TlsTestClient tls(port, ClientCredentials("client"));
  // The count tells that the hub took the client in, Connected() that the client's side is ready
  // too. Waiting for both before the plain client connects also settles the order of the snapshot
  // below.
  ASSERT_TRUE(Pump([&] { return hub_->ClientCount() == 1 && tls.Connected(); }))
      << "awaited the TLS client's arrival\n"
      << AllReports() << tls.FailureText();
  TestClient plain = TestClient::Connect(hub_->BoundPort());
  // Both arrivals are told, the TLS client's and the plain one's.
  ASSERT_TRUE(Pump([&] { return CountOf("New client: 127.0.0.1") == 2; }))
      << "awaited the plain client's arrival\n"
      << AllReports();

  const std::vector<ClientSnapshot> clients = Snapshot();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].tlsProtocol, "TLS1.3");
  // This name comes from the client's certificate. The plain client, which shows none, has an
  // empty one.
  EXPECT_EQ(clients[0].peerName, "branch-01.example.net");
  EXPECT_EQ(clients[1].tlsProtocol, "");
  EXPECT_EQ(clients[1].peerName, "");

  std::string published;
  for (std::string& chunk : StreamChunks(std::size_t{3} << 20)) {
    // The text is copied before the chunk is moved into the hub, as nothing may be read from it
    // afterwards.
    published += chunk;
    hub_->Publish(Chunk::Of(std::move(chunk)));
  }
  // The plain client is read here, on the test's thread, while the TLS client gathers its data
  // without help from the test.
  const std::string plainGot = ReadPlain(plain, published.size(), 30s);
  // Ended() is part of the condition so that a broken connection fails the comparison below at
  // once, rather than after 30 s.
  ASSERT_TRUE(test::WaitUntil([&] { return tls.Size() >= published.size() || tls.Ended(); }, 30s))
      << "awaited the stream at the TLS client: " << tls.Size() << " bytes of " << published.size();
  // Comparing inside EXPECT_TRUE makes a failure print two sizes instead of megabytes of records.
  EXPECT_TRUE(plainGot == published) << plainGot.size() << " plain bytes of " << published.size();
  EXPECT_TRUE(tls.Data() == published) << tls.Size() << " TLS bytes of " << published.size();
}

struct RefusalCase {
  const char* what;
  const char* certificate;  // the client's ("" for none)
  const char* refusal;      // the start of the line that tells it
};

// GoogleTest finds this by its name and signature and uses it to show a case by its description
// instead of its raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.what;
}

class TlsPortRefusal : public TlsPortTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsPortRefusal, IsToldWithItsReasonAndNeverCounted) {
  const RefusalCase& c = GetParam();
  ListenTls(true);
  TlsTestClient tls(hub_->TlsBoundPort(), ClientCredentials(c.certificate));
  const auto refused = [&] {
    // Only the start is compared, so further words after the expected reason do no harm.
    return std::any_of(reports_.begin(), reports_.end(),
                       [&](const std::string& r) { return r.starts_with(c.refusal); });
  };
  ASSERT_TRUE(Pump(refused)) << "awaited the refusal\n" << AllReports();
  EXPECT_TRUE(test::WaitUntil([&] { return tls.Ended(); }, 10s)) << "awaited the client's end";
  // Checked after the client's end, when a handshake can no longer succeed late.
  EXPECT_FALSE(tls.Connected());
  EXPECT_EQ(CountOf("New client: 127.0.0.1"), 0u) << AllReports();
  EXPECT_EQ(hub_->ClientCount(), 0);
  // Exactly one: the refused connection must be counted, and not twice.
  EXPECT_EQ(hub_->RefusedTotal(), 1u);
}

// The cases are named Case0 and Case1, because test names may not hold the spaces and apostrophes
// of the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsPortRefusal,
    ::testing::Values(RefusalCase{"no certificate", "", "Client 127.0.0.1 refused: it showed no certificate"},
                      RefusalCase{
                          "another authority's", "stranger",
                          "Client 127.0.0.1 refused: its certificate was refused: The certificate is NOT "
                          "trusted. The certificate issuer is unknown"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(TlsPortTest, PlainClientOnTheTlsPortAndTlsClientOnThePlainPortAreRefusedNamingWhy) {
  // No certificate is asked for, so the lack of one cannot be the reason for either refusal.
  ListenTls(false);
  TestClient talking = TestClient::Connect(hub_->TlsBoundPort());
  // The plain client has to speak first. One that stays silent would only be refused at the
  // handshake deadline, with another reason.
  ASSERT_TRUE(talking.Send("hello\r\n"));
  ASSERT_TRUE(Pump([&] { return Reported("Client 127.0.0.1 refused: it does not speak TLS"); }))
      << "awaited the plain client's refusal on the TLS port\n"
      << AllReports();

  TlsTestClient onPlain(hub_->BoundPort(), ClientCredentials(""));
  ASSERT_TRUE(Pump([&] {
    return Reported("Client 127.0.0.1 refused: it speaks TLS, and this port is plain");
  })) << "awaited the TLS client's refusal on the plain port\n"
      << AllReports();
  EXPECT_TRUE(test::WaitUntil([&] { return onPlain.Ended(); }, 10s)) << "awaited the TLS client's end";
  EXPECT_FALSE(onPlain.Connected());
  // A connection on the plain port may be counted before its first bytes give it away, so the test
  // waits for the count to fall back instead of checking it once.
  EXPECT_TRUE(Pump([&] { return hub_->ClientCount() == 0; })) << "awaited the count back at 0";
}

// Sends a TLS client's greeting one byte a second, as a client that holds a handshake open.
class TricklingClient {
 public:
  // The thread uses peer_ and stop_ from its start. Both are declared before thread_ and are
  // therefore ready when it begins.
  explicit TricklingClient(int port) : peer_(TestClient::Connect(port)), thread_([this] { Run(); }) {}
  ~TricklingClient() {
    // The flag must be set before the join. Run looks at it after each nap of 100 ms, so the join
    // does not wait for the remaining bytes.
    stop_ = true;
    thread_.join();
  }
  TricklingClient(const TricklingClient&) = delete;
  TricklingClient& operator=(const TricklingClient&) = delete;

 private:
  void Run() {
    // The first bytes of a ClientHello: a handshake record of TLS 1.0's version.
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x00, 0x80, 0x01, 0x00, 0x00, 0x7c, 0x03, 0x03};
    for (const unsigned char byte : hello) {
      // Ten naps of 100 ms make the second between two bytes. The 11 bytes thus take about 11 s,
      // well past the 5 s that the hub's refusal names.
      for (int tenth = 0; tenth < 10 && !stop_; ++tenth) std::this_thread::sleep_for(100ms);
      // Once the hub has closed the connection a send fails and the thread ends. MSG_NOSIGNAL
      // keeps that failure from raising SIGPIPE, which would end the whole test process.
      if (stop_ || ::send(peer_.fd(), &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  TestClient peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TlsPortTest, SlowAndSilentHandshakesEndAtTheirDeadlineWhileAQuickClientGetsTheStream) {
  ListenTls(false);
  TricklingClient trickling(hub_->TlsBoundPort());
  TestClient silent = TestClient::Connect(hub_->TlsBoundPort());
  const auto began = std::chrono::steady_clock::now();
  TlsTestClient quick(hub_->TlsBoundPort(), ClientCredentials(""));
  // The quick client arrives while both others still hold their handshakes open, so handshakes
  // must not wait for one another.
  ASSERT_TRUE(Pump([&] { return hub_->ClientCount() == 1 && quick.Connected(); }))
      << "awaited the quick client beside the slow ones\n"
      << AllReports() << quick.FailureText();
  hub_->Publish(Chunk::Of("record 1\r\n"));
  // "record 1" and its line end are 10 bytes.
  ASSERT_TRUE(test::WaitUntil([&] { return quick.Size() == 10; }, 10s)) << "awaited the record";

  const std::string late = "Client 127.0.0.1 refused: no TLS handshake within 5 s";
  // Two such lines are needed, one for the silent client and one for the trickling one, so bytes
  // that keep coming must not extend the deadline.
  ASSERT_TRUE(Pump([&] { return CountOf(late) == 2; }, 30s)) << "awaited both deadlines\n" << AllReports();
  EXPECT_GE(std::chrono::steady_clock::now() - began, TlsHandshakes::kHandshakeDeadline);
  EXPECT_EQ(hub_->ClientCount(), 1);
}

// Raises this process's descriptor limit to at least wanted where the hard limit allows.
void AllowDescriptors(rlim_t wanted) {
  rlimit limit{};
  // A limit that is already high enough is left alone, and so is one that cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  // Only the soft limit moves, and never above the hard one. With 4096 wanted, a hard limit of
  // 2048 gives 2048.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(TlsPortTest, AThousandHandshakesAtOnceNeitherHoldTheStreamNorRunMoreThanTheBoundAtOnce) {
  // Both ends of each connection live in this process, so a flood of 1000 can need some 2000
  // descriptors besides those already open.
  AllowDescriptors(4096);
  ListenTls(false);
  // The reader is let in before the flood, so it does not compete with it for a handshake.
  TlsTestClient reader(hub_->TlsBoundPort(), ClientCredentials(""));
  ASSERT_TRUE(Pump([&] { return hub_->ClientCount() == 1 && reader.Connected(); })) << "awaited the reader";
  // A thousand connections that never say a word, each holding a handshake open.
  std::vector<TestClient> flood;
  const int floodSize = test::kSlowBuild ? 300 : 1000;
  for (int i = 0; i < floodSize; ++i) {
    flood.push_back(TestClient::Connect(hub_->TlsBoundPort()));
    // Checked for each connection, as the number of refusals awaited below is right only if every
    // connection was made.
    ASSERT_TRUE(flood.back().Valid()) << "connection " << i << " of the flood";
  }
  std::string published;
  for (int i = 0; i < 200; ++i) {
    std::string record = "record " + std::to_string(i) + "\r\n";
    published += record;
    hub_->Publish(Chunk::Of(std::move(record)));
  }
  // main_ is not run during this wait, so the stream has to reach the reader without the main
  // thread's help.
  ASSERT_TRUE(test::WaitUntil([&] { return reader.Size() >= published.size(); }, 10s))
      << "awaited the stream during the flood: " << reader.Size() << " of " << published.size();
  EXPECT_EQ(reader.Data(), published);
  // Every one of them is ended: the most in progress at once, the rest turned away.
  ASSERT_TRUE(Pump([&] { return hub_->RefusedTotal() == static_cast<std::uint64_t>(floodSize); }, 40s))
      << "awaited the end of every handshake of the flood: " << hub_->RefusedTotal();
  // The one client left is the reader. The flood neither pushed it out nor added to the count.
  EXPECT_EQ(hub_->ClientCount(), 1);
  // Only those in progress ran to their deadline; the others were turned away at once.
  EXPECT_LE(CountOf("Client 127.0.0.1 refused: no TLS handshake within 5 s"), TlsHandshakes::kMaxHandshakes);
}

// A collector that listens with TLS on 127.0.0.1 and keeps what its connections send,
// on a thread of its own: what a hosted service or a head office is to the hub.
class TlsCollector {
 public:
  // The port is bound and listening before the thread starts and before the constructor returns,
  // so Port() can be handed to the hub at once.
  TlsCollector(const std::string& certificate, bool requireClientCertificate) {
    const TestCertificates& c = Certificates();
    credentials_ = TlsCredentials::Load({c.Certificate(certificate), c.Key(certificate),
                                         requireClientCertificate ? c.Certificate("ca") : ""});
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed port asks the system to choose one. getsockname then writes the choice into this
    // same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.Get(), 4);
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsCollector() {
    stop_ = true;
    thread_.join();
  }
  TlsCollector(const TlsCollector&) = delete;
  TlsCollector& operator=(const TlsCollector&) = delete;

  int Port() const { return port_; }
  // Returns a copy made under the lock, because the collector's thread may append at the same
  // moment.
  std::string Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // Counts accepted connections before their handshake, so attempts that the hub breaks off over
  // the certificate are counted too.
  int Connections() const { return connections_.load(); }
  std::string PeerName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerName_;
  }

 private:
  // Serves one connection at a time, and a next one waits in the listen queue. The poll of 20 ms
  // is what lets the destructor's stop_ be noticed while nobody connects.
  void Run() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // The connection does not block, so the session answers kWantRead or kWantWrite instead of
      // waiting inside a call where stop_ would go unseen.
      UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.IsOpen()) continue;
      ++connections_;
      // Serve only borrows the descriptor. Its session is gone when it returns, before connection
      // closes the socket.
      Serve(connection.Get());
    }
  }
  void Serve(int fd) {
    auto session = TlsSession::Accepting(fd, credentials_);
    TlsSession::Status status = session->Handshake();
    while (!stop_ && (status == TlsSession::Status::kWantRead || status == TlsSession::Status::kWantWrite)) {
      // Waits for the direction the handshake asked for. Polling for input while it wants to write
      // could leave both sides waiting.
      pollfd p{fd, static_cast<short>(status == TlsSession::Status::kWantWrite ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 20);
      status = session->Handshake();
    }
    // A failed or stopped handshake leaves the name and the data as they were.
    if (status != TlsSession::Status::kDone) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peerName_ = session->PeerName();
    }
    char buffer[65536];
    while (!stop_) {
      const TlsSession::Result result = session->Receive(buffer, sizeof buffer);
      if (result.status == TlsSession::Status::kDone) {
        // The lock is held just for the append, not while waiting for input, so Data() is never
        // kept waiting on the network.
        std::lock_guard<std::mutex> lock(mutex_);
        data_.append(buffer, result.bytes);
      } else if (result.status == TlsSession::Status::kWantRead) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
      } else {
        return;
      }
    }
  }

  std::shared_ptr<const TlsCredentials> credentials_;
  UniqueFd listener_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string data_;      // guarded by mutex_
  std::string peerName_;  // guarded by mutex_
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts with the members above in place
};

// The client pair is what the hub shows to a target, and the authority is what it checks the
// target's own certificate against.
std::shared_ptr<const TlsCredentials> TargetCredentials() {
  const TestCertificates& c = Certificates();
  return TlsCredentials::Load({c.Certificate("client"), c.Key("client"), c.Certificate("ca"), true});
}

TEST_F(TlsPortTest, TlsTargetIsVerifiedShownOurCertificateAndGetsTheStream) {
  TlsCollector collector("server", true);
  // The credentials are set before the targets, so that the first attempt to connect already has
  // them.
  hub_->SetTargetCredentials(TargetCredentials());
  // The target is given as localhost because the name in the address is the one its certificate
  // has to match.
  hub_->SetSendTargets(SendTargetList::Parse("tls://localhost:" + std::to_string(collector.Port())), false);
  const std::string name = "localhost:" + std::to_string(collector.Port());
  ASSERT_TRUE(Pump([&] { return Reported("New client: " + name); })) << "awaited the target\n"
                                                                     << AllReports();
  // The hub's report and the collector's record of the name come from different threads, so the
  // first does not mean the second is there.
  ASSERT_TRUE(test::WaitUntil([&] { return !collector.PeerName().empty(); }, 10s))
      << "awaited the collector's handshake";
  EXPECT_EQ(collector.PeerName(), "branch-01.example.net");
  std::string published;
  for (std::string& chunk : StreamChunks(std::size_t{1} << 20)) {
    published += chunk;
    hub_->Publish(Chunk::Of(std::move(chunk)));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return collector.Data().size() >= published.size(); }, 30s))
      << "awaited the stream at the target: " << collector.Data().size() << " of " << published.size();
  EXPECT_TRUE(collector.Data() == published);
}

TEST_F(TlsPortTest, TlsTargetWhoseCertificateNamesAnotherHostIsNotSentAByte) {
  // The collector shows a certificate of the right authority, for another name.
  TlsCollector collector("client", false);
  hub_->SetTargetCredentials(TargetCredentials());
  hub_->SetSendTargets(SendTargetList::Parse("tls://localhost:" + std::to_string(collector.Port())), false);
  const std::string refusal =
      "Cannot connect to client localhost:" + std::to_string(collector.Port()) +
      ": TLS: its certificate was refused: The certificate is NOT trusted. The name in "
      "the certificate does not match the expected";
  ASSERT_TRUE(Pump([&] { return Reported(refusal); })) << "awaited the refusal\n" << AllReports();
  // Published after the refusal, this record would reach the collector if the hub still treated
  // the target as a client.
  hub_->Publish(Chunk::Of("record 1\r\n"));
  // Tried again after each pause, and told only once: a third attempt comes only once the
  // second was refused.
  ASSERT_TRUE(Pump([&] { return collector.Connections() >= 3; }, 30s)) << "awaited the third attempt";
  // The second refusal's report may still be queued when the third attempt is seen. Running the
  // queue first makes sure that a repeated line would be counted.
  RunQueuedCalls();
  EXPECT_EQ(CountOf(refusal), 1u) << AllReports();
  EXPECT_EQ(collector.Data(), "");
  EXPECT_EQ(hub_->ClientCount(), 0);
}

}  // namespace
}  // namespace tarvex
