#include "clients/ClientConnection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/TcpAcknowledged.h"

namespace tarvex {
namespace {

// Lets a client that vanished without a word (a cable pulled, a machine switched off)
// leave like any other departure.
constexpr int kKeepAliveIdleSeconds = 60;
// Chunks handed to one send call; enough to fill any socket buffer with small records.
constexpr std::size_t kMaxChunksPerSend = 64;
constexpr std::size_t kDiscardBufferSize = std::size_t{16} * 1024;
// Reads of a talking client per loop turn, so it cannot hold the loop from the others.
constexpr int kMaxDiscardReads = 8;

}  // namespace

ClientConnection::ClientConnection(TcpSocket socket, std::string ip, Origin origin)
    : socket_(std::move(socket)), ip_(std::move(ip)), origin_(origin) {
  const int fd = socket_.Handle();
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket_.SetKeepAlive(kKeepAliveIdleSeconds);
  }
}

void ClientConnection::KeepAfterInputEnded() {
  if (state_ == State::kOpen) state_ = State::kInputEnded;
}

void ClientConnection::BeginLeaving() {
  if (IsServed()) state_ = State::kLeaving;
}

std::uint32_t ClientConnection::ServedEvents() const {
  return (InputEnded() ? 0u : EPOLLIN | EPOLLRDHUP) | (waitingForWritable_ ? EPOLLOUT : 0u);
}

void ClientConnection::Enqueue(const ChunkRef& chunk) {
  if (!chunk) return;
  queue_.Push(chunk);
  queuedTotal_ += chunk->Size();
}

std::optional<std::uint64_t> ClientConnection::CloseWithReset() {
  const linger reset{1, 0};
  ::setsockopt(socket_.Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // Asked last thing before the close, so the system has the least time to deliver more.
  const std::optional<std::uint64_t> acknowledged = AcknowledgedTotal();
  socket_.Close();
  return acknowledged;
}

bool ClientConnection::HasEnded() const {
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(socket_.Handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
         info.tcpi_state != TCP_ESTABLISHED;
}

bool ClientConnection::HasFailed() const {
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(socket_.Handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
         info.tcpi_state == TCP_CLOSE;
}

void ClientConnection::LimitSendBuffer(int bytes) {
  ::setsockopt(socket_.Handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void ClientConnection::ShutDownSending() {
  ::shutdown(socket_.Handle(), SHUT_WR);
}

std::optional<std::uint64_t> ClientConnection::AcknowledgedTotal() const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket_.Handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // After the client closed its side the queue is still whole; after a reset it is gone,
  // and only the system's count of acknowledged bytes still tells.
  if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) {
    const auto acknowledged = TcpBytesAcknowledged(socket_.Handle());
    if (!acknowledged) return std::nullopt;
    return std::min(*acknowledged, sentTotal_);
  }
  int unacknowledged = 0;
  if (::ioctl(socket_.Handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
  const auto held = static_cast<std::uint64_t>(unacknowledged);
  return sentTotal_ >= held ? sentTotal_ - held : 0;
}

ClientConnection::SendResult ClientConnection::SendQueued() {
  std::array<iovec, kMaxChunksPerSend> parts{};
  while (!queue_.Empty()) {
    const std::size_t count = queue_.Gather(parts.data(), parts.size());
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i) wanted += parts[i].iov_len;
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    // sendmsg rather than writev: MSG_NOSIGNAL keeps a departed client from raising SIGPIPE.
    const ssize_t sent = ::sendmsg(socket_.Handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::kSocketFull;
      return SendResult::kFailed;
    }
    Consume(static_cast<std::size_t>(sent));
    // A short write means the socket's buffer is full; asking again would only say so.
    if (static_cast<std::size_t>(sent) < wanted) return SendResult::kSocketFull;
  }
  return SendResult::kAllSent;
}

void ClientConnection::Consume(std::size_t sent) {
  queue_.Consume(sent);
  sentTotal_ += sent;
  takenSinceProgress_ += sent;
  if (sent > 0 && (takenSinceProgress_ >= kProgressBytes || queue_.Empty())) {
    lastProgress_ = std::chrono::steady_clock::now();
    takenSinceProgress_ = 0;
  }
}

ClientConnection::InputState ClientConnection::DiscardInput() {
  char discard[kDiscardBufferSize];
  for (int i = 0; i < kMaxDiscardReads; ++i) {
    const ssize_t n = ::recv(socket_.Handle(), discard, sizeof discard, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return InputState::kEnded;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? InputState::kOpen : InputState::kFailed;
  }
  return InputState::kOpen;
}

}  // namespace tarvex
