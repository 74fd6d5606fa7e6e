#pragma once
// Test peers for the PBX link: a scripted PBX on 127.0.0.1 (an in-test server that
// runs a short script on every connection it accepts, which the test can drive
// afterwards, and which tells when each connection came and went), the simulator as
// a child process, and a harness around a PbxLink with a sink that collects the stream.
//
// Threads: ScriptedPbx runs one server thread; its accessors may be called from the
// test thread. The harness lives on the test's main thread; its sink is fed on the
// link's reader thread and may be read from any thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "pbx/PbxLink.h"
#include "pbx/PbxLinkSettings.h"
#include "platform/Chunk.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "platform/PlainEventLoop.h"

extern char** environ;

namespace tarvex::test {

using SteadyClock = std::chrono::steady_clock;

// Byte i of a flood, counted from 0 on each connection: every 256-byte block holds
// all 256 values, so a lost or repeated block shows (the simulator's --burst pattern).
inline char FloodByte(long long i) {
  return static_cast<char>((i + i / 256) & 0xff);
}

// One step of what the scripted PBX does on each new connection.
struct PbxStep {
  enum Kind { Send, AwaitLines, Pause, Close, Reset, Flood } kind;
  std::string bytes;  // Send
  int count = 0;      // AwaitLines: LFs received on this connection; Pause: ms
};
inline PbxStep SendStep(std::string bytes) {
  return {PbxStep::Send, std::move(bytes), 0};
}
inline PbxStep AwaitLinesStep(int lines) {
  return {PbxStep::AwaitLines, {}, lines};
}
inline PbxStep PauseStep(int ms) {
  return {PbxStep::Pause, {}, ms};
}
inline PbxStep CloseStep() {
  return {PbxStep::Close, {}, 0};
}
inline PbxStep ResetStep() {
  return {PbxStep::Reset, {}, 0};
}
// The flood pattern, as fast as the connection takes it, until the connection ends.
inline PbxStep FloodStep() {
  return {PbxStep::Flood, {}, 0};
}

class ScriptedPbx {
 public:
  explicit ScriptedPbx(std::vector<PbxStep> script = {}) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0)
      throw std::runtime_error("scripted PBX cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPbx() {
    stop_.store(true);
    thread_.join();
    for (Connection& c : connections_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(listenFd_);
  }
  ScriptedPbx(const ScriptedPbx&) = delete;
  ScriptedPbx& operator=(const ScriptedPbx&) = delete;

  int Port() const { return port_; }
  int Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
  }
  // The most connections that were ever open at once. A connection counts from its
  // accept until this side read its end (EOF or reset) or closed it; the ends of the
  // older connections are looked for before a new one counts.
  int MaxOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxOpen_;
  }
  // Bytes received on connection i (0 = the first).
  std::string Received(size_t i = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < connections_.size() ? connections_[i].received : std::string();
  }
  // True once connection i has been closed by the peer (or by the script).
  bool Ended(size_t i = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < connections_.size() && connections_[i].fd < 0;
  }
  SteadyClock::time_point AcceptedAt(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < connections_.size() ? connections_[i].acceptedAt : SteadyClock::time_point::max();
  }
  SteadyClock::time_point EndedAt(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < connections_.size() && connections_[i].fd < 0 ? connections_[i].endedAt
                                                             : SteadyClock::time_point::max();
  }
  // When each Send step of connection i was written, in script order.
  std::vector<SteadyClock::time_point> SendTimes(size_t i = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < connections_.size() ? connections_[i].sentAt : std::vector<SteadyClock::time_point>();
  }
  // Driven by the test once the script has run: on the newest connection.
  void SendNow(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connections_.empty() && connections_.back().fd >= 0)
      ::send(connections_.back().fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Waits until the server has gone once round its loop after this call, so that
  // every connection made before it has been accepted.
  bool Sync() {
    const long long target = rounds_.load() + 2;
    return WaitUntil([&] { return rounds_.load() >= target; });
  }

 private:
  struct Connection {
    int fd = -1;
    std::string received;
    size_t step = 0;
    bool pausing = false;
    SteadyClock::time_point pauseEnd{};
    long long flooded = 0;  // bytes of the flood sent
    SteadyClock::time_point acceptedAt{};
    SteadyClock::time_point endedAt{};
    std::vector<SteadyClock::time_point> sentAt;
  };

  static void End(Connection& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    c.endedAt = SteadyClock::now();
  }
  static void Reset(Connection& c) {
    if (c.fd < 0) return;
    linger l{1, 0};  // a close with linger 0 sends a reset
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    End(c);
  }
  // Takes what waits to be read; ends the connection at its end or a failure.
  static void Drain(Connection& c) {
    char buf[65536];
    while (c.fd >= 0) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      End(c);
    }
  }
  // Sends as much of the flood as the connection takes now.
  static void Flood(Connection& c) {
    char buf[65536];
    while (c.fd >= 0) {
      for (size_t k = 0; k < sizeof buf; ++k) buf[k] = FloodByte(c.flooded + static_cast<long long>(k));
      const ssize_t n = ::send(c.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c.flooded += n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      End(c);
    }
  }

  // Runs the script of connection c as far as it can go now.
  void RunScript(Connection& c) {
    while (c.fd >= 0 && c.step < script_.size()) {
      const PbxStep& s = script_[c.step];
      if (s.kind == PbxStep::Send) {
        c.sentAt.push_back(SteadyClock::now());
        ::send(c.fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      } else if (s.kind == PbxStep::AwaitLines) {
        if (std::count(c.received.begin(), c.received.end(), '\n') < s.count) break;
      } else if (s.kind == PbxStep::Pause) {
        if (!c.pausing) {
          c.pausing = true;
          c.pauseEnd = SteadyClock::now() + std::chrono::milliseconds(s.count);
        }
        if (SteadyClock::now() < c.pauseEnd) break;
        c.pausing = false;
      } else if (s.kind == PbxStep::Close) {
        End(c);
      } else if (s.kind == PbxStep::Reset) {
        Reset(c);
      } else if (s.kind == PbxStep::Flood) {
        Flood(c);
        break;  // never done: the flood goes on while the connection lives
      }
      ++c.step;
    }
  }

  void Serve() {
    std::vector<pollfd> waits;
    while (!stop_.load()) {
      waits.assign(1, pollfd{listenFd_, POLLIN, 0});
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Connection& c : connections_) {
          if (c.fd < 0) continue;
          const bool flooding = c.step < script_.size() && script_[c.step].kind == PbxStep::Flood;
          waits.push_back({c.fd, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0});
        }
      }
      ::poll(waits.data(), waits.size(), 5);
      std::lock_guard<std::mutex> lock(mutex_);
      // Connections made since the last round; they count only after the older
      // connections' ends have been read, so a peer that closes one connection before
      // it opens the next is never seen with two.
      std::vector<int> fresh;
      for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fresh.push_back(fd);
      }
      for (Connection& c : connections_) Drain(c);
      for (const int fd : fresh) {
        Connection& c = connections_.emplace_back();
        c.fd = fd;
        c.acceptedAt = SteadyClock::now();
      }
      const int open = static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                                      [](const Connection& c) { return c.fd >= 0; }));
      maxOpen_ = std::max(maxOpen_, open);
      for (Connection& c : connections_) RunScript(c);
      rounds_.fetch_add(1);
    }
  }

  const std::vector<PbxStep> script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> rounds_{0};
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;  // guarded by mutex_
  int maxOpen_ = 0;                      // guarded by mutex_
  std::thread thread_;
};

// tarvex-pbxsim as a child process on a free port; SIGTERM and a reaped exit at the end.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), {TARVEX_PBXSIM, "--port", "0", "--quiet"});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, TARVEX_PBXSIM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the simulator");
    }
    // The first line names the bound port.
    std::string line;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && SteadyClock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c[256];
      const ssize_t n = ::read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos)
      throw std::runtime_error("simulator did not report its port: " + line);
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~SimProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Threads of this process (the test's own helpers included). A thread started and
// joined first lets a sanitizer's runtime start its own helper thread beforehand.
inline int ThreadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Takes the stream as the relay's fan-out does, on the reader's thread, and keeps
// every byte, the size of each chunk and when the chunk came. FailWhen, set before the
// link opens, picks chunks that the sink refuses with an exception (their bytes are
// not kept).
class CollectingSink final : public ChunkSink {
 public:
  void Consume(const ChunkRef& chunk) override {
    const auto now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (FailWhen && FailWhen(chunk->View())) throw std::runtime_error("consumer failed");
    data_.append(chunk->View());
    sizes_.push_back(chunk->Size());
    ends_.push_back(data_.size());
    times_.push_back(now);
  }

  std::string Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
  }
  // Calls of Consume, refused ones included.
  int Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<size_t> ChunkSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  // When the chunk holding the kept byte at offset arrived; max() before it has.
  SteadyClock::time_point ArrivalOf(size_t offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::upper_bound(ends_.begin(), ends_.end(), offset);
    return it == ends_.end() ? SteadyClock::time_point::max()
                             : times_[static_cast<size_t>(it - ends_.begin())];
  }

  std::function<bool(std::string_view chunk)> FailWhen;

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;                               // guarded by mutex_
  std::string data_;                            // guarded by mutex_
  std::vector<size_t> sizes_;                   // guarded by mutex_
  std::vector<size_t> ends_;                    // guarded by mutex_: data size after each chunk
  std::vector<SteadyClock::time_point> times_;  // guarded by mutex_
};

// A PbxLink on this (main) thread, its stream into a CollectingSink, and the state
// codes as the main thread receives them.
class LinkHarness {
 public:
  LinkHarness() : link(mainThread, loop, clock, &sink) {
    link.onStateChanged = [this](int32_t s) {
      if (!mainThread.IsMainThread()) ADD_FAILURE() << "state " << s << " raised off the main thread";
      states.push_back(s);
      stateTimes.push_back(SteadyClock::now());
    };
  }

  // Settings as the core makes them, with the reader's pause shortened.
  static PbxLinkSettings Params(const std::string& host, int port, int pauseMs = 200, bool login = false,
                                const std::string& name = {}, const std::string& password = {}) {
    PbxLinkSettings p = MakePbxLinkSettings(host, port, login, name, password, true, 15);
    p.pauseMs = pauseMs;
    return p;
  }

  std::string Data() const { return sink.Data(); }
  bool WaitStates(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpUntil(
        mainThread, [&] { return states.size() >= n; }, timeout);
  }
  bool WaitData(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpUntil(
        mainThread, [&] { return sink.Size() >= bytes; }, timeout);
  }
  // Serves the main thread until every closed reader has ended.
  bool WaitReadersEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpUntil(
        mainThread, [&] { return link.StoppingReaders() == 0; }, timeout);
  }
  size_t Count(int32_t state) const {
    return static_cast<size_t>(std::count(states.begin(), states.end(), state));
  }

  MainThread mainThread;
  PlainEventLoop loop{mainThread};
  ManualClock clock{45000.0};
  CollectingSink sink;
  std::vector<int32_t> states;                      // main thread only
  std::vector<SteadyClock::time_point> stateTimes;  // main thread only
  PbxLink link;                                     // last: its readers end before the rest goes
};

}  // namespace tarvex::test
