#pragma once
// Ports on 127.0.0.1 that a test keeps for its whole length (HeldPort, ReservedPort).
//
// HeldPort is a listener that never accepts; ReservedPort is a port where nothing
// listens until a program binds it. A test never takes a "free" port by binding and
// releasing one: under `ctest -j` another test could take it in between.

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
  explicit HeldPort(int backlog = 16) : HeldPort(backlog, 0) {}
  // A listener on the given port, for a test that must keep a program from a known port
  // (its default); throws when the port is taken.
  static HeldPort At(int port) { return HeldPort(16, port); }

 private:
  HeldPort(int backlog, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = Loopback(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), backlog) != 0)
      throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
    port_ = BoundPortOf(fd_.get());
  }

 public:
  int port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  int port_ = 0;
};

// A port kept by a socket that is bound (with SO_REUSEADDR) but never listens, for the
// object's whole life: on every address of both families where the system has IPv6
// (a dual-stack socket), else on 127.0.0.1. While nobody listens there, connections
// to it are refused. The system gives the port to no one else: binding port 0 and
// connecting never pick a port that a socket is bound to, and a plain bind of it
// fails. A program that binds it with SO_REUSEADDR, as tarvex and tarvex-pbxsim do,
// may still listen on it (on 127.0.0.1, or dual-stack as the listening PBX input
// does: a port kept on IPv4 alone could meet another process's IPv6 connection there),
// and when that program closes it the port is closed again (still kept). For the
// tests that need a port known before its listener starts, or a port that stays
// closed; every other test lets the program bind port 0 and reads the bound port back.
class ReservedPort {
 public:
  ReservedPort() {
    const int on = 1, off = 0;
    fd_ = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (fd_.valid() && ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      sockaddr_in6 bound{};
      socklen_t length = sizeof bound;
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
      port_ = ntohs(bound.sin6_port);
      return;
    }
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(0);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("cannot reserve a port: ") + std::strerror(errno));
    port_ = BoundPortOf(fd_.get());
  }
  int port() const { return port_; }

 private:
  Fd fd_;
  int port_ = 0;
};

// True when a TCP connection to 127.0.0.1:port is accepted; the connection is closed again.
inline bool CanConnect(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = Loopback(port);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace tarvex::test
