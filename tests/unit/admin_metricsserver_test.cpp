// The metrics server over real HTTP on 127.0.0.1: clients that send a byte now and
// then, from another address, never keep a scraper out; each is cut at the request's
// deadline however often it sends, and one address gets only its share of the places.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fd.h"
#include "LoopbackPorts.h"
#include "TestSupport.h"
#include "admin/MetricsServer.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// A connection to 127.0.0.1:port from the local address from.
Fd ConnectFrom(const char* from, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  const sockaddr_in to = Loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("cannot connect");
  return fd;
}

// One GET /metrics from 127.0.0.1: the whole answer, or what came before the timeout.
std::string Scrape(int port, Ms timeout) {
  Fd fd = ConnectFrom("127.0.0.1", port);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return {};
  std::string answer;
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// True when the server has closed fd (a read of 0 or an error), without waiting.
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[256];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(MetricsServerTest, SlowClientsNeverKeepAScraperOutAndAreCutAtTheDeadline) {
  MetricsServer server("127.0.0.1:0", [] { return std::string("tarvex_up 1\n"); });
  // Twice as many slow clients as one address may have, each dripping a request that
  // never ends, a byte every 200 ms: never idle long enough for the idle timeout.
  constexpr int kSlow = 2 * static_cast<int>(MetricsServer::kConnectionsPerAddress);
  std::vector<Fd> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(ConnectFrom("127.0.0.2", server.Port()));
  const auto connected = SteadyClock::now();
  std::mutex mutex;
  std::vector<SteadyClock::time_point> closedAt(kSlow, SteadyClock::time_point::max());  // guarded by mutex
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    for (std::size_t sent = 0; dripping.load(); ++sent) {
      const char byte = sent < head.size() ? head[sent] : 'a';
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < kSlow; ++i) {
          if (closedAt[i] != SteadyClock::time_point::max()) continue;
          if (ClosedByServer(slow[i].get()))
            closedAt[i] = SteadyClock::now();
          else
            ::send(slow[i].get(), &byte, 1, MSG_NOSIGNAL);
        }
      }
      std::this_thread::sleep_for(200ms);  // the slow clients' pace, not a wait for an event
    }
  });
  // Scrapes beside them are answered, again and again, while they drip.
  for (int i = 0; i < 5; ++i) {
    const std::string answer = Scrape(server.Port(), 5s);
    EXPECT_NE(answer.find(" 200 OK"), std::string::npos) << "scrape " << i << " got: " << answer;
    EXPECT_NE(answer.find("tarvex_up 1"), std::string::npos);
  }
  // Every slow client ends, those past the address's share at once and the rest at
  // the request's deadline, although none was ever idle.
  const bool allClosed = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& at : closedAt)
          if (at == SteadyClock::time_point::max()) return false;
        return true;
      },
      MetricsServer::kRequestDeadline + 10s);
  dripping.store(false);
  drip.join();
  ASSERT_TRUE(allClosed) << "a slow client was still served well past the request's deadline";
  int early = 0;
  for (const auto& at : closedAt) {
    if (at - connected < MetricsServer::kRequestDeadline - 1s) ++early;
    EXPECT_LT(at - connected, MetricsServer::kRequestDeadline + 5s);
  }
  EXPECT_GE(early, kSlow - static_cast<int>(MetricsServer::kConnectionsPerAddress))
      << "more connections from one address were served than its share";
  EXPECT_LE(early, kSlow - static_cast<int>(MetricsServer::kConnectionsPerAddress))
      << "a slow client within its address's share was cut before the deadline";
  // And the server still answers once they are gone.
  EXPECT_NE(Scrape(server.Port(), 5s).find(" 200 OK"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
