#include "ui/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTabWidget>

#include "ui/Dpi.h"
#include "ui/Icons.h"
#include "ui/QtEventLoop.h"
#include "ui/QtListView.h"
#include "ui/QtMemo.h"
#include "ui/SettingsDialog.h"
#include "ui/about.h"

namespace tarvex {

MainWindow::MainWindow(QtEventLoop& loop, MainThread& mainThread, const Clock& clock, const Paths& paths,
                       SecretStore& secrets, const UiHooks& hooks)
    : loop_(loop), clock_(clock), hooks_(hooks) {
  setObjectName("MainForm");
  setWindowTitle("Tarvex");
  setWindowIcon(ProgramIcon());
  const Dpi96 dpi(this);

  // Actions and menus.
  settingsAction1_ = new QAction("Settings", this);
  settingsAction1_->setObjectName("SettingsAction1");
  settingsAction1_->setToolTip("Settings");
  settingsAction1_->setStatusTip("Settings");
  fileExit1_ = new QAction("Exit", this);
  fileExit1_->setObjectName("FileExit1");
  fileExit1_->setToolTip("Exit");
  fileExit1_->setStatusTip("Exit");
  fileExit1_->setMenuRole(QAction::QuitRole);

  menuItem1_ = menuBar()->addMenu("&File");
  menuItem1_->setObjectName("MenuItem1");
  menuItem1_->addAction(settingsAction1_);
  menuItem1_->addSeparator();
  menuItem1_->addAction(fileExit1_);
  menuItem4_ = menuBar()->addMenu("Help");
  menuItem4_->setObjectName("MenuItem4");
  menuItem5_ = menuItem4_->addAction("About");
  menuItem5_->setObjectName("MenuItem5");

  // The pages.
  pageControl1_ = new QTabWidget(this);
  pageControl1_->setObjectName("PageControl1");
  pageControl1_->setDocumentMode(true);
  infoListView_ = new QtListView(LogIcons());
  infoListView_->setObjectName("InfoListView");
  infoListView_->setFrameShape(QFrame::NoFrame);
  memo1_ = new QtMemo;
  memo1_->setObjectName("Memo1");
  pageControl1_->addTab(infoListView_, "Sytem log");
  pageControl1_->addTab(memo1_, "Call log");
  pageControl1_->setCurrentIndex(0);
  setCentralWidget(pageControl1_);

  // One simple panel over the whole width.
  statusBar1_ = new QStatusBar(this);
  statusBar1_->setObjectName("StatusBar1");
  statusBar1_->setFixedHeight(dpi(23));
  statusText_ = new QLabel(statusBar1_);
  statusText_->setObjectName("StatusText");
  statusBar1_->addWidget(statusText_, 1);
  setStatusBar(statusBar1_);

  // The client area is the pages and the status line; the menu bar comes on top.
  resize(dpi(442), dpi(228) + menuBar()->sizeHint().height());
  move(dpi.Point(435, 213));

  app_ = std::make_unique<Application>(*this, mainThread, clock, paths, secrets);
  loop_.SetNotificationHandler([this](int code) { app_->HandleNotification(code); });
  loop_.StartTimer(1000, [this] { app_->OnTick(); });

  connect(settingsAction1_, &QAction::triggered, this, [this] { app_->EditSettings(); });
  // The item's click handler first, then its action.
  connect(fileExit1_, &QAction::triggered, this, [this] {
    MenuItem3Click();
    close();
  });
  connect(menuItem5_, &QAction::triggered, this, &MainWindow::MenuItem5Click);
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

EventLoop& MainWindow::Loop() {
  return loop_;
}

void MainWindow::PrintLogTo(std::FILE* out) {
  printer_ = std::make_unique<LogLinePrinter>(clock_, out);
}

void MainWindow::SetStatusText(const std::string& text) {
  statusText_->setText(QString::fromStdString(text));
  if (printer_) printer_->Status(text);
}

void MainWindow::MessageLogged(int32_t kind, const std::string& text) {
  if (printer_) printer_->Message(kind, text);
}

QString MainWindow::StatusText() const {
  return statusText_->text();
}

ListView& MainWindow::SystemLogView() {
  return *infoListView_;
}

Memo* MainWindow::CallLogView() {
  return memo1_;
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

void MainWindow::MenuItem5Click() {
  TAboutDlg::ShowAbout(hooks_, this);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing ends the event loop; the shutdown follows once it has returned.
  event->accept();
  loop_.Quit(0);
}

}  // namespace tarvex
