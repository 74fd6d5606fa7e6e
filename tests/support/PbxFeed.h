#pragma once
// A PBX played by the test: a listening port the relay dials, sending what the test gives it.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "Fd.h"
#include "LoopbackPorts.h"
#include "TestSupport.h"

namespace tarvex::test {

// The PBX played by the test: it listens on 127.0.0.1 at a port the system picks, takes
// the relay's connections one after another when the test asks, and sends on the newest
// what the test gives it (the relay logs in without a dialogue).
// Threads: Send may run on a sender thread; Accept only while no Send runs.
class PbxFeed {
 public:
  PbxFeed() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Loopback(0);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0)
      throw std::runtime_error("the PBX cannot listen");
    port_ = BoundPortOf(listener_.get());
  }
  int port() const { return port_; }

  // Takes the relay's next connection; false when none came in time.
  bool Accept(Ms timeout = Ms(20000)) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) return false;
    connection_ = std::move(fd);
    return true;
  }

  // Sends every byte on the newest connection; false when it failed or the relay did not
  // take them within 30 s.
  bool Send(std::string_view bytes) {
    const auto deadline = SteadyClock::now() + Ms(30000);
    while (!bytes.empty()) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p{connection_.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      const ssize_t n = ::send(connection_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

 private:
  Fd listener_;
  Fd connection_;
  int port_ = 0;
};

}  // namespace tarvex::test
