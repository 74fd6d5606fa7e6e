#include "ui/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>

#include "core/Settings.h"
#include "ui/AboutDialog.h"
#include "ui/MainWindow.h"
#include "ui/QtListView.h"
#include "ui/QtMemo.h"
#include "ui/SettingsDialog.h"

namespace tarvex {

namespace {
constexpr auto kLongestWait = std::chrono::seconds(20);
constexpr int kMemoLinesWanted = 4;
}  // namespace

ScreenshotRun::ScreenshotRun(MainWindow& window, QString folder)
    : window_(window), folder_(std::move(folder)) {
  poll_.setInterval(100);
  connect(&poll_, &QTimer::timeout, this, &ScreenshotRun::Poll);
}

void ScreenshotRun::Start() {
  QDir().mkpath(folder_);
  deadline_ = std::chrono::steady_clock::now() + kLongestWait;
  poll_.start();
}

void ScreenshotRun::Poll() {
  bool connected = false;
  const QtListView* list = window_.SystemLogWidget();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(1) == "PBX successfully connected") connected = true;
  const bool ready = connected && window_.CallLogWidget()->LineCount() >= kMemoLinesWanted &&
                     window_.StatusText().startsWith("PBX connected");
  if (!ready && std::chrono::steady_clock::now() < deadline_) return;
  poll_.stop();
  if (!ready) std::fprintf(stderr, "tarvex: screenshots taken before the link was up\n");
  TakeAll();
  window_.close();
}

bool ScreenshotRun::Save(QWidget& widget, const QString& name) {
  QApplication::processEvents();
  const QString file = QDir(folder_).filePath(name);
  const bool ok = widget.grab().save(file, "PNG");
  std::fprintf(stderr, "tarvex: %s %s\n", ok ? "saved" : "could not save", qPrintable(file));
  return ok;
}

void ScreenshotRun::TakeAll() {
  window_.Pages()->setCurrentIndex(0);
  Save(window_, "main-system-log.png");
  window_.Pages()->setCurrentIndex(1);
  Save(window_, "main-call-log.png");
  window_.Pages()->setCurrentIndex(0);

  const UiHooks noHooks;
  if (Settings* data = window_.App().CurrentSettings()) {
    SettingsDialog setup(noHooks, &window_);
    setup.LoadFrom(*data);
    setup.show();
    Save(setup, "setup-main.png");
    setup.Ui().pages->setCurrentIndex(1);
    Save(setup, "setup-logging.png");
    setup.hide();
  }
  AboutDialog about(noHooks, window_.SettingsFile(), AboutLinks::FromBuild(), &window_);
  about.show();
  Save(about, "about.png");
  about.hide();
}

}  // namespace tarvex
