#include "pbx/ListeningInput.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "display/Report.h"
#include "platform/InetSocket.h"
#include "platform/SystemReason.h"

namespace tarvex {
namespace {

// An address as text; an IPv4 address mapped into IPv6 reads as the IPv4 address.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
      ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

// What one read of a connection found.
struct Received {
  enum class Kind { kData, kNothing, kEnded, kFailed } kind = Kind::kNothing;
  std::size_t bytes = 0;
  std::string why;  // kFailed: the reason
};

Received ReceivePlain(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n > 0) return {Received::Kind::kData, static_cast<std::size_t>(n), {}};
    if (n == 0) return {Received::Kind::kEnded, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {Received::Kind::kFailed, 0, SystemReason(errno)};
  }
}

Received ReceiveTls(TlsSession& session, bool& wantsWrite, char* buffer, std::size_t size) {
  const TlsSession::Result result = session.Receive(buffer, size);
  wantsWrite = result.status == TlsSession::Status::kWantWrite;
  switch (result.status) {
    case TlsSession::Status::kDone:
      if (result.bytes == 0) return {};
      return {Received::Kind::kData, result.bytes, {}};
    case TlsSession::Status::kWantRead:
    case TlsSession::Status::kWantWrite:
      return {};
    case TlsSession::Status::kClosed:
      return {Received::Kind::kEnded, 0, {}};
    case TlsSession::Status::kFailed:
      break;
  }
  return {Received::Kind::kFailed, 0, "TLS: " + session.FailureText()};
}

short EventsOf(bool wantsWrite) {
  return wantsWrite ? POLLOUT : POLLIN;
}

constexpr char kTooManyHandshakes[] = "too many TLS handshakes at once";

}  // namespace

bool ListeningInput::Listen(int port, Failure& failure) {
  if (listener_.IsOpen() && boundPort_ == port) return true;
  listener_.Reset();
  int lastError = 0;
  // Both families on one socket where the system has IPv6; IPv4 alone where not.
  for (const int family : {AF_INET6, AF_INET}) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) {
      lastError = errno;
      continue;
    }
    int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      int off = 0;
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *a;
    }
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.Get(), 64) != 0) {
      lastError = errno;
      // Without IPv6 the IPv4 socket follows; a port in use fails the same on both.
      if (lastError != EAFNOSUPPORT && lastError != EADDRNOTAVAIL) break;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    listeningPort_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listener_ = std::move(fd);
    boundPort_ = port;
    if (report)
      report(ReportKind::kMessage,
             "Listening for the PBX's connection on port " + std::to_string(listeningPort_));
    return true;
  }
  failure = {"PbxIPport", port, "cannot listen: " + SystemReason(lastError)};
  return false;
}

bool ListeningInput::Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested,
                          int wakeFd, Failure& failure) {
  if (params.host.empty()) {
    failure = {"PbxIPaddr", 0, "no address given: the exchange's address is needed to accept its connection"};
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(params.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    failure = {"PbxIPaddr " + params.host, 0, rc != 0 ? ::gai_strerror(rc) : "host not found"};
    return false;
  }
  allowed_.clear();
  for (const addrinfo* a = found; a; a = a->ai_next) allowed_.insert(AddressText(a->ai_addr));
  ::freeaddrinfo(found);
  if (!Listen(params.port & 0xFFFF, failure)) return false;
  if (tls_ != params.tls) handshaking_.clear();  // begun with credentials no longer in force
  tls_ = params.tls;

  // A connection taken while the one before was read is served first.
  while (waiting_.empty()) {
    if (stopRequested()) return false;
    std::vector<pollfd> waits{{listener_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (const Peer& peer : handshaking_) waits.push_back({peer.fd.Get(), EventsOf(peer.tlsWantsWrite), 0});
    ::poll(waits.data(), waits.size(), WaitTimeout(-1));
    FlushRefusals();
    if (stopRequested()) return false;
    AcceptWaiting();
  }
  TakeNext();
  readsSinceLook_ = 0;
  return true;
}

void ListeningInput::AcceptWaiting() {
  for (int taken = 0; taken < kMaxAcceptsPerTurn; ++taken) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // nothing more waits (or no descriptor: tried again at the next look)
    }
    Peer accepted;
    accepted.fd = UniqueFd(fd);
    accepted.address = AddressText(reinterpret_cast<sockaddr*>(&peer));
    accepted.arrived = Clock::now();
    if (allowed_.count(accepted.address) == 0) {
      // Counted before the close, so whoever sees the close sees the count.
      if (refusedPeers) refusedPeers->fetch_add(1, std::memory_order_relaxed);
      accepted.fd.Reset();
      for (const std::string& line : refusals_.Refused(accepted.address, Clock::now()))
        if (report) report(ReportKind::kError, line);
      continue;
    }
    EnableKeepAlive(fd);
    if (tls_) {
      try {
        accepted.tls = TlsSession::Accepting(fd, tls_);
      } catch (const TlsError& e) {
        RefuseHandshake(accepted, e.what());
        continue;
      }
      handshaking_.push_back(std::move(accepted));
      if (handshaking_.size() > kMaxHandshakes) {
        RefuseHandshake(handshaking_.front(), kTooManyHandshakes);
        handshaking_.pop_front();
      }
      continue;
    }
    waiting_.push_back(std::move(accepted));
    if (waiting_.size() > kMaxWaiting) waiting_.pop_front();
  }
  StepHandshakes();
}

void ListeningInput::StepHandshakes() {
  const auto now = Clock::now();
  std::erase_if(handshaking_, [&](Peer& peer) {
    if (now >= peer.arrived + TlsSession::kHandshakeDeadline) {
      RefuseHandshake(
          peer, "no TLS handshake within " + std::to_string(TlsSession::kHandshakeDeadline.count()) + " s");
      return true;
    }
    const TlsSession::Status status = peer.tls->Handshake();
    switch (status) {
      case TlsSession::Status::kWantRead:
      case TlsSession::Status::kWantWrite:
        peer.tlsWantsWrite = status == TlsSession::Status::kWantWrite;
        return false;
      case TlsSession::Status::kDone:
        peer.tlsWantsWrite = false;
        // Its quiet time for a replacement counts from when it can carry records.
        peer.arrived = now;
        waiting_.push_back(std::move(peer));
        if (waiting_.size() > kMaxWaiting) waiting_.pop_front();
        return true;
      case TlsSession::Status::kClosed:
      case TlsSession::Status::kFailed:
        break;
    }
    // A copy: the session, whose text it is, goes before the refusal is told.
    RefuseHandshake(peer, std::string(peer.tls->FailureText()));
    return true;
  });
}

void ListeningInput::RefuseHandshake(Peer& peer, const std::string& why) {
  if (refusedPeers) refusedPeers->fetch_add(1, std::memory_order_relaxed);
  peer.tls.reset();
  peer.fd.Reset();
  for (const std::string& line : refusals_.Refused(peer.address, Clock::now(), why))
    if (report) report(ReportKind::kError, line);
}

void ListeningInput::FlushRefusals() {
  if (auto summary = refusals_.Flush(Clock::now()); summary && report) report(ReportKind::kError, *summary);
  if (auto summary = reconnects_.Flush(Clock::now()); summary && report)
    report(ReportKind::kMessage, *summary);
}

void ListeningInput::TakeNext() {
  const bool replacing = connection_.fd.IsOpen();
  connection_ = std::move(waiting_.front());
  waiting_.pop_front();
  lastHeard_ = Clock::now();
  if (!report) return;
  if (!replacing) {
    std::string line = "PBX connection from " + connection_.address;
    if (connection_.tls) {
      line += ", " + connection_.tls->Protocol();
      if (const std::string name = connection_.tls->PeerName(); !name.empty()) line += " as " + name;
    }
    report(ReportKind::kMessage, line);
    return;
  }
  for (const std::string& line : reconnects_.Reconnected(connection_.address, lastHeard_))
    report(ReportKind::kMessage, line);
}

ListeningInput::Clock::time_point ListeningInput::ReplaceDue() const {
  if (waiting_.empty()) return Clock::time_point::max();
  return std::max(lastHeard_, waiting_.front().arrived) + kQuietBeforeReplace;
}

int ListeningInput::WaitTimeout(int timeoutMs) const {
  static_assert(std::is_same_v<RefusalLines::Clock, Clock> && std::is_same_v<ReconnectLines::Clock, Clock>);
  auto due = std::min(refusals_.FlushDue(), reconnects_.FlushDue());
  for (const Peer& peer : handshaking_) due = std::min(due, peer.arrived + TlsSession::kHandshakeDeadline);
  if (connection_.fd.IsOpen())
    due = std::min(due, connection_.endedAt ? *connection_.endedAt + kReconnectGrace : ReplaceDue());
  if (due == Clock::time_point::max()) return timeoutMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() + 1;
  const int leftMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  return timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
}

PbxInput::ReadStatus ListeningInput::Read(char* buffer, std::size_t size, std::size_t& count,
                                          std::string& reason) {
  // A connection that keeps sending never lets the wait run: look for new ones now and then.
  if (++readsSinceLook_ >= kReadsPerAcceptLook) {
    readsSinceLook_ = 0;
    AcceptWaiting();  // and the handshakes in progress
  }
  for (;;) {
    if (!connection_.fd.IsOpen()) return ReadStatus::kEnded;
    if (connection_.endedAt) {
      // The exchange ended this one: its next connection takes over without the link
      // ever showing it away, or the grace ends and so does the input.
      if (!waiting_.empty()) {
        TakeNext();
        continue;
      }
      if (Clock::now() < *connection_.endedAt + kReconnectGrace) return ReadStatus::kNothing;
      reason = connection_.endReason;
      connection_.tls.reset();
      connection_.fd.Reset();
      if (report)
        report(ReportKind::kMessage, "The PBX closed its connection from " + connection_.address +
                                         (reason.empty() ? std::string() : ": " + reason));
      return ReadStatus::kEnded;
    }
    const Received got = connection_.tls
                             ? ReceiveTls(*connection_.tls, connection_.tlsWantsWrite, buffer, size)
                             : ReceivePlain(connection_.fd.Get(), buffer, size);
    if (got.kind == Received::Kind::kData) {
      count = got.bytes;
      lastHeard_ = Clock::now();
      return ReadStatus::kData;
    }
    const bool nothing = got.kind == Received::Kind::kNothing;
    // The exchange connected again: the old connection is read to its end, or, while it
    // lives, until it has been quiet a while (an empty queue is no proof that nothing
    // more is on its way: the exchange may still be sending on it), then replaced.
    if (!waiting_.empty() && (!nothing || Clock::now() >= ReplaceDue())) {
      TakeNext();
      continue;
    }
    if (nothing) return ReadStatus::kNothing;
    connection_.endReason = got.why;
    connection_.endedAt = Clock::now();
  }
}

void ListeningInput::Wait(int wakeFd, int timeoutMs) {
  // An ended connection stays readable (its end): only its successor is waited for.
  const int connection = connection_.endedAt ? -1 : connection_.fd.Get();
  // Bytes the session decrypted already are read without a socket event.
  const bool buffered = connection_.tls && !connection_.endedAt && connection_.tls->HasBufferedInput();
  std::vector<pollfd> waits{{connection, EventsOf(connection_.tlsWantsWrite), 0},
                            {listener_.Get(), POLLIN, 0},
                            {wakeFd, POLLIN, 0}};
  for (const Peer& peer : handshaking_) waits.push_back({peer.fd.Get(), EventsOf(peer.tlsWantsWrite), 0});
  ::poll(waits.data(), waits.size(), buffered ? 0 : WaitTimeout(timeoutMs));
  FlushRefusals();
  if (waits[1].revents != 0)
    AcceptWaiting();
  else if (!handshaking_.empty())
    StepHandshakes();
}

bool ListeningInput::Write(const std::string& bytes) {
  if (!connection_.fd.IsOpen()) return false;
  if (connection_.tls) {
    const TlsSession::Result sent = connection_.tls->Send(bytes.data(), bytes.size());
    return sent.status == TlsSession::Status::kDone && sent.bytes == bytes.size();
  }
  return ::send(connection_.fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(bytes.size());
}

void ListeningInput::Close() {
  connection_.tls.reset();
  connection_.fd.Reset();
  waiting_.clear();
  handshaking_.clear();
}

}  // namespace tarvex
