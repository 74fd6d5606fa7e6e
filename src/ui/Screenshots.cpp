/*
 * Drives a running main window through a fixed series of views and writes them as PNG files into
 * one folder, reporting on standard error. A timer polls the window's texts until the chosen scene
 * is on display or the deadline passes; then the pictures are taken in one go and the window is
 * closed. Widgets are rendered through Save, which first waits for the window frame, while the
 * tray menu is cut from the screen itself. The waits run the event loop, so other handlers can run
 * between two pictures.
 */
#include "ui/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>

#include "core/Settings.h"
#include "ui/AboutDialog.h"
#include "ui/MainWindow.h"
#include "ui/QtListView.h"
#include "ui/QtMemo.h"
#include "ui/SettingsDialog.h"
#include "ui/TrayIcon.h"

namespace tarvex {

namespace {

constexpr auto kLongestWait = std::chrono::seconds(20);
constexpr int kMemoLinesWanted = 4;

// Lets the window system and the window manager catch up for a while.
void Settle(int ms) {
  // processEvents returns once nothing is pending, so it is repeated until the time is up.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

QString Describe(const QRect& r) {
  return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

// The window and the error list are held by reference; the list is read only when the box is
// drawn, so errors reported after construction count.
ScreenshotRun::ScreenshotRun(MainWindow& window, QString folder, Scene scene,
                             const QStringList& reportedErrors)
    : window_(window), folder_(std::move(folder)), scene_(scene), reportedErrors_(reportedErrors) {
  poll_.setInterval(100);
  connect(&poll_, &QTimer::timeout, this, &ScreenshotRun::Poll);
}

// The comparison is exact: an unset variable or any other value gives the relay scene.
ScreenshotRun::Scene ScreenshotRun::SceneFromEnvironment() {
  const char* scene = std::getenv("TARVEX_SCREENSHOT_SCENE");
  return scene != nullptr && QString(scene) == "port-in-use" ? Scene::kPortInUse : Scene::kRelay;
}

void ScreenshotRun::Start() {
  // A failure here is not reported at once; it shows later as "could not save" lines.
  QDir().mkpath(folder_);
  deadline_ = std::chrono::steady_clock::now() + kLongestWait;
  poll_.start();
}

void ScreenshotRun::Poll() {
  bool ready = false;
  if (scene_ == Scene::kPortInUse) {
    // Readiness is judged by the displayed wording, so changing these texts in the window makes
    // the run wait for the full deadline.
    ready = window_.StatusText().startsWith("Not accepting clients");
  } else {
    bool connected = false;
    const QtListView* list = window_.SystemLogWidget();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(1) == "PBX successfully connected") connected = true;
    ready = connected && window_.CallLogWidget()->LineCount() >= kMemoLinesWanted &&
            window_.StatusText().startsWith("PBX connected");
  }
  if (!ready && std::chrono::steady_clock::now() < deadline_) return;
  // Stopped before the pictures: their waits run the event loop, where a live timer would enter
  // Poll again in mid-scene.
  poll_.stop();
  if (!ready) std::fprintf(stderr, "tarvex: screenshots taken before the scene was ready\n");
  if (scene_ == Scene::kPortInUse) {
    TakePortInUseScene();
  } else {
    TakeRelayScene();
  }
  window_.close();
}

void ScreenshotRun::CheckShowsFully(QWidget& widget) {
  // The frame is known once the window manager has put one around the window.
  QElapsedTimer timer;
  timer.start();
  // Without a window manager's frame the two rectangles stay equal, and the 2 s limit ends the
  // wait.
  while (widget.frameGeometry() == widget.geometry() && timer.elapsed() < 2000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  Settle(100);
  const QScreen* screen = widget.screen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  const QRect frame = widget.frameGeometry();
  std::fprintf(stderr, "tarvex: %s: %s at %s on %s\n",
               area.contains(frame) ? "shows fully" : "does not show fully", qPrintable(widget.objectName()),
               qPrintable(Describe(frame)), qPrintable(Describe(area)));
}

bool ScreenshotRun::Save(QWidget& widget, const QString& name) {
  CheckShowsFully(widget);
  const QString file = QDir(folder_).filePath(name);
  // grab renders the widget and its children without the frame, so windows lying over it do not
  // matter.
  const bool ok = widget.grab().save(file, "PNG");
  std::fprintf(stderr, "tarvex: %s %s\n", ok ? "saved" : "could not save", qPrintable(file));
  return ok;
}

bool ScreenshotRun::SaveScreenArea(const QRect& area, const QString& name) {
  QScreen* screen = QGuiApplication::screenAt(area.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  // grabWindow counts from the screen's own corner: on a screen starting at x 1920, a desktop x of
  // 2000 becomes 80.
  const QRect shot = area & screen->geometry();
  const QString file = QDir(folder_).filePath(name);
  const bool ok = screen
                      ->grabWindow(0, shot.x() - screen->geometry().x(), shot.y() - screen->geometry().y(),
                                   shot.width(), shot.height())
                      .save(file, "PNG");
  std::fprintf(stderr, "tarvex: %s %s\n", ok ? "saved" : "could not save", qPrintable(file));
  return ok;
}

void ScreenshotRun::TakeRelayScene() {
  window_.Pages()->setCurrentIndex(0);
  Save(window_, "main-system-log.png");
  window_.Pages()->setCurrentIndex(1);
  Save(window_, "main-call-log.png");
  window_.Pages()->setCurrentIndex(0);

  // Declared ahead of the dialogs because SettingsDialog keeps a reference to it.
  const UiHooks noHooks;
  if (Settings* data = window_.App().CurrentSettings()) {
    SettingsDialog setup(noHooks, &window_);
    setup.LoadFrom(*data);
    setup.show();
    Save(setup, "setup-main.png");
    setup.Ui().pages->setCurrentIndex(1);
    Save(setup, "setup-logging.png");
    // OK with a port out of range: refused, the note beside the field.
    setup.Ui().clientPortEdit->setText("70000");
    // 70000 exceeds 65535, so the dialog stays open and turns back from Logging to the main page;
    // the PBX address and port are checked first and must pass for the note to land here.
    setup.accept();
    Save(setup, "setup-refused-port.png");
    setup.hide();
  }
  AboutDialog about(noHooks, window_.SettingsFile(), AboutLinks::FromBuild(), &window_);
  about.show();
  Save(about, "about.png");
  about.hide();
  TakeTrayMenu();
}

void ScreenshotRun::TakeTrayMenu() {
  QSystemTrayIcon* icon = window_.Tray()->Icon();
  if (!QSystemTrayIcon::isSystemTrayAvailable() || !icon->isVisible() || icon->geometry().isEmpty()) {
    std::fprintf(stderr, "tarvex: no system tray: tray-menu.png not taken\n");
    return;
  }
  const QRect at = icon->geometry();
  QMenu* menu = window_.Tray()->Menu();
  // Below an icon in the upper half of the screen, above one in the lower half.
  const QScreen* screen = QGuiApplication::screenAt(at.center());
  const bool upper = screen == nullptr || at.center().y() < screen->geometry().center().y();
  // popup returns at once, where exec would block before the picture. With the icon's top at 1050
  // and a menu 100 high, the menu starts at 948.
  menu->popup(upper ? at.bottomLeft() + QPoint(0, 2)
                    : at.topLeft() - QPoint(0, menu->sizeHint().height() + 2));
  Settle(300);
  // The menu's geometry is read after the wait, when its final place is known.
  SaveScreenArea(at.united(menu->geometry()).adjusted(-12, -12, 12, 12), "tray-menu.png");
  menu->hide();
}

void ScreenshotRun::TakePortInUseScene() {
  window_.Pages()->setCurrentIndex(0);
  Save(window_, "main-port-in-use.png");
  if (reportedErrors_.isEmpty()) {
    std::fprintf(stderr, "tarvex: no error was reported: error-box.png not taken\n");
    return;
  }
  // The box the window shows, as it shows it.
  QMessageBox box(QMessageBox::Critical, window_.windowTitle(), reportedErrors_.first(), QMessageBox::Ok,
                  &window_);
  // The frame check prints this name in its line.
  box.setObjectName("errorBox");
  box.show();
  Save(box, "error-box.png");
  box.hide();
}

}  // namespace tarvex
