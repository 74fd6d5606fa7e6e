#pragma once
// The main window as the user sees it: the "Sytem log" and "Call log"
// pages, the File and Help menus, the status line with why the PBX is down beside it,
// the question before leaving while clients are connected, a desktop notification when the
// PBX link drops or comes back while the window is hidden (at most one a minute), and the
// window's place and size kept in the settings file between runs. It hosts the core (Application of
// src/core) and gives it the window's services: the Qt event loop with its timer and
// notifications, the status text, the row view and line view, the settings dialog and the
// error message box.
//
// Threads: main thread only.

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include "core/Application.h"
#include "core/LogLinePrinter.h"
#include "display/SystemLog.h"
#include "ui/UiHooks.h"

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QTabWidget;

namespace tarvex {

class AboutDialog;
class Clock;
class Dpi96;
class MainThread;
class Paths;
class QtEventLoop;
class QtRowView;
class QtLineView;
class SecretStore;
class SettingsDialog;
class TrayIcon;

class MainWindow final : public QMainWindow, public WindowServices {
  Q_OBJECT

 public:
  // Builds the window and the core, and wires the loop's timer and notifications to
  // the core. Nothing starts until Start. Every argument must outlive the window.
  MainWindow(QtEventLoop& loop, MainThread& mainThread, const Clock& clock, const Paths& paths,
             SecretStore& secrets, const UiHooks& hooks);
  // Runs the shutdown if it did not run yet.
  ~MainWindow() override;

  // The core's start-up; an error is shown in a message box and the program goes on.
  bool Start();
  // The core's shutdown; after the event loop ended. Runs once.
  void Stop();

  // Shows the window (also when it was minimised or hidden) and brings it to the front,
  // as far as the desktop lets a program do that.
  void ShowAndRaise();

  // From now on every system-log message and status change is also written to out as
  // a line, as the program without windows writes them.
  void PrintLogTo(std::FILE* out);

  // Services to the core.
  EventLoop& Loop() override;
  void SetStatusText(const std::string& text) override;
  void SetRelayState(RelayState state) override;
  void SetPbxProblem(const std::string& reason) override;
  void LogMessage(const LogEvent& event) override;
  LineView* CallLogView() override;
  // Hands the core the fields of the settings dialog whose OK it is applying. Asked
  // with no dialog confirmed, it opens the dialog (as Settings… does) and returns false:
  // the dialog's OK applies the settings on its own turn.
  bool ShowSettingsDialog(Settings& data) override;
  void ReportError(const std::string& text) override;
  bool EditsSettings() const override { return true; }

  Application& App() { return *app_; }
  QtRowView* SystemLogWidget() const { return systemLogWidget_; }
  QtLineView* CallLogWidget() const { return callLogWidget_; }
  QTabWidget* Pages() const { return pages_; }
  QStatusBar* StatusLine() const { return statusLine_; }
  QString StatusText() const;
  // The status bar's section beside the status text: why the PBX is down ("" while nothing is).
  QString PbxProblemText() const;
  QLabel* PbxProblemLabel() const { return pbxProblem_; }
  // The question asked before leaving while clients are connected; null while none is open.
  QMessageBox* ExitQuestion() const { return exitQuestion_; }
  QAction* SettingsAction() const { return settingsAction_; }
  QAction* ExitAction() const { return exitAction_; }
  QMenu* FileMenu() const { return fileMenu_; }
  QMenu* HelpMenu() const { return helpMenu_; }
  QAction* AboutAction() const { return aboutAction_; }
  QAction* OpenRawLogAction() const { return openRawLogAction_; }
  // The desktop notifications shown so far.
  int NotificationsShown() const { return notificationsShown_; }
  // The shortest time between two notifications.
  static constexpr std::chrono::seconds kNotificationPause{60};
  // The settings dialog and the About box while they are open; null otherwise.
  SettingsDialog* OpenSettingsDialog() const;
  AboutDialog* OpenAboutBox() const;
  // The tray icon; in the tray only where the desktop has one (see TrayIcon::ShowIfAvailable).
  TrayIcon* Tray() const { return tray_; }
  // The settings file in use, as the About box names it.
  QString SettingsFile() const;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Settings…: opens the settings dialog on the running settings and returns at once;
  // its OK has the core apply them. One dialog at a time: asked again, the open one
  // comes to the front. So for the About box.
  void OpenSettings();
  void ShowAbout();
  void UpdateTrayToolTip();
  int ConnectedClients() const;
  // File > Exit, and a close that does not hide to the tray: ends at once without
  // clients, else asks first unless the user said not to.
  void RequestExit();
  void AskBeforeExit();
  void RememberNotToAsk();
  // Ends the event loop; the shutdown follows once it has returned.
  void Leave();
  // Appends the messages the core told since the last turn to the system log's list.
  void ShowPendingLog();
  // File > Open today's raw log: the day file with the system's handler.
  void OpenTodaysRawLog();
  // With the status: a notification when the link went up or down while hidden.
  void NotifyLinkChange();
  void ShowNotification(bool linkUp);
  // The kept place and size from the settings (at Start), and back into them (at Stop).
  void RestoreGeometry();
  void KeepGeometry();
  // The parts the constructor makes: the actions and menus (an item that opens a dialog
  // ends in an ellipsis), the two log pages, the status line.
  void MakeMenus();
  void MakePages();
  void MakeStatusLine(const Dpi96& dpi);
  // Names for screen readers, where no caption gives one.
  void NameForScreenReaders();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QtEventLoop& loop_;
  const Clock& clock_;
  const Paths& paths_;
  const UiHooks& hooks_;
  std::unique_ptr<LogLinePrinter> printer_;
  QTabWidget* pages_;
  QtRowView* systemLogWidget_;
  QtLineView* callLogWidget_;
  QStatusBar* statusLine_;
  QLabel* statusText_;
  QLabel* pbxProblem_;
  // The settings file when it is not the default one, "" otherwise (the title and tray name it).
  QString settingsFileNote_;
  QPointer<QMessageBox> exitQuestion_;
  QPointer<SettingsDialog> settingsDialog_;
  // The dialog whose OK the core is applying, for ShowSettingsDialog; null otherwise.
  SettingsDialog* acceptedSettings_ = nullptr;
  QPointer<AboutDialog> aboutBox_;
  bool leaving_ = false;
  QAction* settingsAction_;
  QAction* exitAction_;
  QMenu* fileMenu_;
  QMenu* helpMenu_;
  QAction* aboutAction_;
  QAction* openRawLogAction_;
  TrayIcon* tray_;
  // The link as the status last told it (none before the first status), and what the
  // last notification said; when it was shown; a notification that waits out the minute.
  std::optional<bool> linkUp_;
  bool stateLinkUp_ = false;  // connected, as the last status told
  bool everUp_ = false;       // the link was up at some status
  std::optional<bool> notifiedLinkUp_;
  std::optional<Clock::MonotonicTime> notifiedAt_;
  bool notificationWaits_ = false;
  int notificationsShown_ = 0;
  // Shown at least once: only then is its place worth keeping.
  bool shownOnce_ = false;
  std::unique_ptr<SystemLog> systemLog_;  // its rules on systemLogWidget_
  // Messages told and not shown yet: only the newest, as the list keeps only those.
  std::deque<LogEvent> pendingLog_;
  bool pendingLogQueued_ = false;  // a ShowPendingLog is queued
  // Made last, so that the widgets it talks to exist; shut down before they go.
  std::unique_ptr<Application> app_;
  bool destroyed_ = false;
};

}  // namespace tarvex
