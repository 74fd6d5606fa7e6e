#include "platform/WakeUpFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tarvex {

WakeUpFd::WakeUpFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_.IsOpen()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeUpFd::Signal() {
  const std::uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the descriptor readable.
  while (::write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeUpFd::Drain() {
  std::uint64_t count = 0;
  while (::read(fd_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace tarvex
