#pragma once
// Ends a test that runs past the tests' own time limit, naming the test and showing where
// each of its threads waits (gdb's backtraces), so a stuck test tells what it waited for
// before ctest's limit kills it without a word.
//
// The limit comes from TARVEX_TEST_LIMIT_SECONDS (ctest sets it some seconds below its
// own limit for the test); without it, kDefaultLimit.
//
// Threads: GoogleTest calls OnTestStart/OnTestEnd on the test's main thread; the
// watchdog's own thread waits for the deadline and, past it, reports and aborts.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace tarvex::test {

class TestWatchdog : public ::testing::EmptyTestEventListener {
 public:
  static constexpr std::chrono::seconds kDefaultLimit{90};

  explicit TestWatchdog(std::chrono::seconds limit) : limit_(limit) {}

  // The limit TARVEX_TEST_LIMIT_SECONDS names, or kDefaultLimit.
  static std::chrono::seconds LimitFromEnvironment() {
    const char* text = std::getenv("TARVEX_TEST_LIMIT_SECONDS");
    if (!text || !*text) return kDefaultLimit;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return (*end == '\0' && seconds > 0) ? std::chrono::seconds(seconds) : kDefaultLimit;
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mutex_);
    test_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

 private:
  void Watch(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!deadline_) {
        changed_.wait(lock, stop, [&] { return deadline_.has_value(); });
        continue;
      }
      const auto deadline = *deadline_;
      if (changed_.wait_until(lock, stop, deadline, [&] { return deadline_ != deadline; })) continue;
      if (stop.stop_requested()) return;
      Expire(test_);
    }
  }

  // Past the deadline: says which test, shows every thread's stack and aborts the run.
  [[noreturn]] void Expire(const std::string& test) const {
    std::fprintf(stderr,
                 "\n[ WATCHDOG ] %s still runs after %lld s (TARVEX_TEST_LIMIT_SECONDS); "
                 "where its threads wait:\n",
                 test.c_str(), static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    PrintStacks();
    EndChildren();
    std::fprintf(stderr, "[ WATCHDOG ] %s ended after %lld s\n", test.c_str(),
                 static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    std::abort();
  }

  // gdb's backtraces of every thread of this process, on standard error.
  static void PrintStacks() {
    // A child may trace its parent only when the parent allows it (Yama).
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(::getpid());
    const char* argv[] = {
        "gdb",  "-nx", "-batch", "-p", pid.c_str(), "-ex", "set pagination off", "-ex", "thread apply all bt",
        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    const int failed =
        posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      std::fprintf(stderr, "[ WATCHDOG ] no stacks: gdb cannot be run (%s)\n", std::strerror(failed));
      return;
    }
    // gdb gets a while to attach and print; a gdb that hangs is ended.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        std::fprintf(stderr, "[ WATCHDOG ] gdb did not finish in 20 s\n");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The test's own child processes (a relay, a simulator) would outlive the abort: they
  // are killed first.
  static void EndChildren() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == ::getpid()) ::kill(std::stoi(name), SIGKILL);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string test_;                                               // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mutex_
  std::jthread thread_{[this](const std::stop_token& stop) { Watch(stop); }};
};

}  // namespace tarvex::test
