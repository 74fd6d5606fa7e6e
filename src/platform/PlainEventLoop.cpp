#include "platform/PlainEventLoop.h"

#include <algorithm>

namespace tarvex {

namespace {
// The longest the loop sleeps without a timer; a queued call wakes it earlier.
constexpr int kIdleWaitMs = 1000;
}  // namespace

PlainEventLoop::PlainEventLoop(MainThread& mainThread) : mainThread_(mainThread) {}

void PlainEventLoop::PostNotification(int code) {
  mainThread_.Queue([this, code] {
    if (notificationHandler_) notificationHandler_(code);
  });
}

void PlainEventLoop::SetNotificationHandler(NotificationHandler handler) {
  notificationHandler_ = std::move(handler);
}

void PlainEventLoop::StartTimer(int intervalMs, TimerHandler onTick) {
  interval_ = std::chrono::milliseconds(std::max(1, intervalMs));
  timerHandler_ = std::move(onTick);
  nextTick_ = Clock::now() + interval_;
}

void PlainEventLoop::StopTimer() {
  nextTick_.reset();
  timerHandler_ = nullptr;
}

int PlainEventLoop::RunDueTimer() {
  if (!nextTick_) return kIdleWaitMs;
  const auto now = Clock::now();
  if (now >= *nextTick_) {
    // Scheduled before the handler runs: the handler may process events and so
    // meet this timer again, and a slow handler must not cause a burst of ticks.
    nextTick_ = std::max(*nextTick_ + interval_, now + interval_ / 2);
    if (timerHandler_) {
      TimerHandler handler = timerHandler_;
      handler();
    }
  }
  if (!nextTick_) return kIdleWaitMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*nextTick_ - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kIdleWaitMs));
}

int PlainEventLoop::Run() {
  quit_ = false;
  while (!quit_) {
    const int wait = RunDueTimer();
    if (quit_) break;
    mainThread_.RunQueuedCalls(std::max(wait, 1));
  }
  return exitCode_;
}

void PlainEventLoop::Quit(int exitCode) {
  exitCode_ = exitCode;
  quit_ = true;
  // Wakes a loop that waits for calls.
  mainThread_.Queue([] {});
}

void PlainEventLoop::ProcessPendingEvents() {
  mainThread_.RunQueuedCalls(0);
  RunDueTimer();
}

}  // namespace tarvex
