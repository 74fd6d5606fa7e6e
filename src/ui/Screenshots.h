#pragma once
// A developer's aid for the documentation: with TARVEX_SCREENSHOTS=<folder> in the
// environment, the program waits until the PBX link is up and call records are
// shown (or 20 s passed), saves pictures of both pages, of both pages of the setup
// dialog and of the About box into that folder, and closes its window.
//
// Threads: main thread only.

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

namespace tarvex {

class MainWindow;

class ScreenshotRun final : public QObject {
  Q_OBJECT

 public:
  ScreenshotRun(MainWindow& window, QString folder);
  void Start();

 private:
  void Poll();
  void TakeAll();
  bool Save(QWidget& widget, const QString& name);

  MainWindow& window_;
  QString folder_;
  QTimer poll_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tarvex
