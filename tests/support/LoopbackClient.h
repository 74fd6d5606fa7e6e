#pragma once
// A client program played by a socket on 127.0.0.1, collecting what arrives with a deadline.
//
// It connects (retrying while the listener starts), sends, and reads until a
// condition holds, the peer closes or a deadline passes.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "LoopbackPorts.h"
#include "TestSupport.h"

namespace tarvex::test {

// A client connection to 127.0.0.1.
class Client {
 public:
  // Connects, retrying until the deadline (the listener may still be starting).
  static Client Connect(int port, Ms timeout = Ms(5000), int receiveBuffer = 0) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (receiveBuffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
      sockaddr_in addr = Loopback(port);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return Client(std::move(fd));
      if (SteadyClock::now() >= deadline)
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
      std::this_thread::sleep_for(Ms(20));
    }
  }

  int fd() const { return fd_.get(); }
  void Close() { fd_.Reset(); }
  // Ends its sending side only (a half-close), as "nc HOST PORT </dev/null" does.
  void HalfClose() { ::shutdown(fd_.get(), SHUT_WR); }
  bool Send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Appends what arrives to received() until pred holds, the peer closes or the
  // deadline passes; true when pred held.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred, Ms timeout = Ms(10000)) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!pred(received_)) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        return pred(received_);
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool ReadAtLeast(size_t count, Ms timeout = Ms(10000)) {
    return ReadUntil([count](const std::string& got) { return got.size() >= count; }, timeout);
  }
  // Reads whatever arrives within the given time (for "nothing more arrives" checks).
  void ReadFor(Ms span) {
    ReadUntil([](const std::string&) { return false; }, span);
  }
  // True once the peer closed the connection (read returned 0 or failed).
  bool WaitPeerClosed(Ms timeout) {
    ReadUntil([this](const std::string&) { return closedByPeer_; }, timeout);
    return closedByPeer_;
  }

  const std::string& received() const { return received_; }
  void ClearReceived() { received_.clear(); }

 private:
  explicit Client(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  std::string received_;
  bool closedByPeer_ = false;
};

}  // namespace tarvex::test
