// TLS credentials and sessions over real loopback connections, with certificates made at
// run time: what is refused and why, the names a verified peer is known by, and a stream
// carried whole through non-blocking sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TestCertificates.h"
#include "TestSupport.h"
#include "platform/UniqueFd.h"
#include "tls/TlsCredentials.h"
#include "tls/TlsSession.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::TestCertificates;

// Built on the first call and kept for the whole run, so server and client files come from one
// set. Were each call to make its own, the client's "ca" would not be the one that signed the
// server's certificate.
const TestCertificates& Certificates() {
  static const TestCertificates certificates;
  return certificates;
}

// Adds the flag to those already set instead of replacing them. A failed ASSERT leaves only this
// function; the caller goes on with a blocking socket.
void MakeNonBlocking(int fd) {
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Both ends of one TCP connection on 127.0.0.1, non-blocking.
struct SocketPair {
  // The pair owns both descriptors while the sessions are handed the bare numbers, so it has to
  // outlive them; the tests declare it first for that reason.
  UniqueFd server;
  UniqueFd client;
};

// Works on one thread because the kernel completes a connection to a listening socket before
// accept is called. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
SocketPair ConnectedPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the kernel picks a free one and parallel runs do not collide;
  // getsockname below writes the chosen port into the same address, which connect then uses.
  EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.Get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  SocketPair pair;
  pair.client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(pair.client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.server.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(pair.server.IsOpen());
  // Only now, once connected: a non-blocking connect or accept could return before the connection
  // is there.
  MakeNonBlocking(pair.server.Get());
  MakeNonBlocking(pair.client.Get());
  return pair;
}

// Anything but kWantWrite gives POLLIN, finished states included, so callers ask Waits first.
short EventsFor(TlsSession::Status status) {
  return status == TlsSession::Status::kWantWrite ? POLLOUT : POLLIN;
}

// False for a finished, failed or closed session alike, which is what ends the handshake loops;
// the caller then looks at which of them it was.
bool Waits(TlsSession::Status status) {
  return status == TlsSession::Status::kWantRead || status == TlsSession::Status::kWantWrite;
}

// Runs both handshakes on this thread, each step once its socket is ready, until neither
// waits any more; fails the test when that takes past the deadline.
void RunHandshakes(const SocketPair& pair, TlsSession& server, TlsSession& client,
                   TlsSession::Status& serverStatus, TlsSession::Status& clientStatus) {
  // Both take a first step before any poll. The client speaks first in TLS, so a server waiting to
  // read would otherwise wait for bytes nobody had sent.
  serverStatus = server.Handshake();
  clientStatus = client.Handshake();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Waits(serverStatus) || Waits(clientStatus)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "awaited the end of both handshakes";
    // A finished side asks for no events, yet poll still reports errors and hang-ups on its
    // socket. That is why the steps below ask Waits again: without it a session that has ended
    // would be stepped once more.
    pollfd fds[2] = {{pair.server.Get(), Waits(serverStatus) ? EventsFor(serverStatus) : short{0}, 0},
                     {pair.client.Get(), Waits(clientStatus) ? EventsFor(clientStatus) : short{0}, 0}};
    // The short timeout brings the loop back to the deadline check even when neither socket stirs.
    ASSERT_GE(::poll(fds, 2, 100), 0);
    if (Waits(serverStatus) && fds[0].revents != 0) serverStatus = server.Handshake();
    if (Waits(clientStatus) && fds[1].revents != 0) clientStatus = client.Handshake();
  }
}

// Without an authority the third path stays empty and the server accepts clients that show no
// certificate; with "ca" it demands one which that authority signed.
TlsFiles ServerFiles(const std::string& clientAuthority = "") {
  const TestCertificates& c = Certificates();
  return {c.Certificate("server"), c.Key("server"),
          clientAuthority.empty() ? "" : c.Certificate(clientAuthority)};
}

// The client trusts "ca" in both branches; an empty name only means that it has no certificate of
// its own to show.
TlsFiles ClientFiles(const std::string& certificate) {
  const TestCertificates& c = Certificates();
  if (certificate.empty()) return {"", "", c.Certificate("ca")};
  return {c.Certificate(certificate), c.Key(certificate), c.Certificate("ca")};
}

struct HandshakeCase {
  const char* what;
  const char* clientAuthority;  // the server's TlsClientCA ("" for none)
  const char* clientCertificate;
  const char* hostName;
  // True requires both sides to end in kDone; false requires only that they do not both do so.
  bool succeeds;
  const char* serverFailure;  // in the server's reason, when it refuses
  const char* clientFailure;  // in the client's reason, when it refuses
  // What the server must report for the client, compared whole and in order; empty when the client
  // showed no certificate.
  std::vector<std::string> peerNames;
};

// GoogleTest finds this by argument type, so it must stay in the struct's namespace; failures then
// show the description instead of raw bytes.
void PrintTo(const HandshakeCase& c, std::ostream* out) {
  *out << c.what;
}

class TlsHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(TlsHandshake, EndsAsTheCertificatesAllow) {
  const HandshakeCase& c = GetParam();
  const SocketPair pair = ConnectedPair();
  auto server =
      TlsSession::Accepting(pair.server.Get(), TlsCredentials::Load(ServerFiles(c.clientAuthority)));
  // A string of the test's own, to be overwritten at the same length once the session exists:
  // "localhost" becomes nine x's in place, so a session that held on to a pointer would check the
  // certificate against those and fail.
  std::string hostName = c.hostName;
  auto client = TlsSession::Dialling(pair.client.Get(),
                                     TlsCredentials::Load(ClientFiles(c.clientCertificate)), hostName);
  // The session keeps the name it was given, not the caller's string.
  hostName.assign(hostName.size(), 'x');
  TlsSession::Status serverStatus{};
  TlsSession::Status clientStatus{};
  RunHandshakes(pair, *server, *client, serverStatus, clientStatus);
  if (c.succeeds) {
    ASSERT_EQ(serverStatus, TlsSession::Status::kDone) << server->FailureText();
    ASSERT_EQ(clientStatus, TlsSession::Status::kDone) << client->FailureText();
    EXPECT_EQ(server->Protocol(), "TLS1.3");
    EXPECT_EQ(server->PeerNames(), c.peerNames);
    EXPECT_EQ(client->PeerNames(), std::vector<std::string>{"localhost"});
    return;
  }
  // Only the side expected to refuse is checked for a reason. In TLS 1.3 a client can finish its
  // handshake before the server has judged its certificate, so a refused client may well report
  // kDone.
  if (*c.serverFailure != '\0') {
    EXPECT_EQ(serverStatus, TlsSession::Status::kFailed);
    EXPECT_NE(server->FailureText().find(c.serverFailure), std::string::npos) << server->FailureText();
  }
  if (*c.clientFailure != '\0') {
    EXPECT_EQ(clientStatus, TlsSession::Status::kFailed);
    EXPECT_NE(client->FailureText().find(c.clientFailure), std::string::npos) << client->FailureText();
  }
  // Holds for each refused case, whichever side refused: one side may believe it is connected, but
  // not both.
  EXPECT_FALSE(serverStatus == TlsSession::Status::kDone && clientStatus == TlsSession::Status::kDone);
}

// The descriptions hold blanks and punctuation, which test names may not, so cases are named by
// position: Case2 is the client known by its common name. Inserting a case renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshake,
    ::testing::Values(
        HandshakeCase{"no client authority: any client", "", "", "localhost", true, "", "", {}},
        HandshakeCase{"a client of the authority, by its alternative name",
                      "ca",
                      "client",
                      "localhost",
                      true,
                      "",
                      "",
                      {"branch-01.example.net"}},
        HandshakeCase{"a client of the authority, by its common name",
                      "ca",
                      "cnonly",
                      "localhost",
                      true,
                      "",
                      "",
                      {"till-3"}},
        HandshakeCase{"a client without a certificate",
                      "ca",
                      "",
                      "localhost",
                      false,
                      "it showed no certificate",
                      "",
                      {}},
        HandshakeCase{"a client of another authority",
                      "ca",
                      "stranger",
                      "localhost",
                      false,
                      "its certificate was refused: The certificate is NOT trusted. The certificate issuer "
                      "is unknown",
                      "",
                      {}},
        HandshakeCase{"a server of another name",
                      "",
                      "",
                      "collector.example.com",
                      false,
                      "",
                      "its certificate was refused: The certificate is NOT trusted. The name in the "
                      "certificate does not match the expected",
                      {}}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return "Case" + std::to_string(info.index); });

// Stands apart from the table because ServerFiles can present only the "server" certificate. The
// server's status is left unchecked, since the verdict is the client's.
TEST(TlsSession, ServerOfAnotherAuthorityIsRefusedByTheDialler) {
  const SocketPair pair = ConnectedPair();
  const TestCertificates& c = Certificates();
  auto server = TlsSession::Accepting(
      pair.server.Get(), TlsCredentials::Load({c.Certificate("stranger"), c.Key("stranger"), ""}));
  auto client = TlsSession::Dialling(pair.client.Get(), TlsCredentials::Load(ClientFiles("")), "localhost");
  TlsSession::Status serverStatus{};
  TlsSession::Status clientStatus{};
  RunHandshakes(pair, *server, *client, serverStatus, clientStatus);
  ASSERT_EQ(clientStatus, TlsSession::Status::kFailed);
  EXPECT_NE(client->FailureText().find("issuer is unknown"), std::string::npos) << client->FailureText();
}

TEST(TlsSession, PlainClientOnTheTlsSideIsToldItDoesNotSpeakTls) {
  const SocketPair pair = ConnectedPair();
  auto server = TlsSession::Accepting(pair.server.Get(), TlsCredentials::Load(ServerFiles()));
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  // The whole request is in the socket before the server's first step; there is no client session,
  // so the loop below drives the server alone.
  ASSERT_EQ(::send(pair.client.Get(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  TlsSession::Status status = server->Handshake();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Waits(status)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "awaited the server's verdict on a plain request";
    pollfd fd{pair.server.Get(), EventsFor(status), 0};
    ASSERT_GE(::poll(&fd, 1, 100), 0);
    if (fd.revents != 0) status = server->Handshake();
  }
  EXPECT_EQ(status, TlsSession::Status::kFailed);
  EXPECT_EQ(server->FailureText(), "it does not speak TLS");
}

// Sends all of data through from, received by to, each step when its socket is ready.
std::string CarryThrough(const SocketPair& pair, TlsSession& from, TlsSession& to, const std::string& data) {
  std::string received;
  std::size_t sent = 0;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.size() < data.size()) {
    // ASSERT is not possible here, so the failure is recorded and the break returns what has
    // arrived; the caller's comparison then fails too.
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "awaited " << data.size() << " bytes";
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (sent < data.size()) {
      // Send may take only part, or nothing when the socket is full. If it takes 16384 bytes, the
      // next round offers the data from offset 16384 on.
      const TlsSession::Result result = from.Send(data.data() + sent, data.size() - sent);
      EXPECT_NE(result.status, TlsSession::Status::kFailed) << from.FailureText();
      sent += result.bytes;
    }
    // Emptied until nothing more comes before the poll below: the session may already hold
    // decrypted bytes, and poll sees only what is still in the socket.
    for (;;) {
      const TlsSession::Result result = to.Receive(buffer, sizeof buffer);
      if (result.status != TlsSession::Status::kDone) break;
      received.append(buffer, result.bytes);
    }
    // The events fit a sender on the server's socket and a receiver on the client's, so from must
    // be the server's session.
    pollfd fds[2] = {{pair.server.Get(), POLLOUT, 0}, {pair.client.Get(), POLLIN, 0}};
    ::poll(fds, 2, 50);
  }
  return received;
}

TEST(TlsSession, CarriesEveryByteInOrderThenAnOrderlyEnd) {
  const SocketPair pair = ConnectedPair();
  // The server is given an authority so that the client's certificate is asked for and verified,
  // which the name checks below rest on.
  auto server = TlsSession::Accepting(pair.server.Get(), TlsCredentials::Load(ServerFiles("ca")));
  auto client =
      TlsSession::Dialling(pair.client.Get(), TlsCredentials::Load(ClientFiles("client")), "localhost");
  TlsSession::Status serverStatus{};
  TlsSession::Status clientStatus{};
  RunHandshakes(pair, *server, *client, serverStatus, clientStatus);
  ASSERT_EQ(serverStatus, TlsSession::Status::kDone) << server->FailureText();
  ASSERT_EQ(clientStatus, TlsSession::Status::kDone) << client->FailureText();
  // The certificate has the name in lower case, so this also shows that case does not matter.
  EXPECT_TRUE(server->PeerIsNamed("BRANCH-01.example.net"));
  EXPECT_FALSE(server->PeerIsNamed("branch-01"));  // the common name counts only without alternative names

  // Numbered records make a lost, repeated or swapped piece visible. The 4 MiB are 64 times
  // CarryThrough's buffer, so the stream has to cross in many pieces.
  std::string stream;
  for (int i = 0; stream.size() < (std::size_t{4} << 20); ++i)
    stream += "record " + std::to_string(i) + "\r\n";
  EXPECT_EQ(CarryThrough(pair, *server, *client, stream), stream);

  ASSERT_EQ(server->Bye(), TlsSession::Status::kDone);
  char byte = 0;
  TlsSession::Result end{};
  // The close may not have arrived yet, so kWantRead means ask again. Any other status ends the
  // wait and stays in end, so a failure or a stray byte is caught by the check that follows.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        end = client->Receive(&byte, 1);
        return end.status != TlsSession::Status::kWantRead;
      },
      5s))
      << "awaited the server's close_notify";
  EXPECT_EQ(end.status, TlsSession::Status::kClosed);
}

struct LoadCase {
  const char* what;
  const char* certificate;
  const char* key;
  // Given to a copy of the key, not to the shared file.
  mode_t keyMode;
  const char* failure;  // "" when it loads
};

void PrintTo(const LoadCase& c, std::ostream* out) {
  *out << c.what;
}

class TlsCredentialsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(TlsCredentialsLoad, RefusesWhatCannotServeNamingTheFault) {
  const LoadCase& c = GetParam();
  const TestCertificates& certificates = Certificates();
  const test::TempDir dir;
  const std::string key = (dir.path() / "copy.key").string();
  // Written first and restricted afterwards, as a file of mode 0400 could not be opened for
  // writing by an ordinary owner. The chmod also sets the exact mode, whatever the umask.
  test::WriteFile(key, test::ReadFile(certificates.Key(c.key)));
  ASSERT_EQ(::chmod(key.c_str(), c.keyMode), 0);
  const TlsFiles files{certificates.Certificate(c.certificate), key, ""};
  if (*c.failure == '\0') {
    EXPECT_NO_THROW(TlsCredentials::Load(files));
    return;
  }
  try {
    TlsCredentials::Load(files);
    // Reached only when Load did not throw. An exception of another type is not caught here and
    // fails the test through GoogleTest.
    ADD_FAILURE() << "loaded " << c.what;
  } catch (const TlsError& e) {
    // A part of the text is enough, since the full message may hold what changes from run to run,
    // such as the temporary directory or the expiry date.
    EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
  }
}

// Each refused case is meant to have a single fault: the expired certificate comes with its own
// key at mode 0600, so only its date can be the reason. 0644 and 0640 show that group access alone
// is already too much.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsCredentialsLoad,
    ::testing::Values(LoadCase{"a good pair", "server", "server", 0600, ""},
                      LoadCase{"a key for its owner to read alone", "server", "server", 0400, ""},
                      LoadCase{"an expired certificate", "expired", "expired", 0600,
                               "expired.pem expired on "},
                      LoadCase{"a key of another certificate", "server", "unmatched", 0600,
                               "copy.key does not match the certificate"},
                      LoadCase{"a key others may read", "server", "server", 0644,
                               "may be read by others than its owner (mode 0644)"},
                      LoadCase{"a key its group may read", "server", "server", 0640, "(mode 0640)"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return "Case" + std::to_string(info.index); });

TEST(TlsCredentials, CertificateNotYetValidIsRefused) {
  const TestCertificates& c = Certificates();
  // Moves the moment of the check instead of needing a certificate from the future: those made in
  // this run were not yet valid 8760 hours ago. Backdating them by a year or more would break this
  // test.
  const auto yearAgo = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  try {
    TlsCredentials::Load({c.Certificate("server"), c.Key("server"), ""}, yearAgo);
    ADD_FAILURE() << "loaded a certificate before its time";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("is not valid before"), std::string::npos) << e.what();
  }
}

TEST(TlsCredentials, AuthorityFileWithoutCertificateIsRefused) {
  const test::TempDir dir;
  const std::string empty = (dir.path() / "empty.pem").string();
  test::WriteFile(empty, "no certificate here\n");
  // Certificate and key are left empty, as for a client with none of its own, so the authority
  // file is the only thing that can be refused.
  EXPECT_THROW(TlsCredentials::Load({"", "", empty}), TlsError);
}

}  // namespace
}  // namespace tarvex
