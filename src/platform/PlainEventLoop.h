#pragma once
// The event loop without any window toolkit: notifications and the timer ride on
// the main thread's call queue, so a worker's queued call wakes the loop at once.
//
// Threads: main thread only, except Quit (any thread).

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/MainThread.h"

namespace tarvex {

class PlainEventLoop final : public EventLoop {
 public:
  explicit PlainEventLoop(MainThread& mainThread);

  void PostNotification(int code) override;
  void SetNotificationHandler(NotificationHandler handler) override;
  void StartTimer(int intervalMs, TimerHandler onTick) override;
  void StopTimer() override;
  int Run() override;
  void Quit(int exitCode = 0) override;
  void RunAfter(int delayMs, std::function<void()> fn) override;

  // One turn of Run: fires what is due, then serves queued calls, waiting for one at
  // most maxWaitMs (less when a timer is due sooner). For tests that drive the loop.
  void RunOnce(int maxWaitMs);

 private:
  using Clock = std::chrono::steady_clock;
  struct Delayed {
    Clock::time_point due;
    std::function<void()> fn;
  };
  // Fires the timer and the delays that are due; returns the milliseconds until the next is due.
  int RunDueTimers();

  MainThread& mainThread_;
  NotificationHandler notificationHandler_;
  TimerHandler timerHandler_;
  std::chrono::milliseconds interval_{0};
  std::optional<Clock::time_point> nextTick_;
  std::vector<Delayed> delayed_;
  std::atomic<bool> quit_{false};
  std::atomic<int> exitCode_{0};
};

}  // namespace tarvex
