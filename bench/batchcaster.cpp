// tarvex-batchcaster: the benchmarks' fair limit for many clients, a relay that keeps the
// promises Tarvex keeps (a slow or stuck client holds up nobody, memory stays bounded)
// with nothing else: no log, no settings, no catch-up, no window.
//
// Two threads, as a small two-core server allows:
//   - the reader dials the PBX when the first client comes and reads it into fresh 64 KiB
//     buffers, each one immutable once read and shared by every client's queue;
//   - the writer (the main thread, one epoll loop) takes clients in, queues a reference to
//     each buffer per client and writes with writev over up to 64 queued buffers to
//     non-blocking sockets, waiting for EPOLLOUT only for a client whose socket is full.
// A client whose queue passes --max-queue-kb (64 MiB by default, as Tarvex's default
// backlog) is dropped. So that a fast PBX does not outrun live clients into drops, the
// reader waits while the writer has not taken 4 MiB it was handed, and while a client that
// keeps up has more than 4 MiB queued (one with nothing queued, or that wrote within the
// last 25 ms). When nobody keeps up, those that stopped about when the last one did hold
// it, for at most 2 s. A client that stopped well before the others holds nobody.
//
//   tarvex-batchcaster --pbx-port PORT [--port PORT] [--bind ADDRESS] [--max-queue-kb N]
//
// Prints "listening on ADDRESS:PORT" once it accepts, and "clients N" after each arrival.
// Runs until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kReadSize = std::size_t{64} * 1024;
constexpr int kMaxIov = 64;
constexpr std::size_t kHoldBytes = std::size_t{4} * 1024 * 1024;
constexpr auto kLiveWindow = std::chrono::milliseconds(25);
constexpr auto kAllStalledPatience = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One read of the PBX: written once by the reader, then only read.
struct Buffer {
  std::unique_ptr<char[]> bytes{new char[kReadSize]};
  std::size_t size = 0;
};
using SharedBuffer = std::shared_ptr<const Buffer>;

// Keeps freed buffers for the next reads, so a read costs no allocation and no page faults
// (a freed 64 KiB block that malloc gives back to the system is faulted in again on reuse).
// The reader takes; whichever thread lets go of a buffer's last reference gives it back.
class BufferPool {
 public:
  std::shared_ptr<Buffer> Take() {
    std::unique_ptr<Buffer> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<Buffer>();
    return std::shared_ptr<Buffer>(buffer.release(), [this](Buffer* b) { Give(std::unique_ptr<Buffer>(b)); });
  }

 private:
  static constexpr std::size_t kKept = 256;  // 16 MiB at most

  void Give(std::unique_ptr<Buffer> buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> free_;  // guarded by mutex_
};

// Hands buffers from the reader to the writer, and tells the reader when to wait. The reader
// calls Push and WaitWhileHeld; the writer calls Take and SetHeld.
class HandOver {
 public:
  explicit HandOver(int wakeFd) : wakeFd_(wakeFd) {}

  // False when asked to stop while waiting for the writer to take what it has.
  bool Push(const std::stop_token& stop, SharedBuffer buffer) {
    bool wasEmpty = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [this] { return pendingBytes_ < kHoldBytes; });
      if (stop.stop_requested()) return false;
      wasEmpty = pending_.empty();
      pendingBytes_ += buffer->size;
      pending_.push_back(std::move(buffer));
    }
    // The writer is woken once per batch: a full queue means it has a wake-up coming.
    if (wasEmpty) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
    return true;
  }

  std::vector<SharedBuffer> Take() {
    std::vector<SharedBuffer> out;
    {
      std::lock_guard lock(mutex_);
      out.swap(pending_);
      pendingBytes_ = 0;
    }
    changed_.notify_all();
    return out;
  }

  void SetHeld(bool held) {
    {
      std::lock_guard lock(mutex_);
      if (held_ == held) return;
      held_ = held;
    }
    changed_.notify_all();
  }

  // False when asked to stop.
  bool WaitWhileHeld(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [this] { return !held_; });
    return !stop.stop_requested();
  }

 private:
  const int wakeFd_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<SharedBuffer> pending_;  // guarded by mutex_
  std::size_t pendingBytes_ = 0;       // guarded by mutex_
  bool held_ = false;                  // guarded by mutex_
};

Fd Dial(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect to the PBX");
    std::exit(1);
  }
  return fd;
}

// The reader thread's loop: one fresh buffer per read, handed over whole.
void ReadPbx(const std::stop_token& stop, int pbxPort, HandOver& handOver, BufferPool& pool) {
  const Fd pbx = Dial(pbxPort);
  while (handOver.WaitWhileHeld(stop)) {
    std::shared_ptr<Buffer> buffer = pool.Take();
    const ssize_t n = ::read(pbx.get(), buffer->bytes.get(), kReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the PBX has ended its stream: the clients keep what they got
    buffer->size = static_cast<std::size_t>(n);
    if (!handOver.Push(stop, std::move(buffer))) return;
  }
}

struct Client {
  Fd fd;
  std::deque<SharedBuffer> queue;
  std::size_t offset = 0;  // into queue.front()
  std::size_t queued = 0;  // bytes not yet written
  bool waitingForWritable = false;
  Clock::time_point lastProgress = Clock::now();
};

// The writer: the main thread's epoll loop over the listener, the reader's wake-ups and the
// clients.
class Writer {
 public:
  Writer(Fd listener, int pbxPort, std::size_t maxQueue)
      : listener_(std::move(listener)), pbxPort_(pbxPort), maxQueue_(maxQueue) {
    Add(listener_.get(), EPOLLIN);
    Add(wake_.get(), EPOLLIN);
  }

  void Run() {
    epoll_event events[256];
    for (;;) {
      const int count = ::epoll_wait(epoll_.get(), events, 256, held_ ? 20 : -1);
      if (count < 0 && errno != EINTR) return;
      for (int i = 0; i < count; ++i) Handle(events[i]);
      UpdateHold();
    }
  }

 private:
  void Add(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }

  void Handle(const epoll_event& event) {
    const int fd = event.data.fd;
    if (fd == listener_.get()) return Accept();
    if (fd == wake_.get()) return Distribute();
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      char scratch[4096];
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Drop(fd);
    }
    if ((event.events & EPOLLOUT) && !Flush(it->second)) Drop(fd);
  }

  void Accept() {
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0) return;
    const int raw = fd.get();
    Add(raw, EPOLLIN);
    clients_[raw].fd = std::move(fd);
    std::printf("clients %zu\n", clients_.size());
    std::fflush(stdout);
    if (!reader_.joinable()) reader_ = std::jthread(ReadPbx, pbxPort_, std::ref(handOver_), std::ref(pool_));
  }

  void Distribute() {
    std::uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
    const std::vector<SharedBuffer> buffers = handOver_.Take();
    std::vector<int> over;
    for (auto& [fd, client] : clients_) {
      for (const SharedBuffer& buffer : buffers) {
        client.queue.push_back(buffer);
        client.queued += buffer->size;
      }
      if (client.queued > maxQueue_ || (!client.waitingForWritable && !Flush(client))) over.push_back(fd);
    }
    for (const int fd : over) Drop(fd);
  }

  // Writes what the socket takes, up to kMaxIov buffers a call; false when the client is gone.
  bool Flush(Client& client) {
    while (!client.queue.empty()) {
      iovec iov[kMaxIov];
      int used = 0;
      for (auto it = client.queue.begin(); it != client.queue.end() && used < kMaxIov; ++it, ++used) {
        const std::size_t skip = used == 0 ? client.offset : 0;
        iov[used].iov_base = (*it)->bytes.get() + skip;
        iov[used].iov_len = (*it)->size - skip;
      }
      msghdr message{};
      message.msg_iov = iov;
      message.msg_iovlen = static_cast<std::size_t>(used);
      const ssize_t n = ::sendmsg(client.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      if (n < 0) {
        WaitForWritable(client, true);
        return true;
      }
      client.lastProgress = Clock::now();
      Consume(client, static_cast<std::size_t>(n));
    }
    WaitForWritable(client, false);
    return true;
  }

  static void Consume(Client& client, std::size_t n) {
    client.queued -= n;
    n += client.offset;
    while (!client.queue.empty() && n >= client.queue.front()->size) {
      n -= client.queue.front()->size;
      client.queue.pop_front();
    }
    client.offset = n;
  }

  void WaitForWritable(Client& client, bool wait) {
    if (client.waitingForWritable == wait) return;
    client.waitingForWritable = wait;
    epoll_event event{};
    event.events = EPOLLIN | (wait ? EPOLLOUT : 0u);
    event.data.fd = client.fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, client.fd.get(), &event);
  }

  void Drop(int fd) { clients_.erase(fd); }  // the descriptor leaves epoll as it closes

  // The reader waits while a client that keeps up has a long queue.
  void UpdateHold() {
    const auto now = Clock::now();
    auto freshest = Clock::time_point::min();
    bool someoneKeepsUp = false;
    std::size_t farthestKeepingUp = 0;
    for (const auto& [fd, client] : clients_) {
      freshest = std::max(freshest, client.lastProgress);
      if (client.queued == 0 || now - client.lastProgress < kLiveWindow) {
        someoneKeepsUp = true;
        farthestKeepingUp = std::max(farthestKeepingUp, client.queued);
      }
    }
    bool held = farthestKeepingUp > kHoldBytes;
    if (!someoneKeepsUp) {
      for (const auto& [fd, client] : clients_) {
        if (client.queued > kHoldBytes && now - client.lastProgress < kAllStalledPatience &&
            freshest - client.lastProgress < kLiveWindow) {
          held = true;
          break;
        }
      }
    }
    held_ = held;
    handOver_.SetHeld(held);
  }

  const Fd listener_;
  const Fd epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  const Fd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  const int pbxPort_;
  const std::size_t maxQueue_;
  BufferPool pool_;  // before the clients, whose queues give their buffers back to it
  HandOver handOver_{wake_.get()};
  std::unordered_map<int, Client> clients_;
  bool held_ = false;
  std::jthread reader_;  // last: stopped and joined before the parts it uses go
};

}  // namespace

int main(int argc, char** argv) {
  std::string bindAddress = "127.0.0.1";
  int port = 0;
  int pbxPort = 0;
  long long maxQueueKb = 65536;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (option == "--pbx-port") {
      pbxPort = std::atoi(argv[i + 1]);
    } else if (option == "--bind") {
      bindAddress = argv[i + 1];
    } else if (option == "--max-queue-kb") {
      maxQueueKb = std::atoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (pbxPort <= 0 || maxQueueKb <= 0) {
    std::fprintf(
        stderr,
        "usage: tarvex-batchcaster --pbx-port PORT [--port PORT] [--bind ADDRESS] [--max-queue-kb N]\n");
    return 2;
  }

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, bindAddress.c_str(), &at.sin_addr);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener.get(), 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t length = sizeof at;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
  std::printf("listening on %s:%d\n", bindAddress.c_str(), ntohs(at.sin_port));
  std::fflush(stdout);

  Writer writer(std::move(listener), pbxPort, static_cast<std::size_t>(maxQueueKb) * 1024);
  writer.Run();
  return 1;
}
