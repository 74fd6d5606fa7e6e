#pragma once
// The main thread's event loop as the program's logic sees it: posted notification
// codes, one repeating timer, one-shot delays, run until quit. There is one loop: a
// handler never runs the loop from inside itself; what must wait is a delay.
//
// Threads: everything on the main thread, except Quit, which any thread may call.

#include <functional>

namespace tarvex {

class EventLoop {
 public:
  using NotificationHandler = std::function<void(int code)>;
  using TimerHandler = std::function<void()>;

  virtual ~EventLoop() = default;

  // Handled later on the main thread, in posting order, after the posting handler returned.
  virtual void PostNotification(int code) = 0;
  virtual void SetNotificationHandler(NotificationHandler handler) = 0;
  // Calls onTick every intervalMs from now on; replaces an earlier timer.
  virtual void StartTimer(int intervalMs, TimerHandler onTick) = 0;
  virtual void StopTimer() = 0;
  // Runs until Quit; returns the exit code given to Quit.
  virtual int Run() = 0;
  virtual void Quit(int exitCode = 0) = 0;
  // Calls fn once on the main thread, from the loop, when delayMs have passed. A delay
  // cannot be taken back: fn checks whether it is still wanted (and its object alive).
  virtual void RunAfter(int delayMs, std::function<void()> fn) = 0;
};

}  // namespace tarvex
