#pragma once
// The tests' basics: temporary folders, environment overrides, whole files, waits with a deadline.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/MainThread.h"

namespace tarvex::test {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Sanitizer and unoptimised builds move bytes several times slower: they get smaller
// amounts and longer deadlines.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
inline constexpr bool kSlowBuild = true;
#else
inline constexpr bool kSlowBuild = false;
#endif

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Give back write rights that a test took away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file's size, 0 while it does not exist.
inline std::size_t SizeOf(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

inline bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Copies the first group of the first match, so nothing refers into text afterwards.
inline bool SearchFirstGroup(const std::string& text, const std::regex& pattern, std::string& group) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return false;
  group = m[1].str();
  return true;
}

// Polls pred until it holds or the deadline passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// As WaitUntil, but runs the main thread's queued calls while it waits (main thread only).
inline bool PumpUntil(MainThread& mainThread, const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    mainThread.RunQueuedCalls(2);
  }
  return true;
}

// The time a test may still spend: a wait in a loop takes what is left of it, so that
// however many rounds are slow, the test ends with its own message well before ctest's
// limit stops it without one.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget) : end_(SteadyClock::now() + budget) {}
  // At most `most`, and no more than is left (0 once it passed).
  std::chrono::milliseconds Left(std::chrono::milliseconds most = std::chrono::hours(1)) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - SteadyClock::now());
    return std::clamp(left, std::chrono::milliseconds(0), most);
  }

 private:
  SteadyClock::time_point end_;
};

// Waits until pred holds or the timeout passes; a failure says what was awaited and how
// long, so a test that stops there says why:
//   ASSERT_TRUE(WaitFor([&] { return pbx.Ended(); }, 5s, "the PBX to see its connection end"));
[[nodiscard]] inline ::testing::AssertionResult WaitFor(const std::function<bool()>& pred,
                                                        std::chrono::milliseconds timeout,
                                                        std::string_view what) {
  if (WaitUntil(pred, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << what;
}

// As WaitFor, but serves the main thread's queued calls while it waits (main thread only):
// the wait for something posted to the main thread, such as a link's state.
[[nodiscard]] inline ::testing::AssertionResult PumpFor(MainThread& mainThread,
                                                        const std::function<bool()>& pred,
                                                        std::chrono::milliseconds timeout,
                                                        std::string_view what) {
  if (PumpUntil(mainThread, pred, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "waited " << timeout.count() << " ms (serving the main thread) for " << what;
}

}  // namespace tarvex::test
