// tarvex-limitcaster: the least a one-to-many relay can do, as the benchmarks' reference.
// One thread and one epoll loop: it takes clients on a listening port, dials the PBX when
// the first client comes, reads what the PBX sends into one reused 64 KiB buffer and
// writes each read whole to every client (blocking sockets: no queues, no copies, no
// limits, no logs). What a relay does beyond this costs something; this is the floor.
//
//   tarvex-limitcaster --pbx-port PORT [--port PORT] [--bind ADDRESS]
//
// Prints "listening on ADDRESS:PORT" once it accepts, and "clients N" after each arrival.
// A client whose write fails is closed. Runs until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int Dial(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect to the PBX");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bindAddress = "127.0.0.1";
  int port = 0;
  int pbxPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (option == "--pbx-port") {
      pbxPort = std::atoi(argv[i + 1]);
    } else if (option == "--bind") {
      bindAddress = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (pbxPort <= 0) {
    std::fprintf(stderr, "usage: tarvex-limitcaster --pbx-port PORT [--port PORT] [--bind ADDRESS]\n");
    return 2;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, bindAddress.c_str(), &at.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t length = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
  std::printf("listening on %s:%d\n", bindAddress.c_str(), ntohs(at.sin_port));
  std::fflush(stdout);

  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

  std::vector<int> clients;
  std::vector<char> buffer(kReadSize);
  int pbx = -1;
  epoll_event events[16];
  for (;;) {
    const int count = ::epoll_wait(epoll, events, 16, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd == listener) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        clients.push_back(client);
        std::printf("clients %zu\n", clients.size());
        std::fflush(stdout);
        if (pbx == -1) {
          pbx = Dial("127.0.0.1", pbxPort);
          event.events = EPOLLIN;
          event.data.fd = pbx;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, pbx, &event);
        }
        continue;
      }
      const ssize_t n = ::read(pbx, buffer.data(), buffer.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // The PBX has ended its stream: the clients keep what they got.
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, pbx, nullptr);
        ::close(pbx);
        pbx = -2;  // never dialled again
        continue;
      }
      for (std::size_t c = 0; c < clients.size();) {
        if (SendAll(clients[c], buffer.data(), static_cast<std::size_t>(n))) {
          ++c;
          continue;
        }
        ::close(clients[c]);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(c));
      }
    }
  }
}
