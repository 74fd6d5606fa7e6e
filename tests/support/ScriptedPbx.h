#pragma once
// A PBX played inside the test on 127.0.0.1 that runs a script on every connection.
//
// It listens at a port the system picks; every connection runs the same script, or a
// script of its own; the test can drive it afterwards, and it tells what each
// connection received and when it came and went.
//
// Threads: ScriptedPbx runs one server thread; its accessors may be called from the
// test thread.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BytePatterns.h"
#include "LoopbackPorts.h"
#include "TestSupport.h"

namespace tarvex::test {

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
  // Connection i runs scripts[i]; the last script serves every later connection.
  struct PerConnection {
    std::vector<std::vector<PbxStep>> scripts;
  };

  // Every connection runs the same script.
  explicit ScriptedPbx(std::vector<PbxStep> script = {}) : ScriptedPbx(PerConnection{{std::move(script)}}) {}
  explicit ScriptedPbx(PerConnection scripts) : scripts_(std::move(scripts.scripts)) {
    if (scripts_.empty()) scripts_.emplace_back();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0)
      throw std::runtime_error("scripted PBX cannot listen");
    port_ = BoundPortOf(listenFd_);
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
  // Driven by the test once the script has run: on the newest connection. The program's
  // connect may be done before this side accepted it, so it waits for an accepted one.
  void SendNow(const std::string& bytes) {
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !connections_.empty() && connections_.back().fd >= 0;
    });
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
    const std::vector<PbxStep>* script = nullptr;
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
  // Sends as much of the flood as the connection takes now, up to 1 MiB a round: a reader
  // that keeps up must not keep the round (and its lock, which the test's questions take)
  // from ever ending.
  static void Flood(Connection& c) {
    char buf[65536];
    for (int sends = 0; c.fd >= 0 && sends < 16; ++sends) {
      for (size_t k = 0; k < sizeof buf; ++k) buf[k] = BurstByte(static_cast<size_t>(c.flooded) + k);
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
    while (c.fd >= 0 && c.step < c.script->size()) {
      const PbxStep& s = (*c.script)[c.step];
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
          const bool flooding = c.step < c.script->size() && (*c.script)[c.step].kind == PbxStep::Flood;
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
        const size_t index = connections_.size();
        Connection& c = connections_.emplace_back();
        c.fd = fd;
        c.script = &scripts_[std::min(index, scripts_.size() - 1)];
        c.acceptedAt = SteadyClock::now();
      }
      const int open = static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                                      [](const Connection& c) { return c.fd >= 0; }));
      maxOpen_ = std::max(maxOpen_, open);
      for (Connection& c : connections_) RunScript(c);
      rounds_.fetch_add(1);
    }
  }

  std::vector<std::vector<PbxStep>> scripts_;  // not changed once the server runs
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> rounds_{0};
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;  // guarded by mutex_
  int maxOpen_ = 0;                      // guarded by mutex_
  std::thread thread_;
};

}  // namespace tarvex::test
