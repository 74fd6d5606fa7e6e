#include "platform/PlainEventLoop.h"

#include <algorithm>
#include <cassert>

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

void PlainEventLoop::RunAfter(int delayMs, std::function<void()> fn) {
  delayed_.push_back(Delayed{Clock::now() + std::chrono::milliseconds(std::max(0, delayMs)), std::move(fn)});
}

int PlainEventLoop::RunDueTimers() {
  auto now = Clock::now();
  if (nextTick_ && now >= *nextTick_) {
    // A slow handler must not cause a burst of ticks.
    nextTick_ = std::max(*nextTick_ + interval_, now + interval_ / 2);
    if (timerHandler_) {
      TimerHandler handler = timerHandler_;
      handler();
    }
  }
  // Taken out before they run: a delay's handler may add delays.
  std::vector<Delayed> due;
  now = Clock::now();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
  for (Delayed& d : due) d.fn();

  std::optional<Clock::time_point> next = nextTick_;
  for (const Delayed& d : delayed_)
    if (!next || d.due < *next) next = d.due;
  if (!next) return kIdleWaitMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kIdleWaitMs));
}

void PlainEventLoop::RunOnce(int maxWaitMs) {
  assert(mainThread_.IsMainThread());
  const int wait = RunDueTimers();
  if (quit_) return;
  mainThread_.RunQueuedCalls(std::max(std::min(wait, maxWaitMs), 1));
}

int PlainEventLoop::Run() {
  assert(mainThread_.IsMainThread());
  quit_ = false;
  while (!quit_) RunOnce(kIdleWaitMs);
  return exitCode_;
}

void PlainEventLoop::Quit(int exitCode) {
  exitCode_ = exitCode;
  quit_ = true;
  // Wakes a loop that waits for calls.
  mainThread_.Queue([] {});
}

}  // namespace tarvex
