#include "pbx/DialOutInput.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace tarvex {

bool DialOutInput::Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested,
                        int /*wakeFd*/, Failure& failure) {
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
  return socket_.IsOpen() && socket_.SendAll(bytes.data(), bytes.size()) == bytes.size();
}

}  // namespace tarvex
