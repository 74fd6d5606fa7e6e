#pragma once
// What the body of every worker thread shares. A worker is a std::jthread owned by the
// one object that starts, stops and joins it; the body takes the thread's stop token.
// RunWorker keeps a failure inside its thread, and PauseUnlessStopped is a pause that a
// stop request ends at once.
//
// Threads: both run on the worker itself.

#include <chrono>
#include <functional>
#include <stop_token>

namespace tarvex {

// Runs body. Each run mends what it can itself (memory that runs out on the data path);
// a failure that still gets out ends this worker, never the process, and is written to
// standard error.
void RunWorker(const std::function<void()>& body) noexcept;

// Waits for pause or until a stop is requested; true when the whole pause passed
// without a stop request.
bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds pause);

}  // namespace tarvex
