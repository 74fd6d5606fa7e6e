#pragma once
// A worker thread with a stop request that its loop tests, a wait for the end of
// its run, and a pause that ends early when a stop is requested.
//
// A run that throws ends its thread only: the failure is written to standard error and
// the owner finds the thread finished, as after any end of its run.
//
// Threads: Start, RequestStop, Join and the destructor are called by the owner;
// Run, StopRequested and Sleep run on the worker itself. The owner must stop and
// wait for the thread before destroying it; the destructor does both if it did not.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/ThreadSafety.h"

namespace tarvex {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Starts the run; a second call does nothing.
  void Start();
  // Asks the run to end; wakes a pause in progress.
  void RequestStop();
  bool StopRequested() const { return stop_.stop_requested(); }
  // True once Run has returned (or was never started and never will be).
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  bool Started() const { return started_; }
  // Blocks until the run has ended, then joins. Callable from any thread but the worker.
  // On the main thread use MainThread::WaitFor, which keeps serving queued calls.
  void Join();

 protected:
  virtual void Run() = 0;
  // Pauses for ms milliseconds or until a stop is requested; true when the full
  // pause passed without a stop request.
  bool Sleep(int ms);

 private:
  void RunToEnd();

  // The stop request lives beside the thread, not in it: one made before Start counts.
  std::stop_source stop_;
  std::jthread thread_;  // owner-side only
  bool started_ = false;
  std::atomic<bool> finished_{false};
  Mutex wakeMutex_;
  std::condition_variable_any wake_;  // waited on with wakeMutex_
};

}  // namespace tarvex
