#pragma once
// Locking contracts the compiler checks: clang's thread-safety attributes under short
// names (they vanish for other compilers), a mutex that carries them (libstdc++'s
// std::mutex has none) and its scoped lock.
//
//   Mutex lock_;
//   int count_ GUARDED_BY(lock_);       // read or written only with lock_ held
//   void Tidy() REQUIRES(lock_);        // called with lock_ held
//   void Add() EXCLUDES(lock_);         // takes lock_ itself
//
// A condition variable waits on MutexLock::Native(); its predicate, a lambda, is
// annotated REQUIRES(lock_) as it runs with the lock held. `make thread-safety` builds
// with clang and -Werror=thread-safety.
//
// Threads: a Mutex from any thread; a MutexLock belongs to the thread that made it.

#include <mutex>

#if defined(__clang__)
#define TARVEX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARVEX_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TARVEX_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TARVEX_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TARVEX_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TARVEX_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TARVEX_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARVEX_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TARVEX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARVEX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVEX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVEX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVEX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TARVEX_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) TARVEX_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARVEX_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tarvex {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction (or to Unlock, until Lock).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }
  // For a condition variable's wait, which gives the mutex up while it waits and holds it
  // again when it returns, as the analysis assumes throughout.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarvex
