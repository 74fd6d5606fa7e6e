#pragma once
// A PBX played inside the test on 127.0.0.1 that runs a script on every connection.
//
// It listens at a port the system picks; every connection runs the same script, or a
// script of its own; the test can drive it afterwards, and it tells what each
// connection received and when it came and went.
//
// Threads: ScriptedPbx runs one server thread, which alone touches the sockets; the
// questions (Accepted, Received, ...) and SendNow may be called from the test thread.
// They read a record the server publishes under a lock it holds only to copy what
// changed in a round, never while it sends, floods, reads or polls: a question never
// waits for a round, however fast the peer takes a flood.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "BytePatterns.h"
#include "Fd.h"
#include "LoopbackPorts.h"
#include "TestSupport.h"

namespace tarvex::test {

// One step of what the scripted PBX does on each new connection.
struct PbxStep {
  enum Kind { Send, AwaitLines, Pause, Close, Reset, Flood } kind;
  std::string bytes;  // Send
  int count = 0;      // AwaitLines: LFs received on this connection; Pause: ms
};
// The bytes, all handed to the connection before the next step runs.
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
  explicit ScriptedPbx(PerConnection scripts)
      : scripts_(std::move(scripts.scripts)),
        listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (scripts_.empty()) scripts_.emplace_back();
    sockaddr_in a = Loopback(0);
    if (!listen_.valid() || !wake_.valid() ||
        ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.get(), 8) != 0)
      throw std::runtime_error("scripted PBX cannot listen");
    port_ = BoundPortOf(listen_.get());
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedPbx() {
    thread_.request_stop();
    Wake();
    thread_.join();
  }
  ScriptedPbx(const ScriptedPbx&) = delete;
  ScriptedPbx& operator=(const ScriptedPbx&) = delete;

  int Port() const { return port_; }
  int Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(seen_.size());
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
    return i < seen_.size() ? seen_[i].received : std::string();
  }
  // True once connection i has been closed by the peer (or by the script).
  bool Ended(size_t i = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < seen_.size() && seen_[i].ended;
  }
  SteadyClock::time_point AcceptedAt(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < seen_.size() ? seen_[i].acceptedAt : SteadyClock::time_point::max();
  }
  SteadyClock::time_point EndedAt(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < seen_.size() && seen_[i].ended ? seen_[i].endedAt : SteadyClock::time_point::max();
  }
  // When each Send step of connection i began, in script order.
  std::vector<SteadyClock::time_point> SendTimes(size_t i = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < seen_.size() ? seen_[i].sentAt : std::vector<SteadyClock::time_point>();
  }
  // Driven by the test once the script has run: bytes for the newest connection, sent
  // by the server after what that connection was already sending. The program's connect
  // may be done before this side accepted it, so it first waits for an accepted one.
  [[nodiscard]] ::testing::AssertionResult SendNow(
      const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t newest = 0;
    const bool open = WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          if (seen_.empty() || seen_.back().ended) return false;
          newest = seen_.size() - 1;
          asked_.push_back({newest, bytes});
          return true;
        },
        timeout);
    if (!open) {
      return ::testing::AssertionFailure()
             << "waited " << timeout.count() << " ms for an open connection to send " << bytes.size()
             << " bytes on (" << Accepted() << " accepted)";
    }
    Wake();
    return ::testing::AssertionSuccess();
  }
  // Waits until the server has gone once round its loop after this call, so that
  // every connection made before it has been accepted.
  [[nodiscard]] ::testing::AssertionResult Sync(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const long long target = rounds_.load() + 2;
    Wake();
    return WaitFor([&] { return rounds_.load() >= target; }, timeout,
                   "two rounds of the scripted PBX's loop");
  }

 private:
  // What the questions tell of one connection, published by the server thread.
  struct Seen {
    std::string received;
    bool ended = false;
    SteadyClock::time_point acceptedAt{};
    SteadyClock::time_point endedAt{};
    std::vector<SteadyClock::time_point> sentAt;
  };
  // SendNow's bytes, for the server thread to send on connection `connection`.
  struct Asked {
    size_t connection;
    std::string bytes;
  };
  // One connection as the server thread alone knows it.
  struct Connection {
    Fd fd;
    const std::vector<PbxStep>* script = nullptr;
    size_t step = 0;
    bool pausing = false;
    SteadyClock::time_point pauseEnd{};
    long long lines = 0;    // LFs received
    long long flooded = 0;  // bytes of the flood sent
    std::string outbox;     // bytes of Send steps and of SendNow not yet taken by the socket
    SteadyClock::time_point acceptedAt{};
    SteadyClock::time_point endedAt{};
    bool ended = false;
    // Not yet published:
    std::string received;
    std::vector<SteadyClock::time_point> sentAt;
  };

  // The flood pattern repeats every 64 KiB: two periods serve a send from any offset.
  static constexpr size_t kFloodPeriod = 65536;
  static const std::string& FloodBytes() {
    static const std::string bytes = BurstPattern(2 * kFloodPeriod);
    return bytes;
  }

  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  // Told before the close: a test that saw the peer notice it finds it in Ended.
  void End(Connection& c) {
    if (!c.fd.valid()) return;
    c.ended = true;
    c.endedAt = SteadyClock::now();
    Publish();
    c.fd.Reset();
  }
  void Reset(Connection& c) {
    if (!c.fd.valid()) return;
    linger l{1, 0};  // a close with linger 0 sends a reset
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    End(c);
  }
  // Takes what waits to be read; ends the connection at its end or a failure.
  void Drain(Connection& c) {
    char buf[65536];
    while (c.fd.valid()) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.received.append(buf, static_cast<size_t>(n));
        c.lines += std::count(buf, buf + n, '\n');
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      End(c);
    }
  }
  // Hands the socket as much of the outbox as it takes now; true once the outbox is empty.
  bool Flush(Connection& c) {
    while (c.fd.valid() && !c.outbox.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.outbox.data(), c.outbox.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c.outbox.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
      End(c);
    }
    return c.outbox.empty();
  }
  // Sends as much of the flood as the connection takes now, up to 1 MiB a round, so that
  // a reader that keeps up still lets the round accept, read and publish.
  void Flood(Connection& c) {
    const std::string& pattern = FloodBytes();
    for (int sends = 0; c.fd.valid() && sends < 16; ++sends) {
      const char* from = pattern.data() + static_cast<size_t>(c.flooded) % kFloodPeriod;
      const ssize_t n = ::send(c.fd.get(), from, kFloodPeriod, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c.flooded += n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      End(c);
    }
  }
  static bool Flooding(const Connection& c) {
    return c.step < c.script->size() && (*c.script)[c.step].kind == PbxStep::Flood;
  }

  // Runs the script of connection c as far as it can go now. A step after a Send runs
  // once the Send's bytes have all been handed to the socket.
  void RunScript(Connection& c) {
    while (c.fd.valid() && c.step < c.script->size() && Flush(c)) {
      const PbxStep& s = (*c.script)[c.step];
      if (s.kind == PbxStep::Send) {
        c.sentAt.push_back(SteadyClock::now());
        Publish();  // told before the peer can have the bytes
        c.outbox += s.bytes;
      } else if (s.kind == PbxStep::AwaitLines) {
        if (c.lines < s.count) break;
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
    Flush(c);  // what the script or SendNow left to send, whatever step it waits in
  }

  // Copies what changed into the questions' record. Called before anything the peer can
  // notice (bytes, a close), so a test that saw the peer's answer to it finds it told;
  // open: the connections open at once, when known.
  void Publish(int open = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxOpen_ = std::max(maxOpen_, open);
    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      if (i == seen_.size()) seen_.push_back({{}, false, c.acceptedAt, {}, {}});
      Seen& seen = seen_[i];
      seen.received += c.received;
      c.received.clear();
      seen.sentAt.insert(seen.sentAt.end(), c.sentAt.begin(), c.sentAt.end());
      c.sentAt.clear();
      if (c.ended && !seen.ended) {
        seen.ended = true;
        seen.endedAt = c.endedAt;
      }
    }
  }

  void Serve(const std::stop_token& stop) {
    std::vector<pollfd> waits;
    while (!stop.stop_requested()) {
      waits.assign({pollfd{listen_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}});
      for (const Connection& c : connections_) {
        if (!c.fd.valid()) continue;
        const bool sending = !c.outbox.empty() || Flooding(c);
        waits.push_back({c.fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
      }
      ::poll(waits.data(), waits.size(), 5);
      uint64_t woken = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &woken, sizeof woken);
      std::vector<Asked> asked;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        asked.swap(asked_);
      }
      // Connections made since the last round; they count only after the older
      // connections' ends have been read, so a peer that closes one connection before
      // it opens the next is never seen with two.
      std::vector<Fd> fresh;
      for (;;) {
        Fd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) break;
        int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fresh.push_back(std::move(fd));
      }
      for (Connection& c : connections_) Drain(c);
      for (Fd& fd : fresh) {
        const size_t index = connections_.size();
        Connection& c = connections_.emplace_back();
        c.fd = std::move(fd);
        c.script = &scripts_[std::min(index, scripts_.size() - 1)];
        c.acceptedAt = SteadyClock::now();
      }
      const int open = static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                                      [](const Connection& c) { return c.fd.valid(); }));
      // What was received and the new connections are told before a script answers.
      Publish(open);
      for (Asked& a : asked)
        if (a.connection < connections_.size()) connections_[a.connection].outbox += a.bytes;
      for (Connection& c : connections_) RunScript(c);
      Publish();
      rounds_.fetch_add(1);
    }
  }

  std::vector<std::vector<PbxStep>> scripts_;  // not changed once the server runs
  Fd listen_;
  Fd wake_;  // written by Wake, so a round starts at once for SendNow, Sync and the stop
  int port_ = 0;
  std::atomic<long long> rounds_{0};
  std::vector<Connection> connections_;  // server thread only
  mutable std::mutex mutex_;             // held only to copy into or out of the records below
  std::vector<Seen> seen_;               // guarded by mutex_
  std::vector<Asked> asked_;             // guarded by mutex_
  int maxOpen_ = 0;                      // guarded by mutex_
  std::jthread thread_;                  // last: it ends before the rest goes
};

}  // namespace tarvex::test
