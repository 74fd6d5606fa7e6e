/*
 * Wraps one TCP descriptor held in an atomic, where -1 means none. A listening object goes through
 * Bind and Listen to Accept, which hands back a bare descriptor for another object to take over
 * with AttachHandle. Both addresses are copies cached at those steps, so the getters make no
 * system call, and a length of zero marks an address as unknown. lastError_ holds positive errno
 * values and negative resolver codes side by side, which ErrorText tells apart by sign.
 */
#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

// Empty text stands for an unknown address, a family other than IPv4 and IPv6, or a failed
// conversion.
std::string IpText(const sockaddr_storage& addr, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = {};
  if (len == 0) return {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return {};
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return {};
  } else {
    return {};
  }
  return text;
}

int PortOf(const sockaddr_storage& addr, socklen_t len) {
  if (len == 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

// What Close discards at most before closing, so a peer that keeps sending cannot hold it.
constexpr int kDrainLimit = 64;

}  // namespace

TcpSocket::~TcpSocket() {
  Close();
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept {
  *this = std::move(other);
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this == &other) return *this;
  Close();
  // The exchange leaves -1 in other, so its destructor closes nothing and the descriptor keeps a
  // single owner.
  fd_.store(other.fd_.exchange(-1));
  lastError_ = other.lastError_;
  local_ = other.local_;
  localLen_ = other.localLen_;
  remote_ = other.remote_;
  remoteLen_ = other.remoteLen_;
  other.Reset();
  return *this;
}

void TcpSocket::Reset() {
  localLen_ = 0;
  remoteLen_ = 0;
  local_ = {};
  remote_ = {};
}

bool TcpSocket::Bind(const std::string& address, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = address.empty() ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(address.empty() ? nullptr : address.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM only says that the real reason is in errno, so that is stored instead; it must be
    // read before Close can change it.
    lastError_ = rc == EAI_SYSTEM ? errno : rc;
    Close();
    return false;
  }
  const addrinfo* chosen = found;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (!HandleValid()) {
    const int fd = ::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError_ = errno;
      freeaddrinfo(found);
      return false;
    }
    fd_.store(fd, std::memory_order_release);
  }
  const int on = 1;
  setsockopt(Handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int bound = ::bind(Handle(), chosen->ai_addr, chosen->ai_addrlen);
  // Saved at once, because freeaddrinfo may overwrite errno; chosen points into the list, so the
  // list can't be freed before bind.
  const int bindError = errno;
  freeaddrinfo(found);
  if (bound != 0) {
    lastError_ = bindError;
    Close();
    return false;
  }
  lastError_ = 0;
  // With port "0" the system picks the port, and reading the address back is what lets LocalPort
  // report it.
  ReadAddresses();
  return true;
}

bool TcpSocket::Listen() {
  if (::listen(Handle(), SOMAXCONN) != 0) {
    lastError_ = errno;
    return false;
  }
  lastError_ = 0;
  ReadAddresses();
  return true;
}

bool TcpSocket::CanRead(int timeoutMs) {
  pollfd p{Handle(), POLLIN, 0};
  if (p.fd < 0) {
    lastError_ = EBADF;
    return false;
  }
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    lastError_ = errno;
    return false;
  }
  lastError_ = 0;
  // Hang-up and error count as readable because a read then returns at once and tells the caller
  // which it was.
  return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool TcpSocket::PeerClosed() {
  // POLLRDHUP reports the peer's end of sending even behind unread data, which a read would have
  // to consume first.
  pollfd p{Handle(), POLLRDHUP, 0};
  if (p.fd < 0) return true;
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int TcpSocket::Accept() {
  int handle;
  // The call shortens this length to the size it wrote, so it needs the full capacity again before
  // each accept.
  remoteLen_ = sizeof remote_;
  do {
    handle = ::accept4(Handle(), reinterpret_cast<sockaddr*>(&remote_), &remoteLen_, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) {
    lastError_ = errno;
    remoteLen_ = 0;
    return -1;
  }
  lastError_ = 0;
  return handle;
}

void TcpSocket::AttachHandle(int handle) {
  // Closes the old descriptor before the new one takes its slot; otherwise it would leak.
  Close();
  Reset();
  fd_.store(handle, std::memory_order_release);
  lastError_ = 0;
  ReadAddresses();
}

void TcpSocket::ReadAddresses() {
  localLen_ = sizeof local_;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&local_), &localLen_) != 0) localLen_ = 0;
  remoteLen_ = sizeof remote_;
  // Fails on a socket without a peer, such as a listening one, and so leaves the remote address
  // unknown.
  if (::getpeername(Handle(), reinterpret_cast<sockaddr*>(&remote_), &remoteLen_) != 0) remoteLen_ = 0;
}

int TcpSocket::WaitingData() {
  int waiting = 0;
  if (::ioctl(Handle(), FIONREAD, &waiting) != 0) return 0;
  return waiting;
}

std::size_t TcpSocket::SendAll(const char* data, std::size_t size) {
  const int fd = Handle();
  if (fd < 0) {
    lastError_ = EBADF;
    return 0;
  }
  std::size_t sent = 0;
  lastError_ = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that could end the
    // process. A send may take only part: of 1000 bytes it may accept 600, and the next round
    // offers 400 from offset 600.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A send time-out arrives here as EAGAIN and ends the loop, with sent telling how far it
      // got.
      lastError_ = n < 0 ? errno : EIO;
      break;
    }
  }
  return sent;
}

void TcpSocket::SetSendTimeout(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  setsockopt(Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TcpSocket::SetKeepAlive(int idleSeconds) {
  const int on = 1;
  setsockopt(Handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
}

std::string TcpSocket::ErrorText(int code) {
  switch (code) {
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Can't assign requested address";
    default:
      break;
  }
  if (code < 0) return gai_strerror(code);
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string TcpSocket::LocalIP() const {
  return IpText(local_, localLen_);
}
int TcpSocket::LocalPort() const {
  return PortOf(local_, localLen_);
}
std::string TcpSocket::RemoteIP() const {
  return IpText(remote_, remoteLen_);
}
int TcpSocket::RemotePort() const {
  return PortOf(remote_, remoteLen_);
}

std::string TcpSocket::LocalName() {
  // The zeroed buffer and the size less one keep the name terminated even when the system cuts it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "127.0.0.1";
  return name;
}

// Touches only the atomic descriptor and not lastError_, which the thread using the socket may be
// writing.
void TcpSocket::Shutdown() {
  const int fd = Handle();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpSocket::Close() {
  // Taken out of the shared slot first, so a Shutdown from another thread never reaches
  // a number that is closed (and perhaps reused).
  const UniqueFd owned(fd_.exchange(-1, std::memory_order_acq_rel));
  if (!owned.IsOpen()) return;
  const int fd = owned.Get();
  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0) {
    // Ending the sending direction and emptying the receive queue first lets the peer
    // see an orderly end instead of a reset.
    ::shutdown(fd, SHUT_WR);
    char discard[4096];
    // Takes at most 64 × 4096 = 262144 bytes. MSG_DONTWAIT ends the loop on an empty queue, where
    // a blocking socket would otherwise wait for the peer.
    for (int i = 0; i<kDrainLimit&& ::recv(fd, discard, sizeof discard, MSG_DONTWAIT)> 0; ++i) {
    }
  }
}

}  // namespace tarvex
