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
//     and the error box.
//
// Each window and dialog, once the window manager framed it, is also checked: a line
// "tarvex: shows fully: ..." or "tarvex: does not show fully: ..." on standard error
// says whether its frame lies within the screen's free area.
//
// Threads: main thread only.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>

class QRect;

namespace tarvex {

class MainWindow;

class ScreenshotRun final : public QObject {
  Q_OBJECT

 public:
  enum class Scene { kRelay, kPortInUse };

  // reportedErrors: the texts the window's error box was asked to show (the screenshot
  // run answers the box itself); must outlive the run.
  ScreenshotRun(MainWindow& window, QString folder, Scene scene, const QStringList& reportedErrors);
  void Start();

  // The scene named by TARVEX_SCREENSHOT_SCENE.
  static Scene SceneFromEnvironment();

 private:
  void Poll();
  void TakeRelayScene();
  void TakePortInUseScene();
  void TakeTrayMenu();
  // Checks that widget shows whole, then saves its picture.
  bool Save(QWidget& widget, const QString& name);
  bool SaveScreenArea(const QRect& area, const QString& name);
  void CheckShowsFully(QWidget& widget);

  MainWindow& window_;
  QString folder_;
  Scene scene_;
  const QStringList& reportedErrors_;
  QTimer poll_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tarvex
