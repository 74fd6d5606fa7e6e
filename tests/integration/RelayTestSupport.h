#pragma once
// Helpers for tests that drive the relay from outside: client sockets on 127.0.0.1,
// a held port, and child processes whose output is collected as it comes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// An owned socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on 127.0.0.1 that holds a port (port 0: the system picks one) and
// never accepts; with a backlog of 0 one queued connection fills it, and later
// connects then hang.
class HeldPort {
 public:
  explicit HeldPort(int port = 0, int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = Loopback(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), backlog) != 0)
      throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  void Release() { fd_.Reset(); }

 private:
  Fd fd_;
  int port_ = 0;
};

// A port that was free a moment ago (for a child process that must bind it itself).
inline int FreePort() {
  HeldPort held;
  return held.port();
}

// A client connection to 127.0.0.1.
class Client {
 public:
  // Connects, retrying until the deadline (the listener may still be starting).
  static Client Connect(int port, Ms timeout = Ms(5000), int receiveBuffer = 0) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (receiveBuffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
      sockaddr_in addr = Loopback(port);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return Client(std::move(fd));
      if (SteadyClock::now() >= deadline)
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
      std::this_thread::sleep_for(Ms(20));
    }
  }

  int fd() const { return fd_.get(); }
  void Close() { fd_.Reset(); }
  bool Send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Appends what arrives to received() until pred holds, the peer closes or the
  // deadline passes; true when pred held.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred, Ms timeout = Ms(10000)) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!pred(received_)) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        return pred(received_);
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool ReadAtLeast(size_t count, Ms timeout = Ms(10000)) {
    return ReadUntil([count](const std::string& got) { return got.size() >= count; }, timeout);
  }
  // Reads whatever arrives within the given time (for "nothing more arrives" checks).
  void ReadFor(Ms span) {
    ReadUntil([](const std::string&) { return false; }, span);
  }
  // True once the peer closed the connection (read returned 0 or failed).
  bool WaitPeerClosed(Ms timeout) {
    ReadUntil([this](const std::string&) { return closedByPeer_; }, timeout);
    return closedByPeer_;
  }

  const std::string& received() const { return received_; }
  void ClearReceived() { received_.clear(); }

 private:
  explicit Client(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  std::string received_;
  bool closedByPeer_ = false;
};

// A child process with its standard output and error collected by one reader thread
// that the object owns and joins.
class ChildProcess {
 public:
  // env: variables to set ("NAME" -> value) or to remove (value nullopt) in the child.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {}) {
    // Everything the child needs is built before the fork: after it, in a process
    // with threads, only async-signal-safe calls are allowed.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (value) envStrings.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      // Signals the test harness blocks must not stay blocked in the child.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = Fd(out[0]);
    errFd_ = Fd(err[0]);
    reader_ = std::thread([this] { ReadOutput(); });
  }
  ~ChildProcess() {
    if (!exitStatus_) {
      ::kill(pid_, SIGKILL);
      WaitExit(Ms(10000));
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status (or 128 + signal), or nothing when it did not end in time. Once it
  // ended, Out() and Err() hold everything it wrote.
  std::optional<int> WaitExit(Ms timeout) {
    if (exitStatus_) return exitStatus_;
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Its last words may still be in the pipes: Out() and Err() hold all of them once
        // the reader has seen both pipes close.
        if (reader_.joinable()) reader_.join();
        return exitStatus_;
      }
      if (SteadyClock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(Ms(5));
    }
  }

  std::string Out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  // Waits until the collected standard output satisfies pred.
  bool WaitOut(const std::function<bool(const std::string&)>& pred, Ms timeout = Ms(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return pred(out_); });
  }
  bool WaitOutContains(const std::string& text, Ms timeout = Ms(10000)) {
    return WaitOut([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
  }
  bool WaitErr(const std::function<bool(const std::string&)>& pred, Ms timeout = Ms(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return pred(err_); });
  }

 private:
  void ReadOutput() {
    pollfd fds[2] = {{outFd_.get(), POLLIN, 0}, {errFd_.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        }
        grew_.notify_all();
      }
    }
    grew_.notify_all();
  }

  pid_t pid_ = -1;
  Fd outFd_, errFd_;
  std::optional<int> exitStatus_;
  mutable std::mutex mutex_;
  std::condition_variable grew_;  // guarded by mutex_
  std::string out_;               // guarded by mutex_
  std::string err_;               // guarded by mutex_
  std::thread reader_;
};

}  // namespace tarvex::test
