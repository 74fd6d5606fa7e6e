// The sender of one client: real accepted connections on loopback, the client end
// a plain socket that the test reads (or does not read) itself.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "clients/TCPThread.h"
#include "clients_peer.h"
#include "platform/TcpBlockSocket.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::WaitUntil;

// Ends a run whatever state it is in, so a failing expectation cannot hang the test.
void Stop(TTCPThread& sender) {
  sender.Terminate();
  sender.ReleaseBlockedSend();
  sender.WaitFor();
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Bind("127.0.0.1", "0"));
    ASSERT_TRUE(listener_.Listen());
  }

  // Connects a client and returns the accepted handle.
  int Accept(Peer& client, int clientReceiveBuffer = 0) {
    client = Peer::Connect(listener_.LocalPort(), clientReceiveBuffer);
    EXPECT_TRUE(client.Valid());
    EXPECT_TRUE(listener_.CanRead(5000));
    return listener_.Accept();
  }

  // A suspended sender for a new client, counting its departures.
  std::unique_ptr<TTCPThread> MakeSender(Peer& client, int clientReceiveBuffer = 0) {
    auto sender = std::make_unique<TTCPThread>(true, Accept(client, clientReceiveBuffer));
    sender->OnDisconnect = [this](TTCPThread&) { ++departures_; };
    return sender;
  }

  TcpBlockSocket listener_;
  std::atomic<int> departures_{0};
};

TEST_F(SenderTest, BytesHandedOverBeforeStartGoOutInTheFirstPass) {
  Peer client;
  auto sender = MakeSender(client);
  sender->AddData("first");
  sender->AddData(std::string("\0second", 7));
  sender->Start();
  EXPECT_EQ(client.Read(12), std::string("first\0second", 12));
  Stop(*sender);
}

TEST_F(SenderTest, HandOversFromAnotherThreadArriveCompleteAndInOrder) {
  Peer client;
  auto sender = MakeSender(client);
  sender->Start();
  const std::string stream = test::Pattern(2 << 20, 7);
  std::future<std::string> received =
      std::async(std::launch::async, [&] { return client.Read(stream.size()); });
  // Chunks of changing size, as the PBX worker hands them over.
  for (std::size_t at = 0, size = 1; at < stream.size(); at += size, size = size % 3000 + 97) {
    sender->AddData(stream.substr(at, size));
  }
  EXPECT_TRUE(received.get() == stream);
  Stop(*sender);
  EXPECT_EQ(departures_, 0);
}

TEST_F(SenderTest, DepartureIsNoticedOnceAndEndsTheRun) {
  struct Case {
    const char* what;
    void (*leave)(Peer&);
  };
  const Case cases[] = {
      {"orderly close", [](Peer& p) { p.Close(); }},
      {"reset", [](Peer& p) { p.Reset(); }},
      {"sending direction ended", [](Peer& p) { p.ShutdownSending(); }},
      // Bytes the client sent wait unread; its close must still count as leaving.
      {"sent bytes, then closed",
       [](Peer& p) {
         p.Send("unread");
         p.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    departures_ = 0;
    Peer client;
    auto sender = MakeSender(client);
    sender->Start();
    sender->AddData("hello");
    ASSERT_EQ(client.Read(5), "hello");
    c.leave(client);
    EXPECT_TRUE(WaitUntil([&] { return sender->Finished(); }, 5s));
    Stop(*sender);
    EXPECT_EQ(departures_, 1);
  }
}

TEST_F(SenderTest, ClientGoneBeforeTheFirstTestIsReportedAtOnce) {
  Peer client;
  auto sender = MakeSender(client);
  client.Close();
  ASSERT_TRUE(WaitUntil([&] { return sender->Socket().CanRead(0); }));
  sender->Start();
  EXPECT_TRUE(WaitUntil([&] { return sender->Finished(); }, 5s));
  Stop(*sender);
  EXPECT_EQ(departures_, 1);

  TTCPThread invalid(true, -1);
  std::atomic<int> reported{0};
  invalid.OnDisconnect = [&](TTCPThread&) { ++reported; };
  invalid.Start();
  EXPECT_TRUE(WaitUntil([&] { return invalid.Finished(); }, 5s));
  Stop(invalid);
  EXPECT_EQ(reported, 1);
}

TEST_F(SenderTest, ClientThatSentBytesStaysAndItsBytesAreNeverRead) {
  Peer client;
  auto sender = MakeSender(client);
  const int handle = sender->Socket().Handle();
  sender->Start();
  ASSERT_TRUE(client.Send("garbage"));
  ASSERT_TRUE(WaitUntil([&] { return sender->Socket().WaitingData() == 7; }));
  // Two later hand-overs arriving means at least one full pass, gone test included,
  // ran while the bytes waited.
  sender->AddData("a");
  ASSERT_EQ(client.Read(1), "a");
  sender->AddData("b");
  ASSERT_EQ(client.Read(1), "b");
  EXPECT_FALSE(sender->Finished());
  EXPECT_EQ(departures_, 0);
  int waiting = 0;
  ioctl(handle, FIONREAD, &waiting);
  EXPECT_EQ(waiting, 7);
  Stop(*sender);
}

TEST_F(SenderTest, StopRequestEndsTheRunWithoutOnDisconnect) {
  Peer client;
  auto sender = MakeSender(client);
  sender->Start();
  sender->AddData("x");
  ASSERT_EQ(client.Read(1), "x");
  sender->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return sender->Finished(); }, 5s));
  sender->WaitFor();
  EXPECT_EQ(departures_, 0);
  // Destroying the stopped sender closes the connection.
  sender.reset();
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(SenderTest, ReleasingABlockedSendEndsTheRunWithoutOnDisconnect) {
  Peer client;
  auto sender = MakeSender(client, 4096);
  sender->Socket().SetSendTimeout(0);  // only the release may end the send
  sender->AddData(std::string(64 << 20, 'q'));
  sender->Start();
  ASSERT_TRUE(WaitUntil([&] { return client.Waiting() > 0; }));
  const auto began = std::chrono::steady_clock::now();
  sender->Terminate();
  sender->ReleaseBlockedSend();
  const bool ended = WaitUntil([&] { return sender->Finished(); }, 5s);
  if (!ended) client.Reset();  // lets the run end so the test can finish
  sender->WaitFor();
  EXPECT_TRUE(ended) << "stopping took "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count()
                     << " ms";
  EXPECT_EQ(departures_, 0);
}

TEST_F(SenderTest, SendsThatStallPartWayNeverRepeatOrLoseBytes) {
  Peer client;
  auto sender = MakeSender(client, 4096);
  int small = 4096;
  setsockopt(sender->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Short time-outs make the sends stop part-way whenever the client pauses.
  sender->Socket().SetSendTimeout(20);
  const std::string first = test::Pattern(96 << 10, 1);
  const std::string second = test::Pattern(32 << 10, 2);
  sender->AddData(first);
  sender->Start();
  // A slow reader: bursts of reading with pauses longer than the send time-out.
  std::string received = client.Read(8 << 10);
  sender->AddData(second);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.size() < first.size() + second.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(40ms);
    received +=
        client.Read(std::min<std::size_t>(16 << 10, first.size() + second.size() - received.size()), 2s);
  }
  EXPECT_EQ(received.size(), first.size() + second.size());
  EXPECT_TRUE(received == first + second) << "bytes repeated, lost or out of order";
  // Nothing more follows.
  EXPECT_EQ(client.Read(1, 300ms).size(), 0u);
  Stop(*sender);
}

TEST_F(SenderTest, ConnectionHasKeepAliveAfterAMinuteIdle) {
  Peer client;
  auto sender = MakeSender(client);
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  getsockopt(sender->Socket().Handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  getsockopt(sender->Socket().Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 60);
}

TEST_F(SenderTest, GoneTestOnEachStateOfTheConnection) {
  struct Case {
    const char* what;
    void (*act)(Peer&);
    int unread;  // bytes the client sent, waiting once they arrived
    bool gone;
  };
  const Case cases[] = {
      {"connected and quiet", [](Peer&) {}, 0, false},
      {"sent bytes", [](Peer& p) { p.Send("abc"); }, 3, false},
      {"closed", [](Peer& p) { p.Close(); }, 0, true},
      {"reset", [](Peer& p) { p.Reset(); }, 0, true},
      {"sending direction ended", [](Peer& p) { p.ShutdownSending(); }, 0, true},
      {"sent bytes, then closed",
       [](Peer& p) {
         p.Send("abc");
         p.Close();
       },
       3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer client;
    TcpBlockSocket server;
    server.AttachHandle(Accept(client));
    c.act(client);
    if (c.gone) {
      EXPECT_TRUE(WaitUntil([&] { return TTCPThread::IsClientGone(server); }, 5s));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return server.WaitingData() == c.unread; }, 5s));
      EXPECT_FALSE(TTCPThread::IsClientGone(server));
    }
  }
  TcpBlockSocket none;
  EXPECT_TRUE(TTCPThread::IsClientGone(none));
}

}  // namespace
}  // namespace tarvex
