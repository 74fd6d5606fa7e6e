#pragma once
// A client program played by a socket on loopback: it connects to the relay's port (from
// 127.0.0.1 or a local address of its choice), sends, and reads with a deadline, on the
// test's thread or on a reading thread of its own, at full speed or at a slow pace.
//
// Written with raw POSIX calls, so that it shares no code with the sockets under test.
// Reads come in two kinds: Read and ReadRest hand back what they read and keep nothing;
// every other read adds to Received(), which a reading thread fills too.
//
// Threads: one owner; while a reading thread runs (StartReading until StopReading, Close
// or Reset) it is the only reader, and the owner waits on what it collected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "Fd.h"
#include "LoopbackPorts.h"
#include "TestSupport.h"

namespace tarvex::test {

class TestClient {
 public:
  using Predicate = std::function<bool(const std::string&)>;

  // No connection (Valid() is false).
  TestClient() : state_(std::make_unique<State>()) {}
  ~TestClient() {
    if (state_) StopReading();
  }
  TestClient(TestClient&&) noexcept = default;
  TestClient& operator=(TestClient&& other) noexcept {
    if (this != &other) {
      if (state_) StopReading();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // A socket not connected yet, so that connecting later takes no new descriptor;
  // receiveBuffer > 0 sets SO_RCVBUF, which must come before the connection.
  static TestClient Unconnected(int receiveBuffer = 0) {
    TestClient client;
    client.state_->fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.Valid() && receiveBuffer > 0)
      ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    return client;
  }
  // Connects to 127.0.0.1:port once; not Valid() when that failed.
  static TestClient Connect(int port, int receiveBuffer = 0) {
    TestClient client = Unconnected(receiveBuffer);
    if (!client.ConnectTo(port)) client.Close();
    return client;
  }
  // Connects to 127.0.0.1:port, trying again until the deadline (the listener may still be
  // starting); throws when it never could.
  static TestClient ConnectRetrying(int port, Ms timeout = Ms(5000), int receiveBuffer = 0) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      TestClient client = Connect(port, receiveBuffer);
      if (client.Valid()) return client;
      if (SteadyClock::now() >= deadline)
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
      std::this_thread::sleep_for(Ms(20));  // the listener's start, which sends no event
    }
  }
  // Connects from the local address source (127.0.0.x) to 127.0.0.1:port; not Valid()
  // when that failed.
  static TestClient ConnectFrom(const std::string& source, int port, int receiveBuffer = 0) {
    TestClient client = Unconnected(receiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(client.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 || !client.ConnectTo(port))
      client.Close();
    return client;
  }
  bool ConnectTo(int port) {
    sockaddr_in to = Loopback(port);
    return Valid() && ::connect(fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  bool Valid() const { return state_ && state_->fd.valid(); }
  int fd() const { return state_->fd.get(); }
  int LocalPort() const { return Valid() ? BoundPortOf(fd()) : -1; }
  // The receive buffer the system gave the socket (SO_RCVBUF as read back).
  int ReceiveBuffer() const {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
  }
  // Bytes received and not yet read.
  int Waiting() const {
    int n = 0;
    ::ioctl(fd(), FIONREAD, &n);
    return n;
  }

  // Sends every byte, blocking while the other side does not take them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends its sending side only (a half-close), as "nc HOST PORT </dev/null" does; reading
  // goes on.
  void HalfClose() { ::shutdown(fd(), SHUT_WR); }
  // An orderly close, as a client program that ends in order does.
  void Close() {
    StopReading();
    state_->fd.Reset();
  }
  // A close with SO_LINGER {1, 0}: the system sends a reset and drops what was unread.
  void Reset() {
    StopReading();
    const linger hard{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    state_->fd.Reset();
  }

  // Reads until count bytes arrived, the stream ended or the deadline passed, and hands
  // them back (never more than count; Received() keeps none of them).
  std::string Read(std::size_t count, Ms timeout = Ms(10000)) {
    std::string got;
    const auto deadline = SteadyClock::now() + timeout;
    char buffer[65536];
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd(), buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  struct Rest {
    std::string bytes;
    bool ended = false;  // end of stream or reset before the deadline
  };
  // Reads everything until the other side ends the connection or the deadline passes, and
  // hands it back (Received() keeps none of it).
  Rest ReadRest(Ms timeout = Ms(10000)) {
    Rest rest;
    const auto deadline = SteadyClock::now() + timeout;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now());
      if (left.count() <= 0) return rest;
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return rest;
      const ssize_t n = ::recv(fd(), buffer, sizeof buffer, 0);
      if (n > 0) {
        rest.bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        rest.ended = true;
        return rest;
      } else if (errno != EINTR) {
        return rest;
      }
    }
  }
  // True when the other side ended the connection (end of stream or reset) before the
  // deadline; bytes that arrive first are thrown away.
  bool WaitClosed(Ms timeout = Ms(5000)) { return ReadRest(timeout).ended; }

  // Reads on the caller's thread (no reading thread running) into Received() until pred
  // holds, the connection ends or the deadline passes; whether pred held. piece > 0 reads
  // at most that much at a time.
  bool ReadUntil(const Predicate& pred, Ms timeout = Ms(20000), std::size_t piece = 0) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!HoldsNow(pred) && SteadyClock::now() < deadline)
      if (!ReadOnce(*state_, std::min(Ms(20), RemainingOf(deadline)), piece)) break;
    return HoldsNow(pred);
  }
  bool ReadAtLeast(std::size_t count, Ms timeout = Ms(20000), std::size_t piece = 0) {
    return ReadUntil([count](const std::string& got) { return got.size() >= count; }, timeout, piece);
  }
  bool ReadUntilEndsWith(const std::string& tail, Ms timeout = Ms(30000)) {
    return ReadUntil([&tail](const std::string& got) { return EndsWith(got, tail); }, timeout);
  }
  // Reads whatever arrives within the given time (for "nothing more arrives" checks).
  void ReadFor(Ms span) {
    ReadUntil([](const std::string&) { return false; }, span);
  }
  // Reads what comes until the connection ends or the deadline; whether it ended.
  bool ReadToEnd(Ms timeout = Ms(20000)) {
    ReadUntil([this](const std::string&) { return Ended(); }, timeout);
    return Ended();
  }

  // Reads on a thread of its own into Received() until the connection ends or
  // StopReading. With a piece size, a slow client: at most that much a read; with a
  // pause, a rest after each read.
  void StartReading(std::size_t piece = 0, std::chrono::microseconds pause = {}) {
    State* state = state_.get();
    state->reader = std::thread([state, piece, pause] {
      while (!state->stop.load()) {
        if (!ReadOnce(*state, Ms(20), piece)) return;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);  // the client's pace
      }
    });
  }
  void StopReading() {
    State& state = *state_;
    state.stop.store(true);
    if (state.reader.joinable()) state.reader.join();
    state.stop.store(false);
  }
  // Waits until what the reading thread collected satisfies pred; false when the
  // connection ended or the deadline passed without it.
  bool WaitReceived(const Predicate& pred, Ms timeout = Ms(20000)) {
    State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    state.grew.wait_for(lock, timeout, [&] { return pred(state.received) || state.ended.load(); });
    return pred(state.received);
  }
  bool WaitSize(std::size_t count, Ms timeout = Ms(20000)) {
    return WaitReceived([count](const std::string& got) { return got.size() >= count; }, timeout);
  }
  bool WaitEndsWith(const std::string& tail, Ms timeout = Ms(20000)) {
    return WaitReceived([&tail](const std::string& got) { return EndsWith(got, tail); }, timeout);
  }
  bool WaitEnded(Ms timeout = Ms(10000)) {
    return WaitUntil([this] { return Ended(); }, timeout);
  }

  std::string Received() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
  }
  std::size_t ReceivedSize() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received.size();
  }
  void ClearReceived() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->received.clear();
  }
  // Whether a read found the connection's end, and whether that end was a reset.
  bool Ended() const { return state_->ended.load(); }
  bool WasReset() const { return state_->reset.load(); }

 private:
  // Apart from the object, so that a client moves while its reading thread runs.
  struct State {
    Fd fd;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> reset{false};
    mutable std::mutex mutex;
    std::condition_variable grew;
    std::string received;  // guarded by mutex
    std::thread reader;
  };

  static Ms RemainingOf(SteadyClock::time_point deadline) {
    return std::max(Ms(0), std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()));
  }
  bool HoldsNow(const Predicate& pred) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return pred(state_->received);
  }
  // One poll and read into Received(); false once the connection ended. Static: the
  // reading thread has the state, not the object, which may move.
  static bool ReadOnce(State& state, Ms wait, std::size_t piece) {
    if (!state.fd.valid() || state.ended.load()) return false;
    pollfd p{state.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[65536];
    const std::size_t want = piece > 0 ? std::min(piece, sizeof buffer) : sizeof buffer;
    const ssize_t n = ::recv(state.fd.get(), buffer, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      state.reset.store(n < 0 && errno == ECONNRESET);
      state.ended.store(true);
      state.grew.notify_all();
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.received.append(buffer, static_cast<std::size_t>(n));
    }
    state.grew.notify_all();
    return true;
  }

  std::unique_ptr<State> state_;
};

}  // namespace tarvex::test
