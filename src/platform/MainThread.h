#pragma once
// Calls that worker threads post to the main thread, and the waits that keep serving
// them. Workers never wait for the main thread: a call is queued and the worker goes
// on. The main thread runs the calls one at a time in the order they were queued, so
// a call that waits (and serves the queue meanwhile) still lets the later calls run.
//
// Threads: Queue from any thread; RunQueuedCalls and WaitFor on the main thread only
// (the thread that constructed this object).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/ThreadSafety.h"

namespace tarvex {

class MainThread {
 public:
  MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Main-thread-only entry points assert it (in debug builds: the sanitizers' test runs).
  bool IsMainThread() const { return std::this_thread::get_id() == mainId_; }

  // Hands fn to the main thread without waiting (also from the main thread itself).
  // A failure thrown by fn is written to standard error; the queue goes on.
  void Queue(std::function<void()> fn) EXCLUDES(mutex_);
  // Main thread: runs the calls queued so far, one at a time, waiting up to timeoutMs
  // for the first when none is queued. True when at least one call ran.
  bool RunQueuedCalls(int timeoutMs = 0) EXCLUDES(mutex_);
  // Main thread: waits for the end of a worker's run (ended set as it ends) while serving
  // queued calls, joins it, and serves the calls queued up to its end before it returns
  // (a worker's last report comes before what its owner does next). Elsewhere: joins.
  void WaitFor(std::jthread& thread, const std::atomic<bool>& ended);
  // Called on the queuing thread after each new call, so an event loop that sleeps
  // elsewhere can wake up and call RunQueuedCalls. Set before workers start.
  void SetWakeUp(std::function<void()> wake);

 private:
  static void RunOne(std::function<void()>& fn);

  const std::thread::id mainId_;
  Mutex mutex_;
  std::condition_variable arrived_;  // waited on with mutex_
  std::deque<std::function<void()>> calls_ GUARDED_BY(mutex_);
  std::function<void()> wake_;  // set before workers start, then only read
};

}  // namespace tarvex
