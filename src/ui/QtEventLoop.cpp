#include "ui/QtEventLoop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

namespace tarvex {

namespace {

// A notification posted to the loop; the code travels with the event.
class NotificationEvent final : public QEvent {
 public:
  explicit NotificationEvent(int code) : QEvent(Type()), code_(code) {}
  static QEvent::Type Type() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  int Code() const { return code_; }

 private:
  int code_;
};

}  // namespace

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
        this, [this] { mainThread_.CheckSynchronize(0); }, Qt::QueuedConnection);
  });
}

QtEventLoop::~QtEventLoop() {
  mainThread_.SetWakeUp(nullptr);
}

void QtEventLoop::PostNotification(int code) {
  QCoreApplication::postEvent(this, new NotificationEvent(code));
}

void QtEventLoop::SetNotificationHandler(NotificationHandler handler) {
  notificationHandler_ = std::move(handler);
}

bool QtEventLoop::event(QEvent* event) {
  if (event->type() == NotificationEvent::Type()) {
    const int code = static_cast<NotificationEvent*>(event)->Code();
    NotificationHandler handler = notificationHandler_;
    if (handler) handler(code);
    return true;
  }
  return QObject::event(event);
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

void QtEventLoop::ProcessPendingEvents() {
  mainThread_.CheckSynchronize(0);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace tarvex
