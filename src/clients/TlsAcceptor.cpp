#include "clients/TlsAcceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/TextFormat.h"

namespace tarvex {
namespace {

constexpr char kCannotAcceptTlsAt[] = "Cannot accept TLS requests at %s:%d: %s";
constexpr char kNoHandshakeInTime[] = "no TLS handshake within %d s";
constexpr char kTooManyHandshakes[] = "no TLS handshake within %.1f s while %d others waited";
// Connections taken per call, so a storm of them cannot hold up the hub's loop.
constexpr int kMaxAcceptsPerCall = 64;
constexpr int kMaxEventsPerCall = 64;

void MakeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::uint32_t EventsFor(TlsSession::Status status) {
  return status == TlsSession::Status::kWantWrite ? EPOLLOUT : EPOLLIN;
}

}  // namespace

TlsAcceptor::TlsAcceptor(Hooks hooks) : hooks_(std::move(hooks)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_.IsOpen()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

TlsAcceptor::~TlsAcceptor() { Close(); }

std::pair<std::string, int> TlsAcceptor::Listen(const std::string& address, int port,
                                                std::shared_ptr<const TlsCredentials> credentials) {
  WatchListener(false);
  listener_.Close();
  boundPort_ = 0;
  credentials_ = std::move(credentials);
  TcpBlockSocket socket;
  const std::string host = address.empty() ? TcpBlockSocket::LocalName() : address;
  if (!socket.Bind(host, std::to_string(port)) || !socket.Listen())
    throw std::runtime_error(
        FormatText(kCannotAcceptTlsAt, host.c_str(), port, socket.LastErrorDesc().c_str()));
  MakeNonBlocking(socket.Handle());
  listener_ = std::move(socket);
  boundPort_ = listener_.LocalPort();
  WatchListener(true);
  return {listener_.LocalIP(), boundPort_};
}

void TlsAcceptor::Close() {
  WatchListener(false);
  listener_.Close();
  boundPort_ = 0;
  pending_.clear();
}

void TlsAcceptor::SetCredentials(std::shared_ptr<const TlsCredentials> credentials) {
  credentials_ = std::move(credentials);
}

void TlsAcceptor::WatchListener(bool watch) {
  if (!listener_.HandleValid() || watch == listenerWatched_) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &listener_;
  ::epoll_ctl(epoll_.Get(), watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.Handle(), &event);
  listenerWatched_ = watch;
}

void TlsAcceptor::HandleReady() {
  std::array<epoll_event, kMaxEventsPerCall> events{};
  const int count = ::epoll_wait(epoll_.Get(), events.data(), kMaxEventsPerCall, 0);
  for (int i = 0; i < count; ++i) {
    if (events[i].data.ptr == &listener_) {
      AcceptSome();
      continue;
    }
    auto& pending = *static_cast<Pending*>(events[i].data.ptr);
    if (!pending.finished) Step(pending);
  }
  RemoveFinished();
}

void TlsAcceptor::AcceptSome() {
  for (int i = 0; i < kMaxAcceptsPerCall; ++i) {
    if (!MakeRoom()) break;
    if (hooks_.descriptorsLeft && !hooks_.descriptorsLeft()) break;
    const int handle = listener_.Accept();
    if (handle < 0) break;
    std::string ip = listener_.RemoteIP();
    if (hooks_.allows && !hooks_.allows(ip)) {
      ::close(handle);
      hooks_.refuse(ip, "");
      continue;
    }
    auto pending = std::make_unique<Pending>();
    pending->socket.AttachHandle(handle);
    pending->ip = std::move(ip);
    MakeNonBlocking(handle);
    pending->session = TlsSession::Accepting(handle, credentials_);
    pending->started = Clock::now();
    pending->deadline = pending->started + kHandshakeDeadline;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = pending.get();
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, handle, &event);
    pending_.push_back(std::move(pending));
    Step(*pending_.back());
  }
  // The finished ones go at the end of HandleReady: events of this call may name them.
}

TlsAcceptor::Pending* TlsAcceptor::Oldest() const {
  Pending* oldest = nullptr;
  for (const auto& pending : pending_)
    if (!pending->finished && (!oldest || pending->started < oldest->started)) oldest = pending.get();
  return oldest;
}

bool TlsAcceptor::MakeRoom() {
  std::size_t inProgress = 0;
  for (const auto& pending : pending_) inProgress += pending->finished ? 0 : 1;
  if (inProgress < kMaxHandshakes) return true;
  Pending* oldest = Oldest();
  const auto took = Clock::now() - oldest->started;
  if (took < kMakesWayAfter) {
    // Full of young handshakes: the rest wait in the system's backlog for a while.
    WatchListener(false);
    return false;
  }
  const double seconds = std::chrono::duration<double>(took).count();
  Fail(*oldest, FormatText(kTooManyHandshakes, seconds, static_cast<int>(inProgress - 1)));
  return true;
}

void TlsAcceptor::Step(Pending& pending) {
  const TlsSession::Status status = pending.session->Handshake();
  switch (status) {
    case TlsSession::Status::kDone: {
      pending.finished = true;
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, pending.socket.Handle(), nullptr);
      hooks_.ready(std::move(pending.socket), std::move(pending.ip), std::move(pending.session));
      return;
    }
    case TlsSession::Status::kWantRead:
    case TlsSession::Status::kWantWrite: {
      epoll_event event{};
      event.events = EventsFor(status);
      event.data.ptr = &pending;
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, pending.socket.Handle(), &event);
      return;
    }
    case TlsSession::Status::kClosed:
    case TlsSession::Status::kFailed:
      Fail(pending, pending.session->FailureText());
      return;
  }
}

void TlsAcceptor::Fail(Pending& pending, std::string why) {
  pending.finished = true;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, pending.socket.Handle(), nullptr);
  // The session goes before the descriptor it writes to.
  pending.session.reset();
  pending.socket.Close();
  hooks_.refuse(pending.ip, why);
}

void TlsAcceptor::Tick() {
  if (pending_.empty()) return;
  const auto now = Clock::now();
  for (auto& pending : pending_) {
    if (!pending->finished && now >= pending->deadline)
      Fail(*pending, FormatText(kNoHandshakeInTime, static_cast<int>(kHandshakeDeadline.count())));
  }
  RemoveFinished();
}

void TlsAcceptor::RemoveFinished() {
  std::erase_if(pending_, [](const std::unique_ptr<Pending>& pending) { return pending->finished; });
  // Listening again once there is room, or once the oldest may make way.
  if (pending_.size() < kMaxHandshakes || Clock::now() - Oldest()->started >= kMakesWayAfter)
    WatchListener(true);
}

int TlsAcceptor::TimeoutMs() const {
  if (pending_.empty()) return -1;
  auto next = pending_.front()->deadline;
  for (const auto& pending : pending_) next = std::min(next, pending->deadline);
  // While full and not listening, the moment the oldest may make way.
  if (!listenerWatched_ && pending_.size() >= kMaxHandshakes) next = std::min(next, Oldest()->started + kMakesWayAfter);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, kHandshakeDeadline.count() * 1000));
}

}  // namespace tarvex
