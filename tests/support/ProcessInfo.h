#pragma once
// A process's threads, open descriptors and memory as /proc lists them, for "nothing left
// behind" and "memory stays bounded" checks.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace tarvex::test {

// Entries of a /proc folder (a process's task or fd folder); -1 when it cannot be read
// (the process is gone).
inline int CountEntries(const std::filesystem::path& folder) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

inline int ThreadsOf(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/task");
}
inline int DescriptorsOf(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}
// The threads and descriptors a program holds itself: those of the process but the
// window toolkit's pooled workers (QThreadPool's, named "Thread (pooled)") and the one
// descriptor each of them holds (its event dispatcher's wake-up). The drawing of a busy
// window starts such workers, and the toolkit keeps each for 30 s without work before it
// lets it go; counted with the program's own, they would hide a leak or fake one.
struct OwnHoldings {
  int threads = -1;
  int descriptors = -1;
  bool operator==(const OwnHoldings&) const = default;
};
inline OwnHoldings OwnHoldingsOf(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  int all = 0, pooled = 0;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++all;
    if (name == "Thread (pooled)") ++pooled;
  }
  const int descriptors = DescriptorsOf(pid);
  if (ec || descriptors < 0) return {};
  return {all - pooled, descriptors - pooled};
}

// A process's resident memory in KiB (VmRSS), or -1 when it cannot be read.
inline long ResidentKiBOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The address space a process has mapped, in KiB (VmSize), or -1 when it cannot be read.
inline long MappedKiBOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// A process's resident memory in bytes (VmRSS), or -1 when it cannot be read.
inline long long ResidentBytesOf(pid_t pid) {
  const long kib = ResidentKiBOf(pid);
  return kib < 0 ? -1 : static_cast<long long>(kib) * 1024;
}

// Threads of this process (the test's own helpers included). A thread started and
// joined first lets a sanitizer's runtime start its own helper thread beforehand.
inline int ThreadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  return CountEntries("/proc/self/task");
}

// What a process's threads and descriptors are, for a failure message.
inline std::string DescribeThreadsAndDescriptors(pid_t pid) {
  std::string text = "threads:";
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    text += " " + name;
  }
  text += "; descriptors:";
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec))
    text += " " + std::filesystem::read_symlink(fd.path(), ec).string();
  return text;
}

}  // namespace tarvex::test
