#include "platform/Thread.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace tarvex {

Thread::~Thread() {
  // Owners stop and wait before destroying; this only guards against a forgotten join.
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

void Thread::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::jthread([this] { RunToEnd(); });
}

void Thread::RunToEnd() {
  // Each run mends what it can itself (memory that runs out on the data path); what
  // still gets out ends this worker, never the process, and is said on standard error.
  try {
    Run();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "tarvex: a worker thread ended: %s\n", failure.what());
  } catch (...) {
    std::fputs("tarvex: a worker thread ended by an unknown failure\n", stderr);
  }
  {
    // Taken so that a waiter that has just tested Finished cannot miss the wake-up.
    MutexLock lock(wakeMutex_);
    finished_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

void Thread::RequestStop() {
  // A pause in progress wakes through its wait on the stop token.
  stop_.request_stop();
}

void Thread::Join() {
  if (!started_) {
    finished_.store(true, std::memory_order_release);
    return;
  }
  if (thread_.joinable()) thread_.join();
}

bool Thread::Sleep(int ms) {
  MutexLock lock(wakeMutex_);
  wake_.wait_for(lock.Native(), stop_.get_token(), std::chrono::milliseconds(ms), [] { return false; });
  return !StopRequested();
}

}  // namespace tarvex
