#pragma once
// Sets the process's file-creation mask for the life of the object (children inherit it),
// for the checks that files are owner-only whatever the umask.

#include <sys/stat.h>
#include <sys/types.h>

namespace tarvex::test {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

}  // namespace tarvex::test
