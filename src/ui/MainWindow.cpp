#include "ui/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTabWidget>

#include "platform/Paths.h"
#include "ui/AboutDialog.h"
#include "ui/Dpi.h"
#include "ui/Icons.h"
#include "ui/QtEventLoop.h"
#include "ui/QtListView.h"
#include "ui/QtMemo.h"
#include "ui/SettingsDialog.h"
#include "ui/TrayIcon.h"
#include "ui/WindowPlacement.h"

namespace tarvex {

MainWindow::MainWindow(QtEventLoop& loop, MainThread& mainThread, const Clock& clock, const Paths& paths,
                       SecretStore& secrets, const UiHooks& hooks)
    : loop_(loop), clock_(clock), paths_(paths), hooks_(hooks) {
  setObjectName("mainWindow");
  setWindowTitle("Tarvex");
  setWindowIcon(ProgramIcon());
  const Dpi96 dpi(this);

  // Actions and menus.
  settingsAction_ = new QAction("Settings", this);
  settingsAction_->setObjectName("settingsAction");
  // The hints are tooltips; none goes to the status line, whose text stays.
  settingsAction_->setToolTip("Settings");
  exitAction_ = new QAction("Exit", this);
  exitAction_->setObjectName("exitAction");
  exitAction_->setToolTip("Exit");
  exitAction_->setMenuRole(QAction::QuitRole);

  fileMenu_ = menuBar()->addMenu("&File");
  fileMenu_->setObjectName("fileMenu");
  fileMenu_->addAction(settingsAction_);
  fileMenu_->addSeparator();
  fileMenu_->addAction(exitAction_);
  fileMenu_->setToolTipsVisible(true);
  helpMenu_ = menuBar()->addMenu("Help");
  helpMenu_->setObjectName("helpMenu");
  aboutAction_ = helpMenu_->addAction("About");
  aboutAction_->setObjectName("aboutAction");

  // The pages.
  pages_ = new QTabWidget(this);
  pages_->setObjectName("pages");
  pages_->setDocumentMode(true);
  systemLogWidget_ = new QtListView(LogIcons());
  systemLogWidget_->setObjectName("systemLogView");
  systemLogWidget_->setFrameShape(QFrame::NoFrame);
  callLogWidget_ = new QtMemo;
  callLogWidget_->setObjectName("callLogView");
  pages_->addTab(systemLogWidget_, "Sytem log");
  pages_->addTab(callLogWidget_, "Call log");
  pages_->setCurrentIndex(0);
  setCentralWidget(pages_);

  // One simple panel over the whole width.
  statusLine_ = new QStatusBar(this);
  statusLine_->setObjectName("statusLine");
  statusLine_->setFixedHeight(dpi(23));
  statusText_ = new QLabel(statusLine_);
  statusText_->setObjectName("statusText");
  statusLine_->addWidget(statusText_, 1);
  setStatusBar(statusLine_);

  // The client area is the pages and the status line; the menu bar comes on top.
  resize(dpi(442), dpi(228) + menuBar()->sizeHint().height());
  // The designed place only where the whole window fits on the screen at this scale.
  move(PlaceOnScreen(dpi.Point(435, 213), size()));

  tray_ = new TrayIcon(
      *this, [this] { ShowAndRaise(); }, settingsAction_, aboutAction_, exitAction_, this);

  app_ = std::make_unique<Application>(*this, mainThread, clock, paths, secrets);
  loop_.SetNotificationHandler([this](int code) { app_->HandleNotification(code); });
  loop_.StartTimer(1000, [this] { app_->OnTick(); });

  connect(settingsAction_, &QAction::triggered, this, [this] { app_->EditSettings(); });
  connect(exitAction_, &QAction::triggered, this, &MainWindow::close);
  connect(aboutAction_, &QAction::triggered, this, &MainWindow::ShowAbout);
}

MainWindow::~MainWindow() {
  Stop();
}

bool MainWindow::Start() {
  return app_->Start();
}

void MainWindow::Stop() {
  if (destroyed_) return;
  destroyed_ = true;
  // No tick may meet the core half torn down (events are processed during shutdown).
  loop_.StopTimer();
  app_->Stop();
  loop_.SetNotificationHandler(nullptr);
}

void MainWindow::ShowAndRaise() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

EventLoop& MainWindow::Loop() {
  return loop_;
}

void MainWindow::PrintLogTo(std::FILE* out) {
  printer_ = std::make_unique<LogLinePrinter>(clock_, out);
}

void MainWindow::SetRelayState(RelayState state) {
  switch (state) {
    case RelayState::kLinkUp:
      tray_->SetBadge(Badge::kLinkUp);
      break;
    case RelayState::kLinkDown:
      tray_->SetBadge(Badge::kLinkDown);
      break;
    case RelayState::kNotAccepting:
      tray_->SetBadge(Badge::kNotAccepting);
      break;
  }
}

void MainWindow::SetStatusText(const std::string& text) {
  statusText_->setText(QString::fromStdString(text));
  tray_->SetToolTip(statusText_->text());
  if (printer_) printer_->Status(text);
}

void MainWindow::MessageLogged(int32_t kind, const std::string& text) {
  if (printer_) printer_->Message(kind, text);
}

QString MainWindow::StatusText() const {
  return statusText_->text();
}

ListView& MainWindow::SystemLogView() {
  return *systemLogWidget_;
}

Memo* MainWindow::CallLogView() {
  return callLogWidget_;
}

bool MainWindow::ShowSettingsDialog(Settings& data) {
  return SettingsDialog::Run(data, hooks_, this);
}

void MainWindow::ReportError(const std::string& text) {
  const QString message = QString::fromStdString(text);
  if (hooks_.errorBox) {
    hooks_.errorBox(message);
    return;
  }
  QMessageBox::critical(isVisible() ? this : nullptr, windowTitle(), message);
}

QString MainWindow::SettingsFile() const {
  return QString::fromStdString(paths_.SettingsFile());
}

void MainWindow::ShowAbout() {
  AboutDialog::Run(hooks_, SettingsFile(), this);
}

bool MainWindow::event(QEvent* event) {
  // A hovered menu item's status tip would replace the status text until the mouse
  // leaves; the status line shows the relay's state only.
  if (event->type() == QEvent::StatusTip) return true;
  return QMainWindow::event(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing ends the event loop; the shutdown follows once it has returned.
  event->accept();
  loop_.Quit(0);
}

}  // namespace tarvex
