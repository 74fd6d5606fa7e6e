#include "platform/MainThread.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/Thread.h"

namespace tarvex {

struct SyncState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;          // guarded by mutex
  std::exception_ptr failure;     // guarded by mutex
};

MainThread::MainThread() : mainId_(std::this_thread::get_id()) {}

void MainThread::SetWakeUp(std::function<void()> wake) { wake_ = std::move(wake); }

void MainThread::Push(Call call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  arrived_.notify_all();
  if (wake_) wake_();
}

void MainThread::Synchronize(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  auto state = std::make_shared<SyncState>();
  Push(Call{std::move(fn), state});
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->done.wait(lock, [&] { return state->finished; });
    failure = std::move(state->failure);
  }
  if (failure) std::rethrow_exception(failure);
}

void MainThread::Queue(std::function<void()> fn) { Push(Call{std::move(fn), nullptr}); }

void MainThread::RunCall(Call& call) {
  std::exception_ptr failure;
  try {
    call.fn();
  } catch (...) {
    failure = std::current_exception();
  }
  if (call.sync) {
    {
      std::lock_guard<std::mutex> lock(call.sync->mutex);
      // Moved, not copied: the failure changes hands under the lock, and the main thread
      // keeps no share of it that it would release while the worker still uses it.
      call.sync->failure = std::move(failure);
      call.sync->finished = true;
    }
    call.sync->done.notify_all();
    return;
  }
  if (failure) {
    // A queued call has nobody waiting for its outcome; report it and go on.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarvex: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarvex: unknown failure in a queued call\n");
    }
  }
}

bool MainThread::CheckSynchronize(int timeoutMs) {
  std::deque<Call> batch;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (calls_.empty() && timeoutMs > 0) {
      arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !calls_.empty(); });
    }
    batch.swap(calls_);
  }
  // Run outside the lock: a call may queue further calls or re-enter this function.
  for (auto& call : batch) RunCall(call);
  return !batch.empty();
}

void MainThread::WaitFor(Thread& thread) {
  if (!IsMainThread()) {
    thread.WaitFor();
    return;
  }
  while (thread.Started() && !thread.Finished()) CheckSynchronize(5);
  thread.WaitFor();
}

}  // namespace tarvex
