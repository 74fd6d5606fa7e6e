#pragma once
// The main window Application as the user sees it: the "Sytem log" and "Call log"
// pages, the File and Help menus, the status line. It hosts the core (Application of
// src/core) and gives it the window's services: the Qt event loop with its timer and
// notifications, the status text, the list view and memo, the setup dialog and the
// error message box.
//
// Threads: main thread only.

#include <QMainWindow>
#include <cstdio>
#include <memory>

#include "core/Application.h"
#include "core/LogLinePrinter.h"
#include "ui/UiHooks.h"

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QTabWidget;

namespace tarvex {

class Clock;
class MainThread;
class Paths;
class QtEventLoop;
class QtListView;
class QtMemo;
class SecretStore;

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

  // From now on every system-log message and status change is also written to out as
  // a line, as the program without windows writes them.
  void PrintLogTo(std::FILE* out);

  // Services to the core.
  EventLoop& Loop() override;
  void SetStatusText(const std::string& text) override;
  ListView& SystemLogView() override;
  void MessageLogged(int32_t kind, const std::string& text) override;
  Memo* CallLogView() override;
  bool ShowSettingsDialog(Settings& data) override;
  void ReportError(const std::string& text) override;

  // Menu handlers.
  void MenuItem3Click() {}
  void MenuItem5Click();

  Application& App() { return *app_; }
  QtListView* InfoList() const { return infoListView_; }
  QtMemo* Memo1() const { return memo1_; }
  QTabWidget* PageControl1() const { return pageControl1_; }
  QStatusBar* StatusBar1() const { return statusBar1_; }
  QString StatusText() const;
  QAction* SettingsAction1() const { return settingsAction1_; }
  QAction* FileExit1() const { return fileExit1_; }
  QMenu* FileMenu() const { return menuItem1_; }
  QMenu* HelpMenu() const { return menuItem4_; }
  QAction* AboutItem() const { return menuItem5_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtEventLoop& loop_;
  const Clock& clock_;
  const UiHooks& hooks_;
  std::unique_ptr<LogLinePrinter> printer_;
  QTabWidget* pageControl1_;
  QtListView* infoListView_;
  QtMemo* memo1_;
  QStatusBar* statusBar1_;
  QLabel* statusText_;
  QAction* settingsAction1_;
  QAction* fileExit1_;
  QMenu* menuItem1_;
  QMenu* menuItem4_;
  QAction* menuItem5_;
  // Made last, so that the widgets it talks to exist; shut down before they go.
  std::unique_ptr<Application> app_;
  bool destroyed_ = false;
};

}  // namespace tarvex
