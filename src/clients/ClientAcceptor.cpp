#include "clients/ClientAcceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/OpenDescriptors.h"
#include "platform/TextFormat.h"
#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

constexpr char kCannotAccept[] = "Cannot accept clients: %s";
constexpr char kDescriptorsKept[] =
    "%d of %d file descriptors in use, the rest are kept for the PBX link and the logs";
constexpr char kCannotAcceptRequestsAt[] = "Cannot accept requests at %s:%d: %s";

// Connections taken per loop turn, so a connection storm cannot hold up the data.
constexpr int kMaxAcceptsPerTurn = 64;
// How long accepting rests after the system ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{1000};
// A refused address is told again only after this long.
constexpr std::chrono::seconds kRefusalReportEvery{60};
// Addresses whose refusal is remembered at most.
constexpr std::size_t kMaxRefusalsRemembered = 4096;

bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

ClientAcceptor::ClientAcceptor(int epoll, TakeClient take, TellRefusal refused, TellError error)
    : epoll_(epoll), take_(std::move(take)), refused_(std::move(refused)), error_(std::move(error)) {
  for (std::size_t i = 0; i < kClientPortKinds; ++i) ports_[i].kind = static_cast<ClientPortKind>(i);
}

BoundClientPort ClientAcceptor::Bind(const std::string& address, int32_t port) {
  BoundClientPort bound;
  // The default serves only the address that the host name resolves to.
  const std::string host = address.empty() ? TcpSocket::LocalName() : address;
  if (!bound.socket.Bind(host, std::to_string(port)))
    throw std::runtime_error(
        FormatText(kCannotAcceptRequestsAt, host.c_str(), port, bound.socket.LastErrorDesc().c_str()));
  // The outcome does not change what is reported; a socket that is not listening is
  // only never watched, since it would report a hang-up on every wait.
  bound.listening = bound.socket.Listen();
  const int fd = bound.socket.Handle();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return bound;
}

void ClientAcceptor::Adopt(ClientPortKind kind, BoundClientPort bound) {
  Port& port = ports_[static_cast<std::size_t>(kind)];
  Close(kind);
  port.socket = std::move(bound.socket);
  port.boundPort.store(port.socket.LocalPort(), std::memory_order_release);
  if (!bound.listening) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &port;
  port.watched = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, port.socket.Handle(), &event) == 0;
}

void ClientAcceptor::Close(ClientPortKind kind) {
  Port& port = ports_[static_cast<std::size_t>(kind)];
  port.boundPort.store(0, std::memory_order_release);
  if (port.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, port.socket.Handle(), nullptr);
  port.watched = false;
  port.socket.Close();
  // A port opened anew starts accepting at once: the rest ends for every port.
  if (paused_) Resume();
}

void ClientAcceptor::CloseAll() {
  for (Port& port : ports_) Close(port.kind);
}

void ClientAcceptor::HandleReady(const void* tag, std::size_t connections) {
  for (Port& port : ports_)
    if (tag == &port) AcceptAll(port, connections);
}

void ClientAcceptor::AcceptAll(Port& port, std::size_t connections) {
  for (int i = 0; i < kMaxAcceptsPerTurn && !paused_; ++i) {
    if (std::string why; !DescriptorsLeftForClients(connections, why)) {
      Pause(why);
      return;
    }
    UniqueFd handle(port.socket.Accept());
    if (!handle.IsOpen()) {
      const int error = port.socket.LastError();
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Every waiting connection was taken: a later shortage is a new one to report.
        exhaustionReported_ = false;
        return;
      }
      if (IsOutOfDescriptors(error)) Pause(TcpSocket::ErrorText(error));
      // Any other failed accept concerns that one connection only: it is skipped.
      continue;
    }
    std::string ip = port.socket.RemoteIP();
    if (!Allows(ip)) {
      // Closed at once, before any byte.
      handle.Reset();
      Refuse(ip);
      continue;
    }
    TcpSocket accepted;
    accepted.AttachHandle(handle.Release());
    take_(std::move(accepted), std::move(ip), port.kind);
    ++connections;
  }
}

void ClientAcceptor::Refuse(const std::string& ip) {
  refusedTotal_.fetch_add(1, std::memory_order_relaxed);
  const auto now = SteadyClock::now();
  if (const auto found = refusalsTold_.find(ip); found != refusalsTold_.end()) {
    if (now - found->second < kRefusalReportEvery) return;
    found->second = now;
  } else {
    if (refusalsTold_.size() >= kMaxRefusalsRemembered) {
      std::erase_if(refusalsTold_,
                    [now](const auto& entry) { return now - entry.second >= kRefusalReportEvery; });
      if (refusalsTold_.size() >= kMaxRefusalsRemembered) return;
    }
    refusalsTold_.emplace(ip, now);
  }
  refused_(ip);
}

bool ClientAcceptor::DescriptorsLeftForClients(std::size_t connections, std::string& why) {
  const int reserve = descriptorReserve_.load(std::memory_order_relaxed);
  if (reserve <= 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const long most = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
  const long estimate =
      openCounted_ + static_cast<long>(connections) - static_cast<long>(connectionsAtCount_);
  if (openCounted_ >= 0 && estimate + 2L * reserve < most) return true;
  const int open = OpenDescriptorCount();
  if (open < 0) return true;
  openCounted_ = open;
  connectionsAtCount_ = connections;
  if (open + reserve < most) return true;
  why = FormatText(kDescriptorsKept, open, static_cast<int>(most));
  return false;
}

void ClientAcceptor::Pause(const std::string& why) {
  // The waiting connections stay in the backlog; asking again at once would only spin.
  for (Port& port : ports_) Watch(port, Asked::kNothing);
  paused_ = true;
  resumesAt_ = SteadyClock::now() + kAcceptPause;
  if (exhaustionReported_) return;
  exhaustionReported_ = true;
  error_(FormatText(kCannotAccept, why.c_str()));
}

void ClientAcceptor::Resume() {
  paused_ = false;
  for (Port& port : ports_) Watch(port, Asked::kConnections);
}

void ClientAcceptor::Watch(Port& port, Asked asked) {
  if (!port.watched) return;
  epoll_event event{};
  event.events = asked == Asked::kConnections ? EPOLLIN : 0u;
  event.data.ptr = &port;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, port.socket.Handle(), &event);
}

void ClientAcceptor::Tick(SteadyClock::time_point now) {
  if (paused_ && now >= resumesAt_) Resume();
}

int ClientAcceptor::TimeoutMs(SteadyClock::time_point now) const {
  if (!paused_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resumesAt_ - now);
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kAcceptPause.count()));
}

}  // namespace tarvex
