#pragma once
// Calls that worker threads hand to the main thread, and the waits that keep
// serving them.
//
// Threads: Synchronize and Queue from any thread; CheckSynchronize and WaitFor on
// the main thread only (the thread that constructed this object).

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvex {

class Thread;

class MainThread {
public:
  MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool IsMainThread() const { return std::this_thread::get_id() == mainId_; }

  // Runs fn on the main thread and returns once it ran. On the main thread it runs
  // at once. A failure thrown by fn is rethrown in the calling thread.
  void Synchronize(std::function<void()> fn);
  // Hands fn to the main thread without waiting (also from the main thread itself).
  void Queue(std::function<void()> fn);
  // Main thread: runs the calls queued so far, waiting up to timeoutMs for the
  // first when none is queued. True when at least one call ran.
  bool CheckSynchronize(int timeoutMs = 0);
  // Main thread: waits for the end of a worker's run while serving queued calls,
  // so a worker that is inside Synchronize as it ends cannot dead-lock the wait.
  void WaitFor(Thread& thread);
  // Called on the queuing thread after each new call, so an event loop that sleeps
  // elsewhere can wake up and call CheckSynchronize. Set before workers start.
  void SetWakeUp(std::function<void()> wake);

private:
  struct Call {
    std::function<void()> fn;
    // Present for Synchronize: the worker waits on it.
    std::shared_ptr<struct SyncState> sync;
  };
  void Push(Call call);
  static void RunCall(Call& call);

  const std::thread::id mainId_;
  std::mutex mutex_;
  std::condition_variable arrived_;  // guarded by mutex_
  std::deque<Call> calls_;           // guarded by mutex_
  std::function<void()> wake_;       // set before workers start, then only read
};

}  // namespace tarvex
