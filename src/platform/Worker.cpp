#include "platform/Worker.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

namespace tarvex {

void RunWorker(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "tarvex: a worker thread ended: %s\n", failure.what());
  } catch (...) {
    std::fputs("tarvex: a worker thread ended by an unknown failure\n", stderr);
  }
}

bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
  // Nothing else waits on these: the stop token's callback alone wakes the wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tarvex
