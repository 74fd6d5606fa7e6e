// Compiled, never run, by the clang build's thread-safety tests: as written, every
// guarded member is used under its lock and the file compiles; each BREAK_* macro breaks
// one contract, and the analysis must then fail the compilation naming it.

#include <condition_variable>

#include "platform/ThreadSafety.h"

namespace tarvex {

class Counter {
 public:
  void Add() EXCLUDES(lock_) {
    MutexLock lock(lock_);
    AddLocked();
#ifdef BREAK_CALL_WHILE_HELD
    Read();
#endif
  }
  int Read() EXCLUDES(lock_) {
#ifdef BREAK_UNGUARDED_READ
    return count_;
#else
    MutexLock lock(lock_);
    return count_;
#endif
  }
  void AddOutsideTheLock() {
#ifdef BREAK_HELPER_WITHOUT_LOCK
    AddLocked();
#endif
  }
  void WaitForOne() {
    MutexLock lock(lock_);
    changed_.wait(lock.Native(), [this]() REQUIRES(lock_) { return count_ > 0; });
  }

 private:
  void AddLocked() REQUIRES(lock_) {
    ++count_;
    changed_.notify_all();
  }

  Mutex lock_;
  std::condition_variable changed_;  // waited on with lock_
  int count_ GUARDED_BY(lock_) = 0;
};

}  // namespace tarvex
