#pragma once
// The event loop of the windowed program, on QApplication: notification codes ride
// on the main thread's call queue, in one order with the calls that workers post
// (served in posting order, also inside a modal dialog's loop), the repeating timer and
// the delays are QTimers, and every call posted to the main thread wakes the Qt loop.
//
// Threads: main thread only, except Quit and the wake-up (any thread). Create it on
// the main thread after the QApplication and before any worker starts; destroy it
// after every worker has ended.

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "platform/EventLoop.h"
#include "platform/MainThread.h"

namespace tarvex {

class QtEventLoop final : public QObject, public EventLoop {
  Q_OBJECT

 public:
  // Installs itself as mainThread's wake-up.
  explicit QtEventLoop(MainThread& mainThread);
  // Removes the wake-up; the workers must be gone by then.
  ~QtEventLoop() override;

  void PostNotification(int code) override;
  void SetNotificationHandler(NotificationHandler handler) override;
  void StartTimer(int intervalMs, TimerHandler onTick) override;
  void StopTimer() override;
  int Run() override;
  void Quit(int exitCode = 0) override;
  void RunAfter(int delayMs, std::function<void()> fn) override;

 private:
  MainThread& mainThread_;
  NotificationHandler notificationHandler_;
  TimerHandler timerHandler_;
  QTimer timer_;
  QEventLoop* running_ = nullptr;  // the loop that Run is in
  // Set by a Quit that came before Run, so that Run returns at once.
  bool quitRequested_ = false;
  int exitCode_ = 0;
};

}  // namespace tarvex
