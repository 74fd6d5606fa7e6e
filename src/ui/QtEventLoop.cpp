#include "ui/QtEventLoop.h"

#include <QEventLoop>

namespace tarvex {

QtEventLoop::QtEventLoop(MainThread& mainThread) : mainThread_(mainThread) {
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // A copy: the handler may replace or stop the timer while it runs.
    TimerHandler handler = timerHandler_;
    if (handler) handler();
  });
  // The wake-up runs on the queuing thread; posting an event is safe from any thread,
  // and the posted call runs on the main thread in whichever Qt loop is running.
  mainThread_.SetWakeUp([this] {
    QMetaObject::invokeMethod(
        this, [this] { mainThread_.RunQueuedCalls(0); }, Qt::QueuedConnection);
  });
}

QtEventLoop::~QtEventLoop() {
  mainThread_.SetWakeUp(nullptr);
}

void QtEventLoop::PostNotification(int code) {
  // The same queue as the workers' calls: a notification posted before a worker's
  // report is handled before it.
  mainThread_.Queue([this, code] {
    NotificationHandler handler = notificationHandler_;
    if (handler) handler(code);
  });
}

void QtEventLoop::SetNotificationHandler(NotificationHandler handler) {
  notificationHandler_ = std::move(handler);
}

void QtEventLoop::StartTimer(int intervalMs, TimerHandler onTick) {
  timerHandler_ = std::move(onTick);
  timer_.start(qMax(1, intervalMs));
}

void QtEventLoop::StopTimer() {
  timer_.stop();
  timerHandler_ = nullptr;
}

int QtEventLoop::Run() {
  if (quitRequested_) {
    quitRequested_ = false;
    return exitCode_;
  }
  // A loop of its own rather than the application's: ending it leaves later
  // dialogs (and the next Run) unaffected, where QCoreApplication::exit would make
  // every loop started afterwards return at once.
  QEventLoop loop;
  running_ = &loop;
  const int status = loop.exec();
  running_ = nullptr;
  return status;
}

void QtEventLoop::Quit(int exitCode) {
  if (!mainThread_.IsMainThread()) {
    // The exit is made on the main thread, where the loop lives.
    QMetaObject::invokeMethod(
        this, [this, exitCode] { Quit(exitCode); }, Qt::QueuedConnection);
    return;
  }
  exitCode_ = exitCode;
  if (running_ != nullptr) {
    running_->exit(exitCode);
  } else {
    quitRequested_ = true;
  }
}

void QtEventLoop::RunAfter(int delayMs, std::function<void()> fn) {
  QTimer::singleShot(qMax(0, delayMs), this, std::move(fn));
}

}  // namespace tarvex
