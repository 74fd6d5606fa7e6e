#include "platform/MainThread.h"

#include <cassert>
#include <chrono>
#include <cstdio>
#include <exception>

namespace tarvex {

MainThread::MainThread() : mainId_(std::this_thread::get_id()) {}

void MainThread::SetWakeUp(std::function<void()> wake) {
  wake_ = std::move(wake);
}

void MainThread::Queue(std::function<void()> fn) {
  {
    MutexLock lock(mutex_);
    calls_.push_back(std::move(fn));
  }
  arrived_.notify_all();
  if (wake_) wake_();
}

void MainThread::RunOne(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // Nobody waits for a queued call's outcome; report it and go on.
    std::fprintf(stderr, "tarvex: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tarvex: unknown failure in a queued call\n");
  }
}

bool MainThread::RunQueuedCalls(int timeoutMs) {
  assert(IsMainThread());
  std::size_t due = 0;
  {
    MutexLock lock(mutex_);
    if (calls_.empty() && timeoutMs > 0) {
      arrived_.wait_for(lock.Native(), std::chrono::milliseconds(timeoutMs),
                        [this]() REQUIRES(mutex_) { return !calls_.empty(); });
    }
    due = calls_.size();
  }
  // One call at a time, each taken off the queue just before it runs: a call that
  // serves the queue itself (a nested wait) finds the later calls still there and
  // runs them, instead of their being held in a batch that only this loop would run.
  // Calls queued meanwhile wait for the next round, so a busy producer cannot hold
  // this loop for ever.
  std::size_t ran = 0;
  for (; ran < due; ++ran) {
    std::function<void()> fn;
    {
      MutexLock lock(mutex_);
      if (calls_.empty()) break;
      fn = std::move(calls_.front());
      calls_.pop_front();
    }
    RunOne(fn);
  }
  return ran > 0;
}

void MainThread::WaitFor(std::jthread& thread, const std::atomic<bool>& ended) {
  if (!IsMainThread()) {
    if (thread.joinable()) thread.join();
    return;
  }
  while (thread.joinable() && !ended.load(std::memory_order_acquire)) RunQueuedCalls(5);
  if (thread.joinable()) thread.join();
  // A call queued between the last round and the end would otherwise wait for the
  // next turn of the loop, after what the owner does once the worker is gone.
  RunQueuedCalls(0);
}

}  // namespace tarvex
