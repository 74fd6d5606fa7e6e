#pragma once
// A plain client connection on loopback for the client-port tests.
//
// Written with raw POSIX calls, so that it shares no code with the sockets under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex::test {

class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Peer& operator=(Peer&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  // A socket not connected yet, so that connecting later takes no new descriptor;
  // receiveBuffer > 0 sets SO_RCVBUF, which must come before the connection.
  static Peer Unconnected(int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveBuffer > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    return Peer(fd);
  }

  // Connects to 127.0.0.1:port; receiveBuffer > 0 sets SO_RCVBUF first. Invalid on failure.
  static Peer Connect(int port, int receiveBuffer = 0) {
    Peer peer = Unconnected(receiveBuffer);
    if (!peer.ConnectTo(port)) peer.Close();
    return peer;
  }

  bool ConnectTo(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  int LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
  }

  // Sends every byte, blocking while the other side does not take them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until count bytes arrived, the stream ended or the deadline passed.
  std::string Read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const std::size_t want = std::min(sizeof buffer, count - got.size());
      const ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  struct Rest {
    std::string bytes;
    bool ended = false;  // end of stream or reset before the deadline
  };
  // Reads everything until the other side ends the connection or the deadline passes.
  Rest ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Rest rest;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return rest;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return rest;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        rest.bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        rest.ended = true;
        return rest;
      } else if (errno != EINTR) {
        return rest;
      }
    }
  }

  // True when the other side ended the connection (end of stream or reset) before
  // the deadline; bytes that arrive first are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ReadToEnd(timeout).ended;
  }

  // Bytes received and not yet read.
  int Waiting() const {
    int n = 0;
    ioctl(fd_, FIONREAD, &n);
    return n;
  }

  void ShutdownSending() { ::shutdown(fd_, SHUT_WR); }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tarvex::test
