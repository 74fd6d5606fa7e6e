#include "ui/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <exception>

#include "clients/ClientHub.h"
#include "pbx/PbxLink.h"
#include "platform/Paths.h"
#include "rawlog/RawLogPlace.h"
#include "rawlog/RawLogWriter.h"
#include "settings/Settings.h"
#include "ui/AboutDialog.h"
#include "ui/Dpi.h"
#include "ui/Icons.h"
#include "ui/QtEventLoop.h"
#include "ui/QtLineView.h"
#include "ui/QtRowView.h"
#include "ui/SettingsDialog.h"
#include "ui/TrayIcon.h"
#include "ui/WindowPlacement.h"

namespace tarvex {

namespace {
// A message box with a title and a close button only: no minimise or maximise.
constexpr Qt::WindowFlags kMessageBoxFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
}  // namespace

MainWindow::MainWindow(QtEventLoop& loop, MainThread& mainThread, const Clock& clock, const Paths& paths,
                       SecretStore& secrets, const UiHooks& hooks)
    : loop_(loop), clock_(clock), paths_(paths), hooks_(hooks) {
  setObjectName("mainWindow");
  // A copy on a settings file of its own says which, so two copies are told apart.
  if (paths_.SettingsFile() != Paths(paths_.ProgramName()).SettingsFile())
    settingsFileNote_ = QString::fromStdString(paths_.SettingsFile());
  setWindowTitle(settingsFileNote_.isEmpty() ? QStringLiteral("Tarvex") : "Tarvex - " + settingsFileNote_);
  setWindowIcon(ProgramIcon());
  const Dpi96 dpi(this);

  MakeMenus();
  MakePages();
  MakeStatusLine(dpi);

  // The client area is the pages and the status line; the menu bar comes on top.
  resize(dpi(442), dpi(228) + menuBar()->sizeHint().height());
  // The designed place only where the whole window fits on the screen at this scale.
  move(PlaceOnScreen(dpi.Point(435, 213), size()));

  tray_ = new TrayIcon(
      *this, [this] { ShowAndRaise(); }, settingsAction_, aboutAction_, exitAction_, this);

  app_ = std::make_unique<Application>(*this, mainThread, clock, paths, secrets);
  loop_.SetNotificationHandler(app_->DeferredWorkHandler());
  loop_.StartTimer(1000, [this] { app_->OnTick(); });

  connect(callLogWidget_, &QtLineView::Resized, this, [this] { app_->CallLogResized(); });
  connect(settingsAction_, &QAction::triggered, this, &MainWindow::OpenSettings);
  connect(exitAction_, &QAction::triggered, this, [this] { RequestExit(); });
  connect(aboutAction_, &QAction::triggered, this, &MainWindow::ShowAbout);
  connect(openRawLogAction_, &QAction::triggered, this, &MainWindow::OpenTodaysRawLog);
  NameForScreenReaders();
}

void MainWindow::MakeMenus() {
  // Actions and menus; an item that opens a dialog ends in an ellipsis.
  settingsAction_ = new QAction(QStringLiteral("&Settings\u2026"), this);
  settingsAction_->setObjectName("settingsAction");
  // The hints are tooltips; none goes to the status line, whose text stays.
  settingsAction_->setToolTip("Settings");
  settingsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  openRawLogAction_ = new QAction(QStringLiteral("&Open today's raw log"), this);
  openRawLogAction_->setObjectName("openRawLogAction");
  openRawLogAction_->setToolTip("Opens today's raw log file with the system's handler, to read further back");
  exitAction_ = new QAction("E&xit", this);
  exitAction_->setObjectName("exitAction");
  exitAction_->setToolTip("Exit");
  exitAction_->setMenuRole(QAction::QuitRole);
  exitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  fileMenu_ = menuBar()->addMenu("&File");
  fileMenu_->setObjectName("fileMenu");
  fileMenu_->addAction(settingsAction_);
  fileMenu_->addAction(openRawLogAction_);
  fileMenu_->addSeparator();
  fileMenu_->addAction(exitAction_);
  fileMenu_->setToolTipsVisible(true);
  helpMenu_ = menuBar()->addMenu("&Help");
  helpMenu_->setObjectName("helpMenu");
  aboutAction_ = helpMenu_->addAction(QStringLiteral("&About\u2026"));
  aboutAction_->setObjectName("aboutAction");
}

void MainWindow::MakePages() {
  // The system log, then the call log.
  pages_ = new QTabWidget(this);
  pages_->setObjectName("pages");
  pages_->setDocumentMode(true);
  systemLogWidget_ = new QtRowView();
  systemLogWidget_->setObjectName("systemLogView");
  systemLogWidget_->setFrameShape(QFrame::NoFrame);
  callLogWidget_ = new QtLineView;
  callLogWidget_->setObjectName("callLogView");
  pages_->addTab(systemLogWidget_, "&Sytem log");
  pages_->addTab(callLogWidget_, "&Call log");
  pages_->setCurrentIndex(0);
  systemLog_ = std::make_unique<SystemLog>(*systemLogWidget_);
  setCentralWidget(pages_);
}

void MainWindow::MakeStatusLine(const Dpi96& dpi) {
  // The status text, and beside it why the PBX is down while that holds.
  statusLine_ = new QStatusBar(this);
  statusLine_->setObjectName("statusLine");
  statusLine_->setMinimumHeight(dpi(23));
  statusText_ = new QLabel(statusLine_);
  statusText_->setObjectName("statusText");
  statusLine_->addWidget(statusText_, 1);
  pbxProblem_ = new QLabel(statusLine_);
  pbxProblem_->setObjectName("pbxProblem");
  // A long reason is cut at the window's edge rather than widening it; its tooltip has it whole.
  pbxProblem_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  pbxProblem_->setTextFormat(Qt::PlainText);
  pbxProblem_->hide();
  statusLine_->addWidget(pbxProblem_, 1);
  setStatusBar(statusLine_);
}

void MainWindow::NameForScreenReaders() {
  systemLogWidget_->setAccessibleName("System log");
  callLogWidget_->setAccessibleName("Call log");
  statusLine_->setAccessibleName("Status bar");
  statusText_->setAccessibleName("Status");
  pbxProblem_->setAccessibleName("Why the PBX is down");
  pages_->setAccessibleName("Pages");
  menuBar()->setAccessibleName("Menu bar");
}

void MainWindow::showEvent(QShowEvent* event) {
  shownOnce_ = true;
  QMainWindow::showEvent(event);
}

void MainWindow::RestoreGeometry() {
  const Settings* settings = app_->CurrentSettings();
  if (settings == nullptr) return;
  const auto kept = ParseGeometry(QString::fromStdString(settings->windowGeometry));
  if (!kept) return;
  const Dpi96 dpi(this);
  const QSize size = FitOnScreens(kept->second, minimumSizeHint());
  resize(size);
  move(KeepReachable(kept->first, size, dpi.Point(435, 213)));
}

void MainWindow::KeepGeometry() {
  Settings* settings = app_->CurrentSettings();
  if (settings == nullptr || !shownOnce_) return;
  // Minimised or maximised, the normal place is the one to come back to.
  QRect normal(pos(), size());
  if (isMaximized() || isMinimized()) {
    // normalGeometry is the client area's; the place kept is the frame's corner.
    const QPoint frameOffset = geometry().topLeft() - pos();
    normal = QRect(normalGeometry().topLeft() - frameOffset, normalGeometry().size());
  }
  const std::string text = GeometryText(normal.topLeft(), normal.size()).toStdString();
  if (text == settings->windowGeometry) return;
  settings->windowGeometry = text;
  try {
    settings->SaveWindowGeometry();
  } catch (const std::exception&) {
    // At the end of the run there is no one left to tell: the next start opens at the
    // designed place, as it would have.
  }
}

void MainWindow::OpenTodaysRawLog() {
  RawLogWriter* rawLog = app_->RawLog();
  if (rawLog == nullptr) return;
  const QString path = QString::fromStdString(rawLog->Folder() + RawLogFileName(clock_.Now()));
  if (!QFileInfo::exists(path)) {
    ReportError("Today's raw log " + path.toStdString() + " does not exist yet");
    return;
  }
  const QUrl url = QUrl::fromLocalFile(path);
  if (hooks_.openUrl) {
    hooks_.openUrl(url);
    return;
  }
  QDesktopServices::openUrl(url);
}

MainWindow::~MainWindow() {
  Stop();
}

bool MainWindow::Start() {
  const bool started = app_->Start();
  if (started) RestoreGeometry();
  return started;
}

void MainWindow::Stop() {
  if (destroyed_) return;
  destroyed_ = true;
  KeepGeometry();
  // No tick may meet the core half torn down.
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
    case RelayState::kClientsWait:
      tray_->SetBadge(Badge::kClientsWait);
      break;
    case RelayState::kNotAccepting:
      tray_->SetBadge(Badge::kNotAccepting);
      break;
  }
}

void MainWindow::SetPbxProblem(const std::string& reason) {
  const QString text = QString::fromStdString(reason);
  pbxProblem_->setText(text);
  pbxProblem_->setToolTip(text);
  pbxProblem_->setVisible(!text.isEmpty());
  UpdateTrayToolTip();
}

void MainWindow::SetStatusText(const std::string& text) {
  statusText_->setText(QString::fromStdString(text));
  UpdateTrayToolTip();
  if (printer_) printer_->Status(text);
  NotifyLinkChange();
}

void MainWindow::NotifyLinkChange() {
  // The link itself, as the status just told it: a client port that failed meanwhile is
  // no drop of the PBX.
  const PbxLink* link = app_->Link();
  stateLinkUp_ = link != nullptr && link->IsConnected();
  const bool changed = linkUp_ && *linkUp_ != stateLinkUp_;
  linkUp_ = stateLinkUp_;
  // The first connection is no news; a return after a drop is.
  const bool news = changed && (!stateLinkUp_ || everUp_);
  if (stateLinkUp_) everUp_ = true;
  if (!news) return;
  const Settings* settings = app_->CurrentSettings();
  if (settings == nullptr || !settings->notifyWhenHidden) return;
  if (isVisible() && !isMinimized()) return;
  const Clock::MonotonicTime now = clock_.Monotonic();
  if (!notifiedAt_ || now - *notifiedAt_ >= kNotificationPause) {
    ShowNotification(stateLinkUp_);
    return;
  }
  // A link that drops every second would be a notification every second: what holds at
  // the end of the minute is told then, if it is not what was told last.
  if (notificationWaits_) return;
  notificationWaits_ = true;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*notifiedAt_ + kNotificationPause - now);
  QTimer::singleShot(wait, this, [this] {
    notificationWaits_ = false;
    const Settings* current = app_->CurrentSettings();
    if (current == nullptr || !current->notifyWhenHidden || (isVisible() && !isMinimized())) return;
    if (linkUp_ && linkUp_ != notifiedLinkUp_) ShowNotification(*linkUp_);
  });
}

void MainWindow::ShowNotification(bool linkUp) {
  notifiedAt_ = clock_.Monotonic();
  notifiedLinkUp_ = linkUp;
  ++notificationsShown_;
  const QString title =
      linkUp ? QStringLiteral("Tarvex: PBX connected") : QStringLiteral("Tarvex: PBX link down");
  QString text = linkUp ? QStringLiteral("The PBX link is up again.") : pbxProblem_->text();
  if (text.isEmpty()) text = QStringLiteral("The PBX is not connected.");
  if (!settingsFileNote_.isEmpty()) text += '\n' + settingsFileNote_;
  if (hooks_.notify) {
    hooks_.notify(title, text);
    return;
  }
  tray_->Icon()->showMessage(title, text, linkUp ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
}

void MainWindow::UpdateTrayToolTip() {
  QStringList lines;
  if (!statusText_->text().isEmpty()) lines.append(statusText_->text());
  if (!pbxProblem_->text().isEmpty()) lines.append(pbxProblem_->text());
  if (!settingsFileNote_.isEmpty()) lines.append(settingsFileNote_);
  tray_->SetToolTip(lines.join('\n'));
}

QString MainWindow::PbxProblemText() const {
  return pbxProblem_->text();
}

void MainWindow::LogMessage(const LogEvent& event) {
  if (printer_) printer_->Message(event.kind, event.text);
  pendingLog_.push_back(event);
  // The list ends with the same rows (and notice) whatever came before the newest 102.
  constexpr std::size_t kPendingLimit = 2 * SystemLog::kMaxRows;
  while (pendingLog_.size() > kPendingLimit) pendingLog_.pop_front();
  if (pendingLogQueued_) return;
  pendingLogQueued_ = true;
  QMetaObject::invokeMethod(this, &MainWindow::ShowPendingLog, Qt::QueuedConnection);
}

void MainWindow::ShowPendingLog() {
  pendingLogQueued_ = false;
  if (pendingLog_.empty()) return;
  systemLogWidget_->BeginBatch();
  for (const LogEvent& event : pendingLog_) systemLog_->Add(event);
  pendingLog_.clear();
  systemLogWidget_->EndBatch();
}

QString MainWindow::StatusText() const {
  return statusText_->text();
}

LineView* MainWindow::CallLogView() {
  return callLogWidget_;
}

bool MainWindow::ShowSettingsDialog(Settings& data) {
  if (acceptedSettings_ == nullptr) {
    OpenSettings();
    return false;
  }
  acceptedSettings_->SaveTo(data);
  return true;
}

namespace {

// Brings an open dialog to the front; false when none is open.
bool RaiseOpen(QDialog* dialog) {
  if (dialog == nullptr || !dialog->isVisible()) return false;
  dialog->raise();
  dialog->activateWindow();
  return true;
}

}  // namespace

void MainWindow::OpenSettings() {
  if (RaiseOpen(settingsDialog_)) return;
  const Settings* running = app_->CurrentSettings();
  if (running == nullptr) return;
  settingsDialog_ = SettingsDialog::Open(*running, hooks_, this, [this](SettingsDialog& dialog) {
    // The core edits a copy of the running settings and takes the fields from here.
    acceptedSettings_ = &dialog;
    app_->EditSettings();
    acceptedSettings_ = nullptr;
  });
}

SettingsDialog* MainWindow::OpenSettingsDialog() const {
  return settingsDialog_ != nullptr && settingsDialog_->isVisible() ? settingsDialog_.data() : nullptr;
}

AboutDialog* MainWindow::OpenAboutBox() const {
  return aboutBox_ != nullptr && aboutBox_->isVisible() ? aboutBox_.data() : nullptr;
}

void MainWindow::ReportError(const std::string& text) {
  const QString message = QString::fromStdString(text);
  if (hooks_.errorBox) {
    hooks_.errorBox(message);
    return;
  }
  // Shown, not run: the core goes on at once and the box closes on its own turn.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), message, QMessageBox::Ok,
                              isVisible() ? this : nullptr, kMessageBoxFlags);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

QString MainWindow::SettingsFile() const {
  return QString::fromStdString(paths_.SettingsFile());
}

void MainWindow::ShowAbout() {
  if (RaiseOpen(aboutBox_)) return;
  aboutBox_ = AboutDialog::Open(hooks_, SettingsFile(), this);
}

bool MainWindow::event(QEvent* event) {
  // A hovered menu item's status tip would replace the status text until the mouse
  // leaves; the status line shows the relay's state only.
  if (event->type() == QEvent::StatusTip) return true;
  return QMainWindow::event(event);
}

int MainWindow::ConnectedClients() const {
  ClientHub* hub = app_->Hub();
  return hub ? hub->ToldClientCount() : 0;
}

void MainWindow::Leave() {
  leaving_ = true;
  if (exitQuestion_) exitQuestion_->close();
  hide();
  // The shutdown follows once the loop has returned.
  loop_.Quit(0);
}

void MainWindow::RequestExit() {
  if (leaving_ || ConnectedClients() == 0) {
    Leave();
    return;
  }
  const Settings* settings = app_->CurrentSettings();
  if (settings && !settings->askBeforeExit) {
    Leave();
    return;
  }
  AskBeforeExit();
}

void MainWindow::AskBeforeExit() {
  if (exitQuestion_) {
    exitQuestion_->raise();
    exitQuestion_->activateWindow();
    return;
  }
  const int count = ConnectedClients();
  auto* box = new QMessageBox(
      QMessageBox::Question, windowTitle(),
      count == 1 ? QStringLiteral("A client is connected. Exit Tarvex and disconnect it?")
                 : QString("%1 clients are connected. Exit Tarvex and disconnect them?").arg(count),
      QMessageBox::NoButton, this, kMessageBoxFlags);
  box->setObjectName("exitQuestion");
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* exitButton = box->addButton("E&xit", QMessageBox::AcceptRole);
  exitButton->setObjectName("exitButton");
  QPushButton* cancelButton = box->addButton(QMessageBox::Cancel);
  cancelButton->setText("&Cancel");
  cancelButton->setObjectName("cancelButton");
  // Enter must not end the relay by accident: leaving takes a deliberate choice.
  box->setDefaultButton(cancelButton);
  box->setEscapeButton(cancelButton);
  auto* dontAsk = new QCheckBox("&Don't ask again", box);
  dontAsk->setObjectName("dontAskAgain");
  box->setCheckBox(dontAsk);
  // Answered on the loop's own turn: the window goes on meanwhile.
  connect(box, &QMessageBox::buttonClicked, this, [this, box, exitButton, dontAsk](QAbstractButton* button) {
    if (button != exitButton) return;
    if (dontAsk->isChecked()) RememberNotToAsk();
    box->close();
    Leave();
  });
  exitQuestion_ = box;
  box->open();
}

void MainWindow::RememberNotToAsk() {
  Settings* settings = app_->CurrentSettings();
  if (!settings) return;
  settings->askBeforeExit = false;
  try {
    settings->SaveAskBeforeExit();
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (leaving_ || ConnectedClients() == 0) {
    event->accept();
    Leave();
    return;
  }
  event->ignore();
  // Where the user chose it and there is a tray to come back from, the window only hides.
  const Settings* settings = app_->CurrentSettings();
  if (settings && settings->closeToTray && tray_->Icon()->isVisible()) {
    hide();
    return;
  }
  RequestExit();
}

}  // namespace tarvex
