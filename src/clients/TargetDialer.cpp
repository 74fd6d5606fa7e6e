#include "clients/TargetDialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/TcpSocket.h"
#include "platform/TextFormat.h"

namespace tarvex {
namespace {

constexpr char kCannotConnect[] = "Cannot connect to client %s: %s";
constexpr char kStillCannotConnect[] = "Still trying to connect to client %s since %s (%d attempts)";
constexpr char kOwnPortRefused[] =
    "Client %s refused: it is this relay's own client port, which would feed it its own stream";

std::string LocalTimeText(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The address and port of a socket address, for comparing two of them.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

}  // namespace

TargetDialer::TargetDialer(Post post, ReportSink report, Connected connected, OwnPort ownPort)
    : post_(std::move(post)),
      report_(std::move(report)),
      connected_(std::move(connected)),
      ownPort_(std::move(ownPort)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

TargetDialer::~TargetDialer() {
  if (resolver_.joinable()) {
    resolver_.request_stop();
    resolver_.join();
  }
}

TargetDialer::Target* TargetDialer::Find(const std::string& name) {
  const auto found =
      std::find_if(targets_.begin(), targets_.end(), [&](const auto& t) { return t->target.name == name; });
  return found == targets_.end() ? nullptr : found->get();
}

std::vector<std::string> TargetDialer::SetTargets(const std::vector<SendTarget>& targets) {
  std::vector<std::string> removed;
  for (const auto& target : targets_) {
    const bool kept = std::any_of(targets.begin(), targets.end(),
                                  [&](const SendTarget& t) { return t.name == target->target.name; });
    if (kept) continue;
    if (target->state == State::kConnected) removed.push_back(target->target.name);
    if (target->socket.Get() >= 0) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, target->socket.Get(), nullptr);
  }
  std::erase_if(targets_, [&](const auto& target) {
    return std::none_of(targets.begin(), targets.end(),
                        [&](const SendTarget& t) { return t.name == target->target.name; });
  });
  const auto now = Clock::now();
  for (const SendTarget& wanted : targets) {
    if (Target* known = Find(wanted.name)) {
      if (known->state == State::kRefused) {
        known->state = State::kWaiting;
        known->nextAttempt = now;
      }
      continue;
    }
    auto target = std::make_unique<Target>();
    target->target = wanted;
    target->nextAttempt = now;
    targets_.push_back(std::move(target));
  }
  Tick();
  return removed;
}

void TargetDialer::Established(const std::string& name) {
  Target* target = Find(name);
  if (!target || target->state != State::kConnected) return;
  target->outageTold = false;
  target->attempts = 0;
}

void TargetDialer::Unusable(const std::string& name, const std::string& reason) {
  Target* target = Find(name);
  if (!target || target->state != State::kConnected) return;
  Failed(*target, reason);
}

void TargetDialer::Disconnected(const std::string& name) {
  Target* target = Find(name);
  if (!target || target->state != State::kConnected) return;
  target->state = State::kWaiting;
  target->nextAttempt = Clock::now() + kRetryEvery;
}

int TargetDialer::TimeoutMs() const {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (const auto& target : targets_) {
    std::optional<Clock::time_point> due;
    if (target->state == State::kWaiting) due = target->nextAttempt;
    if (target->state == State::kConnecting) due = target->connectDeadline;
    if (due && (!next || *due < *next)) next = due;
  }
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void TargetDialer::Tick() {
  const auto now = Clock::now();
  for (auto& target : targets_) {
    if (target->state == State::kWaiting && now >= target->nextAttempt) StartAttempt(*target);
    if (target->state == State::kConnecting && now >= target->connectDeadline) {
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, target->socket.Get(), nullptr);
      target->socket.Reset();
      target->lastReason = TcpSocket::ErrorText(ETIMEDOUT);
      ConnectNext(*target);
    }
  }
}

void TargetDialer::StartAttempt(Target& target) {
  target.state = State::kResolving;
  target.attempt = ++lastAttempt_;
  {
    MutexLock lock(questionsMutex_);
    questions_.push_back({target.target.name, target.attempt, target.target.host, target.target.port});
  }
  questionsChanged_.notify_one();
  if (!resolver_.joinable()) resolver_ = std::jthread([this](const std::stop_token& stop) { Resolve(stop); });
}

void TargetDialer::Resolve(const std::stop_token& stop) {
  while (true) {
    Question question;
    {
      MutexLock lock(questionsMutex_);
      if (!questionsChanged_.wait(lock.Native(), stop,
                                  [this]() REQUIRES(questionsMutex_) { return !questions_.empty(); }))
        return;
      question = std::move(questions_.front());
      questions_.pop_front();
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int error =
        ::getaddrinfo(question.host.c_str(), std::to_string(question.port).c_str(), &hints, &found);
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
    for (const addrinfo* entry = found; error == 0 && entry; entry = entry->ai_next) {
      if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage address{};
      std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
      addresses.push_back(address);
      lengths.push_back(entry->ai_addrlen);
    }
    if (found) ::freeaddrinfo(found);
    if (stop.stop_requested()) return;
    post_([this, name = std::move(question.name), attempt = question.attempt, error,
           addresses = std::move(addresses), lengths = std::move(lengths)]() mutable {
      Resolved(name, attempt, error, std::move(addresses), std::move(lengths));
    });
  }
}

void TargetDialer::Resolved(const std::string& name, std::uint64_t attempt, int error,
                            std::vector<sockaddr_storage> addresses, std::vector<socklen_t> lengths) {
  Target* target = Find(name);
  if (!target || target->state != State::kResolving || target->attempt != attempt) return;
  if (error != 0 || addresses.empty()) {
    Failed(*target, error != 0 ? ::gai_strerror(error) : "no address");
    return;
  }
  target->addresses = std::move(addresses);
  target->lengths = std::move(lengths);
  target->nextAddress = 0;
  target->lastReason.clear();
  ConnectNext(*target);
}

void TargetDialer::ConnectNext(Target& target) {
  while (target.nextAddress < target.addresses.size()) {
    const std::size_t i = target.nextAddress++;
    const auto& address = target.addresses[i];
    UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) {
      target.lastReason = TcpSocket::ErrorText(errno);
      continue;
    }
    const int result =
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), target.lengths[i]);
    if (result != 0 && errno != EINPROGRESS) {
      target.lastReason = TcpSocket::ErrorText(errno);
      continue;
    }
    target.socket = std::move(socket);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.ptr = &target;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, target.socket.Get(), &event) != 0) {
      target.lastReason = TcpSocket::ErrorText(errno);
      target.socket.Reset();
      continue;
    }
    target.state = State::kConnecting;
    target.connectDeadline = Clock::now() + kConnectDeadline;
    return;
  }
  Failed(target, target.lastReason.empty() ? "no address" : target.lastReason);
}

void TargetDialer::HandleReady() {
  std::array<epoll_event, 16> events{};
  const int count = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < count; ++i) {
    auto* tag = static_cast<Target*>(events[static_cast<std::size_t>(i)].data.ptr);
    // A target removed in this turn left the set; its socket went with it.
    const bool known =
        std::any_of(targets_.begin(), targets_.end(), [tag](const auto& t) { return t.get() == tag; });
    if (known && tag->state == State::kConnecting) Finished(*tag);
  }
}

void TargetDialer::Finished(Target& target) {
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, target.socket.Get(), nullptr);
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(target.socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    target.socket.Reset();
    target.lastReason = TcpSocket::ErrorText(error);
    ConnectNext(target);
    return;
  }
  if (ReachesOwnPort(target.socket.Get())) {
    target.socket.Reset();
    target.state = State::kRefused;
    if (report_) report_(ReportKind::kError, FormatText(kOwnPortRefused, target.target.name.c_str()));
    return;
  }
  target.state = State::kConnected;
  connected_(target.target.name, std::move(target.socket));
}

bool TargetDialer::ReachesOwnPort(int fd) const {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return false;
  if (!ownPort_ || !ownPort_(PortOf(peer))) return false;
  // The peer is this machine when it has the address this end has; then the port is ours,
  // as no other program can listen on it beside the relay.
  sockaddr_storage peerAtLocalPort = peer;
  if (peer.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(peerAtLocalPort).sin_port = reinterpret_cast<sockaddr_in&>(local).sin_port;
  else if (peer.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(peerAtLocalPort).sin6_port =
        reinterpret_cast<sockaddr_in6&>(local).sin6_port;
  return SameEndpoint(peerAtLocalPort, local);
}

void TargetDialer::Failed(Target& target, const std::string& reason) {
  target.state = State::kWaiting;
  target.nextAttempt = Clock::now() + kRetryEvery;
  ++target.attempts;
  if (!target.outageTold) {
    target.outageTold = true;
    target.outageSince = std::time(nullptr);
    target.stillToldAt = Clock::now();
    if (report_)
      report_(ReportKind::kError, FormatText(kCannotConnect, target.target.name.c_str(), reason.c_str()));
    return;
  }
  if (Clock::now() - target.stillToldAt < kStillFailingEvery) return;
  target.stillToldAt = Clock::now();
  if (report_)
    report_(ReportKind::kMessage, FormatText(kStillCannotConnect, target.target.name.c_str(),
                                             LocalTimeText(target.outageSince).c_str(), target.attempts));
}

}  // namespace tarvex
