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
// A TLS record carries at most this much of the stream.
constexpr std::size_t kRecordBytes = std::size_t{16} * 1024;
// Record ends remembered for the acknowledged count; a listed client is asked often
// enough that far fewer are ever in flight.
constexpr std::size_t kMaxRecordEnds = 4096;

}  // namespace

ClientConnection::ClientConnection(TcpSocket socket, std::string ip, std::unique_ptr<TlsSession> tls,
                                   Origin origin)
    : ClientConnection(std::move(socket), std::move(ip), origin) {
  tls_ = std::move(tls);
}

ClientConnection::~ClientConnection() = default;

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
  // Best effort: a full socket may lose the close_notify; the TCP end still tells.
  if (tls_) tls_->Bye();
  ::shutdown(socket_.Handle(), SHUT_WR);
}

std::optional<std::uint64_t> ClientConnection::AcknowledgedTotal() const {
  if (tls_) return AcknowledgedTlsTotal();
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
  if (tls_) return SendQueuedTls();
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
  if (tls_) return DiscardTlsInput();
  char discard[kDiscardBufferSize];
  for (int i = 0; i < kMaxDiscardReads; ++i) {
    const ssize_t n = ::recv(socket_.Handle(), discard, sizeof discard, MSG_DONTWAIT);
    if (n > 0) {
      if (!inputSeen_) {
        inputSeen_ = true;
        // A TLS record of the handshake: content type 22, then the major version 3.
        spokeTls_ = n >= 2 && discard[0] == 0x16 && discard[1] == 0x03;
      }
      continue;
    }
    if (n == 0) return InputState::kEnded;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? InputState::kOpen : InputState::kFailed;
  }
  return InputState::kOpen;
}

ClientConnection::SendResult ClientConnection::SendQueuedTls() {
  std::array<iovec, kMaxChunksPerSend> parts{};
  while (!queue_.Empty()) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (!tlsSendPending_) {
      const std::size_t count = queue_.Gather(parts.data(), parts.size());
      if (parts[0].iov_len >= kRecordBytes || count == 1) {
        data = parts[0].iov_base;
        size = std::min(parts[0].iov_len, kRecordBytes);
      } else {
        // Small chunks make one record, not one each.
        tlsStaging_.clear();
        for (std::size_t i = 0; i < count && tlsStaging_.size() < kRecordBytes; ++i) {
          const auto* bytes = static_cast<const char*>(parts[i].iov_base);
          const std::size_t take = std::min(parts[i].iov_len, kRecordBytes - tlsStaging_.size());
          tlsStaging_.insert(tlsStaging_.end(), bytes, bytes + take);
        }
        data = tlsStaging_.data();
        size = tlsStaging_.size();
      }
    }
    const TlsSession::Result result = tls_->Send(data, size);
    if (result.status == TlsSession::Status::kWantWrite || result.status == TlsSession::Status::kWantRead) {
      tlsSendPending_ = true;
      return SendResult::kSocketFull;
    }
    if (result.status != TlsSession::Status::kDone) return SendResult::kFailed;
    tlsSendPending_ = false;
    Consume(result.bytes);
    if (recordEnds_.size() >= kMaxRecordEnds) recordEnds_.pop_front();
    recordEnds_.push_back({tls_->SocketBytesSent(), sentTotal_});
  }
  return SendResult::kAllSent;
}

ClientConnection::InputState ClientConnection::DiscardTlsInput() {
  char discard[kDiscardBufferSize];
  for (int i = 0; i < kMaxDiscardReads; ++i) {
    const TlsSession::Result result = tls_->Receive(discard, sizeof discard);
    switch (result.status) {
      case TlsSession::Status::kDone:
        continue;
      case TlsSession::Status::kClosed:
        return InputState::kEnded;
      case TlsSession::Status::kWantRead:
      case TlsSession::Status::kWantWrite:
        return InputState::kOpen;
      case TlsSession::Status::kFailed:
        return InputState::kFailed;
    }
  }
  return InputState::kOpen;
}

std::optional<std::uint64_t> ClientConnection::AcknowledgedTlsTotal() const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket_.Handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  std::uint64_t socketAcknowledged = 0;
  if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) {
    const auto acknowledged = TcpBytesAcknowledged(socket_.Handle());
    if (!acknowledged) return std::nullopt;
    socketAcknowledged = std::min(*acknowledged, tls_->SocketBytesSent());
  } else {
    int unacknowledged = 0;
    if (::ioctl(socket_.Handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
    const auto held = static_cast<std::uint64_t>(unacknowledged);
    const std::uint64_t sent = tls_->SocketBytesSent();
    socketAcknowledged = sent >= held ? sent - held : 0;
  }
  // A record counts once the peer acknowledged all of it.
  while (!recordEnds_.empty() && recordEnds_.front().socketEnd <= socketAcknowledged) {
    tlsAcknowledged_ = recordEnds_.front().streamEnd;
    recordEnds_.pop_front();
  }
  return tlsAcknowledged_;
}

}  // namespace tarvex
