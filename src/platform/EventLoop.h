#pragma once
// The main thread's event loop as the program's logic sees it: posted notification
// codes, one repeating timer, run until quit, and a step that processes pending events.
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
  // Runs what is pending now (queued main-thread calls, notifications, a due tick) and returns.
  virtual void ProcessPendingEvents() = 0;
};

}  // namespace tarvex
