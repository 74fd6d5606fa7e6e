// The blocking TCP socket of the client port, on real loopback connections.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "BytePatterns.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "platform/TcpSocket.h"

namespace tarvex {
namespace {

using test::TestClient;

// A listening socket on 127.0.0.1 with the real port read back.
TcpSocket ListenOnLoopback() {
  // The checks are EXPECT because ASSERT needs a function returning void. Port "0" lets the kernel
  // pick a free port, so tests can't collide on a fixed number.
  TcpSocket listener;
  EXPECT_TRUE(listener.Bind("127.0.0.1", "0")) << listener.LastErrorDesc();
  EXPECT_TRUE(listener.Listen()) << listener.LastErrorDesc();
  return listener;
}

// An accepted connection and its client end.
struct Connection {
  TcpSocket server;
  TestClient client;
};

// The listener must already be listening: the kernel completes the handshake into its queue, so
// one thread can connect first and accept afterwards. Tests that need a send to block pass a small
// clientReceiveBuffer, so that little data fills the client's side.
Connection Connect(TcpSocket& listener, int clientReceiveBuffer = 0) {
  Connection c;
  c.client = TestClient::Connect(listener.LocalPort(), clientReceiveBuffer);
  EXPECT_TRUE(c.client.Valid());
  EXPECT_TRUE(listener.CanRead(5000));
  c.server.AttachHandle(listener.Accept());
  return c;
}

TEST(TcpSocket, BindToPortZeroReadsBackTheRealAddressAndPort) {
  TcpSocket listener = ListenOnLoopback();
  EXPECT_EQ(listener.LocalIP(), "127.0.0.1");
  EXPECT_GT(listener.LocalPort(), 0);
  // Connecting shows that the port read back is the one really bound, not just a number above
  // zero.
  EXPECT_TRUE(TestClient::Connect(listener.LocalPort()).Valid());
}

TEST(TcpSocket, HostNameIsResolvedPreferringIPv4) {
  TcpSocket listener;
  ASSERT_TRUE(listener.Bind("localhost", "0")) << listener.LastErrorDesc();
  EXPECT_EQ(listener.LocalIP(), "127.0.0.1");
}

TEST(TcpSocket, BindFailuresCarryTheirCodeAndText) {
  // The holder must live through the loop, or its port would be free again and the first case
  // would bind.
  TcpSocket holder = ListenOnLoopback();
  const std::string heldPort = std::to_string(holder.LocalPort());
  struct Case {
    const char* what;
    std::string address;
    std::string port;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"port held by another socket", "127.0.0.1", heldPort, EADDRINUSE, "Address already in use"},
      // A documentation address that belongs to no interface; bind only, nothing is sent.
      {"address of no interface", "192.0.2.1", "0", EADDRNOTAVAIL, "Can't assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcpSocket socket;
    EXPECT_FALSE(socket.Bind(c.address, c.port));
    EXPECT_EQ(socket.LastError(), c.code);
    // The second text is not the system's: glibc says "Cannot assign requested address" for
    // EADDRNOTAVAIL.
    EXPECT_EQ(socket.LastErrorDesc(), c.text);
    EXPECT_FALSE(socket.HandleValid());
  }
}

TEST(TcpSocket, UnresolvableNameFailsWithAText) {
  TcpSocket socket;
  // The .invalid domain is reserved and never resolves. The code depends on the resolver, so it is
  // only checked to be nonzero.
  EXPECT_FALSE(socket.Bind("no-such-host.invalid", "0"));
  EXPECT_NE(socket.LastError(), 0);
  EXPECT_FALSE(socket.LastErrorDesc().empty());
}

TEST(TcpSocket, OtherErrorTextsComeFromTheSystem) {
  EXPECT_EQ(TcpSocket::ErrorText(ECONNREFUSED), std::strerror(ECONNREFUSED));
  EXPECT_EQ(TcpSocket::ErrorText(EPIPE), std::strerror(EPIPE));
}

TEST(TcpSocket, HostNameIsNeverEmpty) {
  EXPECT_FALSE(TcpSocket::LocalName().empty());
}

TEST(TcpSocket, AcceptReadsTheClientsAddress) {
  TcpSocket listener = ListenOnLoopback();
  EXPECT_FALSE(listener.CanRead(0));
  Connection c = Connect(listener);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client's port was chosen by the kernel, so it is read from the client's end and compared
  // with what the server sees. sin_port is in network byte order, hence ntohs.
  ASSERT_EQ(getsockname(c.client.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(listener.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(c.server.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(c.server.RemotePort(), ntohs(local.sin_port));
  EXPECT_EQ(c.server.LocalPort(), listener.LocalPort());
}

TEST(TcpSocket, WaitingDataCountsUnreadBytesAndReadableShowsThem) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener);
  EXPECT_EQ(c.server.WaitingData(), 0);
  EXPECT_FALSE(c.server.CanRead(0));
  ASSERT_TRUE(c.client.Send("12345"));
  EXPECT_TRUE(c.server.CanRead(5000));
  ASSERT_TRUE(test::WaitUntil([&] { return c.server.WaitingData() == 5; }));
  // Waiting data must not pass for a close, and after the half-close the end must be seen although
  // 5 bytes are still unread. The last check shows that looking for the end consumed none of them.
  EXPECT_FALSE(c.server.PeerClosed());
  c.client.HalfClose();
  EXPECT_TRUE(test::WaitUntil([&] { return c.server.PeerClosed(); }));
  EXPECT_EQ(c.server.WaitingData(), 5);
}

TEST(TcpSocket, SendAllDeliversEverythingAndCountsIt) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener);
  const std::string payload = test::Pattern(3 << 20);
  // The client reads on another thread because 3 MB can exceed what the socket buffers hold; with
  // nobody reading, SendAll could block for good.
  std::future<std::string> received =
      std::async(std::launch::async, [&] { return c.client.Read(payload.size()); });
  EXPECT_EQ(c.server.SendAll(payload.data(), payload.size()), payload.size());
  EXPECT_EQ(c.server.LastError(), 0);
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes.
  EXPECT_TRUE(received.get() == payload);
}

TEST(TcpSocket, SendToAResetConnectionFailsWithoutEndingTheProgram) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener);
  c.client.Reset();
  // The reset must have arrived first, or the kernel could take all 100000 bytes into its buffer
  // and the send would succeed. Writing to a dead connection can raise SIGPIPE, which by default
  // ends the process, so reaching the checks below is part of the test.
  ASSERT_TRUE(test::WaitUntil([&] { return c.server.PeerClosed(); }));
  const std::string payload(100000, 'x');
  EXPECT_LT(c.server.SendAll(payload.data(), payload.size()), payload.size());
  EXPECT_NE(c.server.LastError(), 0);
}

TEST(TcpSocket, ShutdownFromAnotherThreadReleasesABlockedSend) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener, 4096);
  const std::string payload(64 << 20, 'y');  // far more than both buffers hold
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    // The count is stored before the flag, so whoever sees returned as true also sees the final
    // count.
    sent = c.server.SendAll(payload.data(), payload.size());
    returned = true;
  });
  // The client never reads: wait until its buffer is full, so the send is blocked.
  ASSERT_TRUE(test::WaitUntil([&] { return c.client.Waiting() > 0; }));
  EXPECT_FALSE(returned.load());
  // The other thread is still using this handle inside SendAll. Closing it here would free the
  // descriptor number for reuse under that thread.
  c.server.Shutdown();
  const bool released = test::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(5));
  if (!released) c.client.Reset();  // unblocks the thread so the test can end
  // Joining comes before the checks, so the count and the last error are read once the sender is
  // done with them.
  sender.join();
  EXPECT_TRUE(released);
  EXPECT_LT(sent.load(), payload.size());
  EXPECT_NE(c.server.LastError(), 0);
}

TEST(TcpSocket, SendTimeoutReturnsWhatWentOut) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener, 4096);
  c.server.SetSendTimeout(50);
  const std::string payload(16 << 20, 'z');
  const std::size_t sent = c.server.SendAll(payload.data(), payload.size());
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, payload.size());
  // EAGAIN is what a blocking send reports when its timeout runs out, so a slow client can be told
  // from a broken connection.
  EXPECT_EQ(c.server.LastError(), EAGAIN);
  // What was reported as sent is exactly what the client can read.
  EXPECT_EQ(c.client.Read(sent, std::chrono::seconds(5)).size(), sent);
  // One more byte is asked for and must not come: bytes beyond the reported count would mean
  // SendAll had counted too few.
  EXPECT_EQ(c.client.Read(1, std::chrono::milliseconds(50)).size(), 0u);
}

TEST(TcpSocket, KeepAliveProbesAfterTheGivenIdleTime) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener);
  c.server.SetKeepAlive(60);
  // Both values start at 0, so a getsockopt that fails can't pass the checks. TCP_KEEPIDLE is in
  // seconds, hence so is the argument of SetKeepAlive.
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  getsockopt(c.server.Handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  getsockopt(c.server.Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 60);
}

TEST(TcpSocket, CloseEndsInOrderEvenWithUnreadBytes) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener);
  ASSERT_TRUE(c.client.Send("never read"));
  // The unread bytes must be there before the close. Linux answers a plain close with unread input
  // by a reset, which can cost the client the "bye" still on its way.
  ASSERT_TRUE(test::WaitUntil([&] { return c.server.WaitingData() > 0; }));
  ASSERT_EQ(c.server.SendAll("bye", 3), 3u);
  c.server.Close();
  EXPECT_FALSE(c.server.HandleValid());
  // The bytes sent before closing arrive, then an orderly end rather than a reset.
  EXPECT_EQ(c.client.Read(3), "bye");
  char byte;
  // recv gives 0 for an orderly end; after a reset it would give -1.
  EXPECT_EQ(::recv(c.client.fd(), &byte, 1, 0), 0);
}

TEST(TcpSocket, MovingHandsTheConnectionOver) {
  TcpSocket listener = ListenOnLoopback();
  Connection c = Connect(listener);
  TcpSocket moved(std::move(c.server));
  // The source gives up its handle, so destroying it later can't close the connection that moved
  // now owns. The remote address moves along with it.
  EXPECT_FALSE(c.server.HandleValid());
  ASSERT_TRUE(moved.HandleValid());
  EXPECT_EQ(moved.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(moved.SendAll("m", 1), 1u);
  EXPECT_EQ(c.client.Read(1), "m");
}

}  // namespace
}  // namespace tarvex
