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

  // A connection taken while the one before was read is served first.
  while (waiting_.empty()) {
    if (stopRequested()) return false;
    std::array<pollfd, 2> waits{{{listener_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}}};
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
      return;  // nothing more waits (or no descriptor: tried again at the next look)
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
    waiting_.push_back(std::move(accepted));
    if (waiting_.size() > kMaxWaiting) waiting_.pop_front();
  }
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
    report(ReportKind::kMessage, "PBX connection from " + connection_.address);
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
    AcceptWaiting();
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
      connection_.fd.Reset();
      if (report)
        report(ReportKind::kMessage, "The PBX closed its connection from " + connection_.address +
                                         (reason.empty() ? std::string() : ": " + reason));
      return ReadStatus::kEnded;
    }
    const ssize_t n = ::recv(connection_.fd.Get(), buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      lastHeard_ = Clock::now();
      return ReadStatus::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    const bool nothing = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // The exchange connected again: the old connection is read to its end, or, while it
    // lives, until it has been quiet a while (an empty queue is no proof that nothing
    // more is on its way: the exchange may still be sending on it), then replaced.
    if (!waiting_.empty() && (!nothing || Clock::now() >= ReplaceDue())) {
      TakeNext();
      continue;
    }
    if (nothing) return ReadStatus::kNothing;
    connection_.endReason = n == 0 ? std::string() : SystemReason(errno);
    connection_.endedAt = Clock::now();
  }
}

void ListeningInput::Wait(int wakeFd, int timeoutMs) {
  // An ended connection stays readable (its end): only its successor is waited for.
  const int connection = connection_.endedAt ? -1 : connection_.fd.Get();
  std::array<pollfd, 3> waits{{{connection, POLLIN, 0}, {listener_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}}};
  ::poll(waits.data(), waits.size(), WaitTimeout(timeoutMs));
  FlushRefusals();
  if (waits[1].revents != 0) AcceptWaiting();
}

bool ListeningInput::Write(const std::string& bytes) {
  if (!connection_.fd.IsOpen()) return false;
  return ::send(connection_.fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(bytes.size());
}

void ListeningInput::Close() {
  connection_.fd.Reset();
  waiting_.clear();
}

}  // namespace tarvex
