#pragma once
// Test peers for the PBX link: a scripted PBX on 127.0.0.1 (an in-test server
// whose opening is a short script and which the test can drive afterwards), the
// simulator as a child process, and a harness around a TTCPIPpipe.
//
// Threads: ScriptedPbx runs one server thread; its accessors may be called from the
// test thread. The harness lives on the test's main thread.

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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "pbx/tcpippp.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "platform/PlainEventLoop.h"

extern char** environ;

namespace tarvex::test {

// One step of what the scripted PBX does on each new connection.
struct PbxStep {
  enum Kind { Send, AwaitLines, Pause, Close, Reset } kind;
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

class ScriptedPbx {
 public:
  explicit ScriptedPbx(std::vector<PbxStep> script = {}) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ >= 0) ::close(conn_);
    ::close(listenFd_);
  }
  ScriptedPbx(const ScriptedPbx&) = delete;
  ScriptedPbx& operator=(const ScriptedPbx&) = delete;

  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Bytes received on connection i (0 = the first).
  std::string Received(size_t i = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < received_.size() ? received_[i] : std::string();
  }
  // True once connection i has been closed by the peer (or by the script).
  bool Ended(size_t i = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < ended_.size() && ended_[i];
  }
  // Driven by the test once the script has run.
  void SendNow(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ >= 0) ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void ResetNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
  }

 private:
  void EndLocked() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    ended_.back() = true;
  }
  void ResetLocked() {
    if (conn_ < 0) return;
    linger l{1, 0};  // a close with linger 0 sends a reset
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    EndLocked();
  }

  void Serve() {
    size_t step = 0;
    std::chrono::steady_clock::time_point pauseEnd{};
    bool pausing = false;
    while (!stop_.load()) {
      int conn;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        conn = conn_;
      }
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {conn, POLLIN, 0}};
      ::poll(p, conn >= 0 ? 2 : 1, 5);
      std::lock_guard<std::mutex> lock(mutex_);
      if (p[0].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (conn_ >= 0) EndLocked();
          int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          conn_ = fd;
          received_.emplace_back();
          ended_.push_back(false);
          accepted_.fetch_add(1);
          step = 0;
          pausing = false;
        }
      }
      if (conn_ < 0) continue;
      if (conn_ == conn && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        const ssize_t n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          received_.back().append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          EndLocked();
          continue;
        }
      }
      // Run the script as far as it can go now.
      while (conn_ >= 0 && step < script_.size()) {
        const PbxStep& s = script_[step];
        if (s.kind == PbxStep::Send) {
          ::send(conn_, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
        } else if (s.kind == PbxStep::AwaitLines) {
          const std::string& r = received_.back();
          if (std::count(r.begin(), r.end(), '\n') < s.count) break;
        } else if (s.kind == PbxStep::Pause) {
          if (!pausing) {
            pausing = true;
            pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.count);
          }
          if (std::chrono::steady_clock::now() < pauseEnd) break;
          pausing = false;
        } else if (s.kind == PbxStep::Close) {
          EndLocked();
        } else if (s.kind == PbxStep::Reset) {
          ResetLocked();
        }
        ++step;
      }
    }
  }

  const std::vector<PbxStep> script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  int conn_ = -1;                      // guarded by mutex_
  std::vector<std::string> received_;  // guarded by mutex_
  std::vector<bool> ended_;            // guarded by mutex_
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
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

// A TTCPIPpipe on this (main) thread with the state codes and the bytes that the
// data event takes for the clients, as the core takes them.
class PipeHarness {
 public:
  explicit PipeHarness(TPrintRaw* display = nullptr)
      : pipe(
            mainThread, loop, clock, [this](TPipe& p) { TakeData(p); }, display) {
    pipe.OnStateChanged = [this](int32_t s) {
      if (!mainThread.IsMainThread()) ADD_FAILURE() << "state " << s << " raised off the main thread";
      states.push_back(s);
      openAtState.push_back(pipe.IsOpen());
    };
  }

  // Parameters as the core makes them, with the worker's pause shortened.
  static TTCPIPparams Params(const std::string& host, int port, int pauseMs = 200, bool login = false,
                             const std::string& name = {}, const std::string& password = {}) {
    TTCPIPparams p = MakeTCPIPparams(host, port, login, name, password, true, 15);
    p.PauseMs = pauseMs;
    return p;
  }

  std::string Data() const {
    std::lock_guard<std::mutex> lock(dataMutex);
    return data;
  }
  bool WaitStates(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpUntil(
        mainThread, [&] { return states.size() >= n; }, timeout);
  }
  bool WaitData(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpUntil(
        mainThread, [&] { return Data().size() >= bytes; }, timeout);
  }

  MainThread mainThread;
  PlainEventLoop loop{mainThread};
  ManualClock clock{45000.0};
  std::vector<int32_t> states;    // main thread only
  std::vector<bool> openAtState;  // main thread only
  mutable std::mutex dataMutex;
  std::string data;  // guarded by dataMutex
  TTCPIPpipe pipe;

 private:
  void TakeData(TPipe& p) {
    const int w = p.WritePos();
    std::string bytes = p.ExtractData(p.ClientReadPos, w);
    p.ClientReadPos = w;
    std::lock_guard<std::mutex> lock(dataMutex);
    data += bytes;
  }
};

}  // namespace tarvex::test
