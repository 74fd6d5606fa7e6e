#pragma once
// Ports on 127.0.0.1 for the tests: a listener that never accepts (HeldPort), and
// whether a port takes connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Fd.h"

namespace tarvex::test {

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The port a bound socket has.
inline int BoundPortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// A listening socket on 127.0.0.1 at a port the system picks, which never accepts by
// itself (a test may accept on fd()). Connections to it are made and queue; with a
// backlog of 0 one queued connection fills it, and later connects then hang. A
// program that binds its port fails with "Address already in use".
class HeldPort {
 public:
  explicit HeldPort(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = Loopback(0);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), backlog) != 0)
      throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
    port_ = BoundPortOf(fd_.get());
  }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  void Release() { fd_.Reset(); }

 private:
  Fd fd_;
  int port_ = 0;
};

// A port that was free a moment ago (for a child process that must bind it itself).
inline int FreePort() {
  HeldPort held;
  return held.port();
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int ClosedPort() {
  return FreePort();
}

// True when a TCP connection to 127.0.0.1:port is accepted; the connection is closed again.
inline bool CanConnect(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = Loopback(port);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace tarvex::test
