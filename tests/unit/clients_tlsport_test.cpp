// The client hub's TLS port: real TLS clients on loopback with certificates made at run
// time, a MainThread on the test's own thread that runs the hub's reports.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Peer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TlsTestClient.h"
#include "clients/ClientHub.h"
#include "display/Report.h"
#include "platform/MainThread.h"
#include "stream/Chunk.h"
#include "tls/TlsCredentials.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::TestCertificates;
using test::TlsTestClient;

const TestCertificates& Certificates() {
  static const TestCertificates certificates;
  return certificates;
}

std::shared_ptr<const TlsCredentials> ClientCredentials(const std::string& name) {
  const TestCertificates& c = Certificates();
  if (name.empty()) return TlsCredentials::Load({"", "", c.Certificate("ca")});
  return TlsCredentials::Load({c.Certificate(name), c.Key(name), c.Certificate("ca")});
}

class TlsPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<ClientHub>(main_);
    hub_->onReport = [this](int32_t, const std::string& text) { reports_.push_back(text); };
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
    EXPECT_EQ(reports_.back(), "Accepts TLS requests at: 127.0.0.1:" + std::to_string(hub_->TlsBoundPort()));
    return hub_->TlsBoundPort();
  }

  bool Pump(const std::function<bool()>& until, std::chrono::milliseconds timeout = 20s) {
    return test::PumpUntil(main_, until, timeout);
  }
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
  std::vector<ClientSnapshot> Snapshot() {
    std::promise<std::vector<ClientSnapshot>> answer;
    hub_->RequestSnapshot([&answer](std::vector<ClientSnapshot> s) { answer.set_value(std::move(s)); });
    return answer.get_future().get();
  }

  MainThread main_;
  std::vector<std::string> reports_;  // main thread only
  std::unique_ptr<ClientHub> hub_;
};

// Reads a plain client's connection until size bytes came or the deadline passed.
std::string ReadPlain(const Peer& peer, std::size_t size, std::chrono::seconds deadline) {
  std::string data;
  char buffer[65536];
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (data.size() < size && std::chrono::steady_clock::now() < until) {
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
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
    const int records = (i / 50) % 2 == 0 ? 1 : 900;
    for (int r = 0; r < records; ++r)
      chunk += "record " + std::to_string(i) + "." + std::to_string(r) + "\r\n";
    size += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

TEST_F(TlsPortTest, ClientOfTheAuthorityGetsTheStreamAsAPlainClientDoesAndIsShownByItsName) {
  const int port = ListenTls(true);
  TlsTestClient tls(port, ClientCredentials("client"));
  ASSERT_TRUE(Pump([&] { return hub_->ClientCount() == 1 && tls.Connected(); }))
      << "awaited the TLS client's arrival\n"
      << AllReports() << tls.FailureText();
  Peer plain = Peer::Connect(hub_->BoundPort());
  ASSERT_TRUE(Pump([&] { return hub_->ClientCount() == 2; })) << "awaited the plain client's arrival";
  EXPECT_EQ(CountOf("New client: 127.0.0.1"), 2u) << AllReports();

  const std::vector<ClientSnapshot> clients = Snapshot();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].tlsProtocol, "TLS1.3");
  EXPECT_EQ(clients[0].peerName, "branch-01.example.net");
  EXPECT_EQ(clients[1].tlsProtocol, "");
  EXPECT_EQ(clients[1].peerName, "");

  std::string published;
  for (std::string& chunk : StreamChunks(std::size_t{3} << 20)) {
    published += chunk;
    hub_->Publish(Chunk::Of(std::move(chunk)));
  }
  const std::string plainGot = ReadPlain(plain, published.size(), 30s);
  ASSERT_TRUE(test::WaitUntil([&] { return tls.Size() >= published.size() || tls.Ended(); }, 30s))
      << "awaited the stream at the TLS client: " << tls.Size() << " bytes of " << published.size();
  EXPECT_TRUE(plainGot == published) << plainGot.size() << " plain bytes of " << published.size();
  EXPECT_TRUE(tls.Data() == published) << tls.Size() << " TLS bytes of " << published.size();
}

}  // namespace
}  // namespace tarvex
