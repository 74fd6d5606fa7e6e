#include "ui/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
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

#include "settings/Settings.h"
#include "ui/AboutDialog.h"
#include "ui/MainWindow.h"
#include "ui/QtLineView.h"
#include "ui/QtRowView.h"
#include "ui/SettingsDialog.h"
#include "ui/TrayIcon.h"

namespace tarvex {

namespace {

constexpr int kLongestWaitMs = 20000;
constexpr int kReadyPollMs = 100;
// The window manager frames a window within this, or the check goes on without a frame.
constexpr int kFrameWaitMs = 2000;
constexpr int kFramePollMs = 20;
// Time for the window system and the window manager to catch up before a picture.
constexpr int kSettleMs = 100;
constexpr int kMenuSettleMs = 300;
constexpr int kCallLogLinesWanted = 4;
constexpr int kNotificationSettleMs = 700;

QString Describe(const QRect& r) {
  return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

ScreenshotRun::ScreenshotRun(MainWindow& window, QString folder, Scene scene,
                             const QStringList& reportedErrors)
    : window_(window), folder_(std::move(folder)), scene_(scene), reportedErrors_(reportedErrors) {
  connect(&poll_, &QTimer::timeout, this, &ScreenshotRun::PollWait);
}

ScreenshotRun::~ScreenshotRun() = default;

ScreenshotRun::Scene ScreenshotRun::SceneFromEnvironment() {
  const QString scene = QString::fromLocal8Bit(std::getenv("TARVEX_SCREENSHOT_SCENE"));
  if (scene == "port-in-use") return Scene::kPortInUse;
  if (scene == "pbx-down") return Scene::kPbxDown;
  if (scene == "first-start") return Scene::kFirstStart;
  if (scene == "notification") return Scene::kNotification;
  return Scene::kRelay;
}

void ScreenshotRun::Start() {
  QDir().mkpath(folder_);
  WaitUntil([this] { return SceneReady(); }, kLongestWaitMs, kReadyPollMs);
  Do([this] {
    if (!SceneReady()) std::fprintf(stderr, "tarvex: screenshots taken before the scene was ready\n");
    QueueScene();
  });
  QTimer::singleShot(0, this, &ScreenshotRun::RunNextStep);
}

void ScreenshotRun::Do(std::function<void()> action) {
  steps_.push_back(Step{std::move(action), nullptr, 0, 0});
}

void ScreenshotRun::Pause(int ms) {
  steps_.push_back(Step{nullptr, nullptr, ms, 0});
}

void ScreenshotRun::WaitUntil(std::function<bool()> done, int limitMs, int pollMs) {
  steps_.push_back(Step{nullptr, std::move(done), limitMs, pollMs});
}

void ScreenshotRun::RunNextStep() {
  if (steps_.empty()) return;
  Step step = std::move(steps_.front());
  steps_.pop_front();
  if (step.action) {
    step.action();
    QTimer::singleShot(0, this, &ScreenshotRun::RunNextStep);
  } else if (step.done) {
    if (step.done()) {
      QTimer::singleShot(0, this, &ScreenshotRun::RunNextStep);
      return;
    }
    waitDone_ = std::move(step.done);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
    poll_.start(step.pollMs);
  } else {
    QTimer::singleShot(step.ms, this, &ScreenshotRun::RunNextStep);
  }
}

void ScreenshotRun::PollWait() {
  if (!waitDone_() && std::chrono::steady_clock::now() < deadline_) return;
  poll_.stop();
  waitDone_ = nullptr;
  RunNextStep();
}

bool ScreenshotRun::SceneReady() const {
  if (scene_ == Scene::kPortInUse) return window_.StatusText().startsWith("Not accepting clients");
  if (scene_ == Scene::kPbxDown || scene_ == Scene::kFirstStart) return !window_.PbxProblemText().isEmpty();
  bool connected = false;
  const QtRowView* list = window_.SystemLogWidget();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(1) == "PBX successfully connected") connected = true;
  if (scene_ == Scene::kNotification) return connected && window_.StatusText().startsWith("PBX connected");
  return connected && window_.CallLogWidget()->LineCount() >= kCallLogLinesWanted &&
         window_.StatusText().startsWith("PBX connected");
}

void ScreenshotRun::QueueScene() {
  if (scene_ == Scene::kPortInUse) {
    QueuePortInUseScene();
  } else if (scene_ == Scene::kPbxDown) {
    Do([this] { window_.Pages()->setCurrentIndex(0); });
    QueueSave([this]() -> QWidget* { return &window_; }, "main-pbx-down.png");
  } else if (scene_ == Scene::kFirstStart) {
    Do([this] { window_.Pages()->setCurrentIndex(0); });
    QueueSave([this]() -> QWidget* { return &window_; }, "main-first-start.png");
  } else if (scene_ == Scene::kNotification) {
    QueueNotificationScene();
  } else {
    QueueRelayScene();
  }
  Do([this] {
    setup_.reset();
    about_.reset();
    errorBox_.reset();
    window_.close();
  });
}

void ScreenshotRun::ReportShowsFully(const QWidget& widget) {
  const QScreen* screen = widget.screen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
  const QRect frame = widget.frameGeometry();
  std::fprintf(stderr, "tarvex: %s: %s at %s on %s\n",
               area.contains(frame) ? "shows fully" : "does not show fully", qPrintable(widget.objectName()),
               qPrintable(Describe(frame)), qPrintable(Describe(area)));
}

void ScreenshotRun::QueueSave(std::function<QWidget*()> widget, const QString& name) {
  // The frame is known once the window manager has put one around the window.
  WaitUntil(
      [widget] {
        const QWidget* shown = widget();
        return shown == nullptr || shown->frameGeometry() != shown->geometry();
      },
      kFrameWaitMs, kFramePollMs);
  Pause(kSettleMs);
  Do([this, widget, name] {
    QWidget* shown = widget();
    if (shown == nullptr) return;
    ReportShowsFully(*shown);
    const QString file = QDir(folder_).filePath(name);
    const bool ok = shown->grab().save(file, "PNG");
    std::fprintf(stderr, "tarvex: %s %s\n", ok ? "saved" : "could not save", qPrintable(file));
  });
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

void ScreenshotRun::QueueRelayScene() {
  const auto window = [this]() -> QWidget* { return &window_; };
  const auto setup = [this]() -> QWidget* { return setup_.get(); };
  const auto about = [this]() -> QWidget* { return about_.get(); };
  Do([this] { window_.Pages()->setCurrentIndex(0); });
  QueueSave(window, "main-system-log.png");
  Do([this] { window_.Pages()->setCurrentIndex(1); });
  QueueSave(window, "main-call-log.png");
  Do([this] {
    window_.Pages()->setCurrentIndex(0);
    Settings* data = window_.App().CurrentSettings();
    if (data == nullptr) return;
    setup_ = std::make_unique<SettingsDialog>(noHooks_, &window_);
    setup_->LoadFrom(*data);
    setup_->show();
  });
  QueueSave(setup, "setup-main.png");
  Do([this] {
    if (setup_) setup_->Ui().pages->setCurrentIndex(1);
  });
  QueueSave(setup, "setup-logging.png");
  Do([this] {
    if (setup_) setup_->Ui().pages->setCurrentIndex(2);
  });
  QueueSave(setup, "setup-outgoing.png");
  // OK with a port out of range: refused, the note beside the field.
  Do([this] {
    if (!setup_) return;
    setup_->Ui().clientPortEdit->setText("70000");
    setup_->accept();
  });
  QueueSave(setup, "setup-refused-port.png");
  Do([this] {
    setup_.reset();
    about_ =
        std::make_unique<AboutDialog>(noHooks_, window_.SettingsFile(), AboutLinks::FromBuild(), &window_);
    about_->show();
  });
  QueueSave(about, "about.png");
  Do([this] { about_.reset(); });
  QueueTrayMenu();
}

void ScreenshotRun::QueueTrayMenu() {
  Do([this] {
    QSystemTrayIcon* icon = window_.Tray()->Icon();
    trayMenuShown_ =
        QSystemTrayIcon::isSystemTrayAvailable() && icon->isVisible() && !icon->geometry().isEmpty();
    if (!trayMenuShown_) {
      std::fprintf(stderr, "tarvex: no system tray: tray-menu.png not taken\n");
      return;
    }
    const QRect at = icon->geometry();
    QMenu* menu = window_.Tray()->Menu();
    // Below an icon in the upper half of the screen, above one in the lower half.
    const QScreen* screen = QGuiApplication::screenAt(at.center());
    const bool upper = screen == nullptr || at.center().y() < screen->geometry().center().y();
    menu->popup(upper ? at.bottomLeft() + QPoint(0, 2)
                      : at.topLeft() - QPoint(0, menu->sizeHint().height() + 2));
  });
  Pause(kMenuSettleMs);
  Do([this] {
    if (!trayMenuShown_) return;
    QMenu* menu = window_.Tray()->Menu();
    SaveScreenArea(window_.Tray()->Icon()->geometry().united(menu->geometry()).adjusted(-12, -12, 12, 12),
                   "tray-menu.png");
    menu->hide();
  });
}

void ScreenshotRun::QueueNotificationScene() {
  Do([this] { window_.hide(); });
  WaitUntil([this] { return window_.NotificationsShown() > 0; }, kLongestWaitMs, kReadyPollMs);
  // The desktop (or Qt, without a notification service) draws the message near the tray.
  Pause(kNotificationSettleMs);
  Do([this] {
    if (window_.NotificationsShown() == 0) {
      std::fprintf(stderr, "tarvex: no notification came: notification.png not taken\n");
      return;
    }
    QRect area = window_.Tray()->Icon()->geometry();
    for (QWidget* shown : QApplication::topLevelWidgets())
      if (shown->isVisible() && shown->inherits("QBalloonTip")) area = area.united(shown->frameGeometry());
    if (area.isEmpty()) {
      std::fprintf(stderr, "tarvex: no system tray: notification.png not taken\n");
      return;
    }
    SaveScreenArea(area.adjusted(-12, -12, 12, 12), "notification.png");
  });
}

void ScreenshotRun::QueuePortInUseScene() {
  Do([this] { window_.Pages()->setCurrentIndex(0); });
  QueueSave([this]() -> QWidget* { return &window_; }, "main-port-in-use.png");
  Do([this] {
    if (reportedErrors_.isEmpty()) {
      std::fprintf(stderr, "tarvex: no error was reported: error-box.png not taken\n");
      return;
    }
    // The box the window shows, as it shows it.
    errorBox_ = std::make_unique<QMessageBox>(QMessageBox::Critical, window_.windowTitle(),
                                              reportedErrors_.first(), QMessageBox::Ok, &window_);
    errorBox_->setObjectName("errorBox");
    errorBox_->show();
  });
  QueueSave([this]() -> QWidget* { return errorBox_.get(); }, "error-box.png");
  Do([this] { errorBox_.reset(); });
}

}  // namespace tarvex
