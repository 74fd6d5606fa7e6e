#pragma once
// A child process (tarvex, tarvex-pbxsim) with its output collected as it comes.
//
// Tests wait on what it wrote and on its exit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Fd.h"
#include "TestSupport.h"

extern char** environ;

namespace tarvex::test {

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
    outPace_.store(-1);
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
        // the reader has seen both pipes close, read at full pace now.
        outPace_.store(-1);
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
  // From now on reads standard output at most bytesPerSecond (0: not at all), as a
  // reader that falls behind would; nothing: as fast as it comes again. Once the process
  // ended (WaitExit) the rest is read at full pace.
  void PaceOut(std::optional<int> bytesPerSecond) { outPace_.store(bytesPerSecond ? *bytesPerSecond : -1); }

 private:
  void ReadOutput() {
    const int handles[2] = {outFd_.get(), errFd_.get()};
    bool open[2] = {true, true};
    int outBudget = 0;
    auto budgetAt = SteadyClock::now();
    while (open[0] || open[1]) {
      const int pace = outPace_.load();
      if (pace >= 0 && SteadyClock::now() - budgetAt >= Ms(100)) {
        outBudget = pace / 10;
        budgetAt = SteadyClock::now();
      }
      const bool readOut = open[0] && (pace < 0 || outBudget > 0);
      pollfd fds[2] = {{readOut ? handles[0] : -1, POLLIN, 0}, {open[1] ? handles[1] : -1, POLLIN, 0}};
      if (::poll(fds, 2, pace >= 0 ? 100 : -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const std::size_t size =
            i == 0 && pace >= 0 ? std::min<std::size_t>(sizeof buffer, outBudget) : sizeof buffer;
        const ssize_t n = ::read(fds[i].fd, buffer, size);
        if (n <= 0) {
          open[i] = false;
          continue;
        }
        if (i == 0 && pace >= 0) outBudget -= static_cast<int>(n);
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
  std::atomic<int> outPace_{-1};  // bytes a second; -1: unpaced
  std::thread reader_;
};

}  // namespace tarvex::test
