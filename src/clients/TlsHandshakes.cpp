/*
 * Drives TLS handshakes without blocking, one heap entry per connection, whose address the epoll
 * set hands back with each event. Begin or BeginDialled fills an entry, and Add registers it and
 * takes the first step at once. After that HandleReady steps it on socket events, and Tick ends it
 * at its deadline. An entry leaves through ready_ or refused_, is marked finished, and is erased
 * by RemoveFinished only once no event or loop can still point at it.
 */
#include "clients/TlsHandshakes.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/TextFormat.h"

namespace tarvex {
namespace {

constexpr char kNoHandshakeInTime[] = "no TLS handshake within %d s";
constexpr char kTooManyHandshakes[] = "no TLS handshake within %.1f s while %d others waited";
constexpr char kHandshakesFull[] = "%d TLS handshakes are in progress";
constexpr int kMaxEventsPerCall = 64;

// Just the direction the handshake waits for is watched: a socket with nothing to send is nearly
// always writable, so EPOLLOUT left on would wake the loop without pause.
std::uint32_t EventsFor(TlsSession::Status status) {
  return status == TlsSession::Status::kWantWrite ? EPOLLOUT : EPOLLIN;
}

}  // namespace

TlsHandshakes::TlsHandshakes(Refused refused, Ready ready)
    : refused_(std::move(refused)), ready_(std::move(ready)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_.IsOpen()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

void TlsHandshakes::Begin(TcpSocket socket, std::string ip) {
  if (!credentials_ || !MakeRoom()) {
    socket.Close();
    refused_(ip, false, FormatText(kHandshakesFull, static_cast<int>(pending_.size())));
    return;
  }
  auto pending = std::make_unique<Pending>();
  // Read before the move below; the session is then made on this same descriptor number.
  const int handle = socket.Handle();
  ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) | O_NONBLOCK);
  pending->socket = std::move(socket);
  pending->ip = std::move(ip);
  pending->session = TlsSession::Accepting(handle, credentials_);
  Add(std::move(pending));
}

// Takes neither credentials_ nor MakeRoom: the session comes ready made, and the socket's blocking
// mode stays as the caller set it.
void TlsHandshakes::BeginDialled(TcpSocket socket, std::string name, std::unique_ptr<TlsSession> session) {
  auto pending = std::make_unique<Pending>();
  pending->socket = std::move(socket);
  pending->ip = std::move(name);
  pending->session = std::move(session);
  pending->dialled = true;
  Add(std::move(pending));
}

void TlsHandshakes::Add(std::unique_ptr<Pending> pending) {
  const int handle = pending->socket.Handle();
  pending->started = Clock::now();
  pending->deadline = pending->started + kHandshakeDeadline;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = pending.get();
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, handle, &event);
  pending_.push_back(std::move(pending));
  // Registered first, because Step modifies the existing epoll entry. Stepping now matters for a
  // dialled connection: the TLS client speaks first, so waiting for input would stall it.
  Step(*pending_.back());
  RemoveFinished();
}

bool TlsHandshakes::MakeRoom() {
  if (pending_.size() < kMaxHandshakes) return true;
  Pending* oldest = nullptr;
  for (const auto& pending : pending_)
    if (!pending->finished && !pending->dialled && (!oldest || pending->started < oldest->started))
      oldest = pending.get();
  // Nothing here may be ended, as dialled entries never make way, so the new handshake is let in
  // above the bound.
  if (!oldest) return true;
  const auto took = Clock::now() - oldest->started;
  if (took < kMakesWayAfter) return false;
  // With 64 entries and the oldest begun 1.5 s ago, the reason reads 1.5 s while 63 others waited;
  // at 0.9 s the newcomer is refused instead.
  Fail(*oldest, FormatText(kTooManyHandshakes, std::chrono::duration<double>(took).count(),
                           static_cast<int>(pending_.size() - 1)));
  RemoveFinished();
  return true;
}

void TlsHandshakes::HandleReady() {
  std::array<epoll_event, kMaxEventsPerCall> events{};
  // A timeout of 0 never blocks, and a failure gives -1, which skips the loop. Sockets beyond the
  // 64 stay ready for the next call.
  const int count = ::epoll_wait(epoll_.Get(), events.data(), kMaxEventsPerCall, 0);
  for (int i = 0; i < count; ++i) {
    auto& pending = *static_cast<Pending*>(events[i].data.ptr);
    if (!pending.finished) Step(pending);
  }
  // Only now: events of this call may name the ones that finished.
  RemoveFinished();
}

void TlsHandshakes::Step(Pending& pending) {
  const TlsSession::Status status = pending.session->Handshake();
  switch (status) {
    case TlsSession::Status::kDone:
      pending.finished = true;
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, pending.socket.Handle(), nullptr);
      ready_(std::move(pending.socket), std::move(pending.ip), pending.dialled, std::move(pending.session));
      return;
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
      // A copy: the session, whose text it is, goes before the refusal is told.
      Fail(pending, std::string(pending.session->FailureText()));
      return;
  }
}

void TlsHandshakes::Fail(Pending& pending, const std::string& why) {
  pending.finished = true;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, pending.socket.Handle(), nullptr);
  // The session goes before the descriptor it writes to.
  pending.session.reset();
  pending.socket.Close();
  refused_(pending.ip, pending.dialled, why);
}

void TlsHandshakes::Tick() {
  if (pending_.empty()) return;
  const auto now = Clock::now();
  for (auto& pending : pending_) {
    // The deadline is set once in Add, so a client that trickles bytes cannot extend it.
    if (!pending->finished && now >= pending->deadline)
      Fail(*pending, FormatText(kNoHandshakeInTime, static_cast<int>(kHandshakeDeadline.count())));
  }
  RemoveFinished();
}

void TlsHandshakes::RemoveFinished() {
  std::erase_if(pending_, [](const std::unique_ptr<Pending>& pending) { return pending->finished; });
}

int TlsHandshakes::TimeoutMs() const {
  if (pending_.empty()) return -1;
  auto next = pending_.front()->deadline;
  for (const auto& pending : pending_) next = std::min(next, pending->deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // The cast drops part milliseconds, so one is added to avoid waking just early: 4.6 ms left
  // becomes 4, then 5. A deadline well past clamps to 0, never to the negative that means no
  // timeout.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, kHandshakeDeadline.count() * 1000));
}

}  // namespace tarvex
