#pragma once
// File-size limits (RLIMIT_FSIZE) for this process or a child, as a nearly full disk sets them.
//
// A write past the limit stores only what fits and fails with EFBIG.

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <csignal>

namespace tarvex::test {

// Lowers this process's file-size limit for its lifetime (or until Lift); SIGXFSZ is
// ignored meanwhile, so a longer write fails instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Gives the old limit and SIGXFSZ handler back.
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool ok_ = false;
  bool lifted_ = false;
};

// Sets a running process's file-size limit; only the soft limit, so it can be lifted
// again without privileges.
inline bool SetFileSizeLimit(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

}  // namespace tarvex::test
