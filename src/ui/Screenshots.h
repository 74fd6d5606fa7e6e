#pragma once
// A developer's aid for the documentation and for the check that every window shows
// whole on a small screen. With TARVEX_SCREENSHOTS=<folder> in the environment the
// program photographs one scene into that folder and closes its window:
//
//   TARVEX_SCREENSHOT_SCENE=relay (the default): once the PBX link is up and call
//     records are shown (or 20 s passed), both pages of the window, both pages of the
//     setup dialog, the setup dialog refusing a port, the About box, and the tray icon
//     with its menu where the desktop has a tray;
//   TARVEX_SCREENSHOT_SCENE=port-in-use: the window once the client port was refused,
//     and the error box;
//   TARVEX_SCREENSHOT_SCENE=pbx-down: the window once it shows why the PBX is down;
//   TARVEX_SCREENSHOT_SCENE=first-start: the window started without a settings file;
//   TARVEX_SCREENSHOT_SCENE=notification: once the PBX link is up, the window hides,
//     and the notification of the next drop is taken with the tray (a PBX that closes
//     each connection soon after it came makes the drop).
//
// Each window and dialog, once the window manager framed it, is also checked: a line
// "tarvex: shows fully: ..." or "tarvex: does not show fully: ..." on standard error
// says whether its frame lies within the screen's free area.
//
// The run is a queue of steps on the program's one event loop: an action, a pause
// (a single-shot timer) or a wait for a condition (a poll timer with a deadline), so
// the window keeps handling its events between them and nothing runs a loop of its own.
//
// Threads: main thread only.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "ui/UiHooks.h"

class QMessageBox;
class QRect;
class QWidget;

namespace tarvex {

class AboutDialog;
class MainWindow;
class SettingsDialog;

class ScreenshotRun final : public QObject {
  Q_OBJECT

 public:
  enum class Scene { kRelay, kPortInUse, kPbxDown, kFirstStart, kNotification };

  // reportedErrors: the texts the window's error box was asked to show (the screenshot
  // run answers the box itself); must outlive the run.
  ScreenshotRun(MainWindow& window, QString folder, Scene scene, const QStringList& reportedErrors);
  ~ScreenshotRun() override;
  // Queues the run; it goes on as the event loop runs and ends by closing the window.
  void Start();

  // The scene named by TARVEX_SCREENSHOT_SCENE.
  static Scene SceneFromEnvironment();

 private:
  // One step: an action (then the next step on the loop's next turn), a pause of ms,
  // or a wait until done() holds, checked every pollMs for at most ms.
  struct Step {
    std::function<void()> action;
    std::function<bool()> done;
    int ms = 0;
    int pollMs = 0;
  };

  void Do(std::function<void()> action);
  void Pause(int ms);
  void WaitUntil(std::function<bool()> done, int limitMs, int pollMs);
  void RunNextStep();
  void PollWait();

  bool SceneReady() const;
  void QueueScene();
  void QueueRelayScene();
  void QueuePortInUseScene();
  void QueueTrayMenu();
  void QueueNotificationScene();
  // Once the window manager framed the widget: checks that it shows whole, then saves
  // its picture. widget() names it when the step runs; none, and nothing is taken.
  void QueueSave(std::function<QWidget*()> widget, const QString& name);
  bool SaveScreenArea(const QRect& area, const QString& name);
  void ReportShowsFully(const QWidget& widget);

  MainWindow& window_;
  QString folder_;
  Scene scene_;
  const QStringList& reportedErrors_;
  const UiHooks noHooks_;
  std::deque<Step> steps_;
  // The wait in progress: its condition, polled by poll_ until deadline_.
  std::function<bool()> waitDone_;
  QTimer poll_;
  std::chrono::steady_clock::time_point deadline_;
  // The scene's dialogs, alive from its start to its end.
  std::unique_ptr<SettingsDialog> setup_;
  std::unique_ptr<AboutDialog> about_;
  std::unique_ptr<QMessageBox> errorBox_;
  bool trayMenuShown_ = false;
};

}  // namespace tarvex
