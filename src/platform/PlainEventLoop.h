#pragma once
// The event loop without any window toolkit: notifications and the timer ride on
// the main thread's call queue, so a worker's queued call wakes the loop at once.
//
// Threads: main thread only, except Quit (any thread).

#include <atomic>
#include <chrono>
#include <optional>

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
  void ProcessPendingEvents() override;

 private:
  using Clock = std::chrono::steady_clock;
  // Fires the timer when it is due; returns the milliseconds until it is due next.
  int RunDueTimer();

  MainThread& mainThread_;
  NotificationHandler notificationHandler_;
  TimerHandler timerHandler_;
  std::chrono::milliseconds interval_{0};
  std::optional<Clock::time_point> nextTick_;
  std::atomic<bool> quit_{false};
  std::atomic<int> exitCode_{0};
};

}  // namespace tarvex
