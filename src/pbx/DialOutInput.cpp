#include "pbx/DialOutInput.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace tarvex {

bool DialOutInput::Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested, int wakeFd,
                        Failure& failure) {
  wakeFd_ = wakeFd;
  const int port = params.port & 0xFFFF;
  std::string reason;
  socket_ = InetSocket::Connect(params.host, port, stopRequested, &reason);
  if (socket_.IsOpen()) return true;
  // An attempt cut short by a stop is no failure to tell.
  if (!stopRequested()) failure = {params.host, port, reason};
  return false;
}

PbxInput::ReadStatus DialOutInput::Read(char* buffer, std::size_t size, std::size_t& count,
                                        std::string& reason) {
  for (;;) {
    const ssize_t n = ::recv(socket_.Handle(), buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return ReadStatus::kData;
    }
    if (n == 0) {
      socket_.Close();
      reason.clear();
      return ReadStatus::kEnded;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStatus::kNothing : ReadStatus::kFailed;
  }
}

void DialOutInput::Wait(int wakeFd, int timeoutMs) {
  std::array<pollfd, 2> waits{{{socket_.Handle(), POLLIN, 0}, {wakeFd, POLLIN, 0}}};
  ::poll(waits.data(), waits.size(), timeoutMs);
}

bool DialOutInput::Write(const std::string& bytes) {
  if (!socket_.IsOpen()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(socket_.Handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The exchange's window is full: wait for room, a stop or the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> waits{{{socket_.Handle(), POLLOUT, 0}, {wakeFd_, POLLIN, 0}}};
    if (::poll(waits.data(), wakeFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
      return false;
    if (waits[1].revents != 0) return false;
  }
  return true;
}

}  // namespace tarvex
