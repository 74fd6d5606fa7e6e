#include "platform/InetSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tarvex {

namespace {

constexpr int kConnectSliceMs = 100;

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Connects fd (non-blocking) to one address; 0 on success, else an errno value.
int ConnectOne(int fd, const sockaddr* addr, socklen_t len, const std::function<bool()>& shouldStop) {
  if (connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    if (shouldStop && shouldStop()) return ECANCELED;
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, kConnectSliceMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) continue;
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) return errno;
    // A reset of a connection that was made (a refused one reports ECONNREFUSED): the
    // peer accepted, sent and reset before this wait ended. What it sent is still to
    // be read, so the connection counts as made and the reads find its end.
    if (soError == ECONNRESET) return 0;
    return soError;
  }
}

}  // namespace

void EnableKeepAlive(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 60, interval = 10, count = 6;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

InetSocket InetSocket::Connect(const std::string& host, int port, const std::function<bool()>& shouldStop,
                               std::string* error) {
  // An empty text names no host (getaddrinfo would take it for the loopback address).
  if (host.empty()) {
    SetError(error, "no host given");
    return InetSocket();
  }
  if (port < 0 || port > 65535) {
    SetError(error, "port out of range");
    return InetSocket();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    SetError(error, rc != 0 ? gai_strerror(rc) : "host not found");
    return InetSocket();
  }
  // IPv4 first: PBX addresses are given in dotted form and a name may also have
  // an IPv6 address that the exchange does not listen on.
  std::vector<const addrinfo*> order;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) order.push_back(a);
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family != AF_INET) order.push_back(a);

  int lastError = EHOSTUNREACH;
  InetSocket result;
  for (const addrinfo* a : order) {
    if (shouldStop && shouldStop()) {
      lastError = ECANCELED;
      break;
    }
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    InetSocket candidate(fd);
    lastError = ConnectOne(fd, a->ai_addr, a->ai_addrlen, shouldStop);
    if (lastError == 0) {
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      EnableKeepAlive(fd);
      result = std::move(candidate);
      break;
    }
    if (lastError == ECANCELED) break;
  }
  freeaddrinfo(found);
  if (!result.IsOpen()) {
    // This runs on the PBX worker: the reentrant form of the error text.
    char buffer[256];
    SetError(error, strerror_r(lastError, buffer, sizeof buffer));
  }
  return result;
}

ssize_t InetSocket::Recv(char* buffer, size_t size) {
  if (!fd_.IsOpen()) return -1;
  for (;;) {
    const ssize_t n = recv(fd_.Get(), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

size_t InetSocket::SendAll(const char* data, size_t size) {
  if (!fd_.IsOpen()) return 0;
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd_.Get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

void InetSocket::Shutdown() {
  if (fd_.IsOpen()) shutdown(fd_.Get(), SHUT_RDWR);
}

void InetSocket::Close() {
  fd_.Reset();
}

}  // namespace tarvex
