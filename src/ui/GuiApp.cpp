#include "ui/GuiApp.h"

#include <signal.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/Texts.h"
#include "platform/InstanceLock.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/SignalWaiter.h"
#include "platform/TextFormat.h"
#include "settings/SecretStore.h"
#include "ui/Icons.h"
#include "ui/MainWindow.h"
#include "ui/QtEventLoop.h"
#include "ui/RaiseChannel.h"
#include "ui/Screenshots.h"
#include "ui/TrayIcon.h"

namespace tarvex {

int RunGui(int argc, char** argv, const std::string& configFile, bool printLog) {
  // Blocked before Qt starts any thread, so that every thread inherits the mask and the
  // waiter below is the only one that takes them.
  // With the window, a closed terminal (SIGHUP) ends the program too, with its shutdown.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&stopSignals, signal);
  SignalWaiter::BlockSignals(stopSignals);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarvex");
  QApplication::setDesktopFileName("tarvex");
  QApplication::setWindowIcon(ProgramIcon());
  // The window's close ends the loop (MainWindow::closeEvent); a closing dialog must not.
  QApplication::setQuitOnLastWindowClosed(false);

  MainThread mainThread;
  SystemClock clock;
  const std::string programName = Paths::ProgramNameFromArgv0(argc > 0 ? argv[0] : nullptr);
  const Paths paths(programName, configFile);
  UiHooks hooks;
  // A screenshot run answers the error box itself, to photograph it.
  const char* screenshotFolder = std::getenv("TARVEX_SCREENSHOTS");
  const bool takeScreenshots = screenshotFolder != nullptr && *screenshotFolder != '\0';
  QStringList reportedErrors;
  if (takeScreenshots)
    hooks.errorBox = [&reportedErrors](const QString& text) { reportedErrors.append(text); };
  // Made before the window, so that the calls that workers post wake the Qt loop.
  QtEventLoop loop(mainThread);

  // One copy per settings file: a second one asks the first to show its window, says
  // so and ends, before it binds or connects anything.
  InstanceLock lock(paths.LockFile());
  if (lock.GetState() == InstanceLock::State::kHeldByAnother) {
    const std::string text = FormatText(kAlreadyRunningFormat, paths.SettingsFile().c_str());
    std::fprintf(stderr, "%s: %s\n", programName.c_str(), text.c_str());
    RaiseChannel::AskToRaise(QString::fromStdString(lock.Identity()));
    QMessageBox box(QMessageBox::Information, "Tarvex", QString::fromStdString(text), QMessageBox::Ok);
    // A stop signal closes the box as it would close the window.
    SignalWaiter signalWaiter(stopSignals,
                              [&mainThread, &box](int) { mainThread.Queue([&box] { box.reject(); }); });
    box.exec();
    return 1;
  }

  SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
  // Declared after the loop so that the window (and the core with its workers) goes
  // before the loop that their calls wake.
  MainWindow window(loop, mainThread, clock, paths, secrets, hooks);
  window.App().SetInstanceLock(&lock);
  if (printLog) window.PrintLogTo(stdout);
  // A service manager's or terminal's stop ends the loop, and the shutdown follows as
  // after closing the window.
  SignalWaiter signalWaiter(stopSignals,
                            [&mainThread, &loop](int) { mainThread.Queue([&loop] { loop.Quit(0); }); });
  window.Start();
  window.show();
  window.Tray()->ShowIfAvailable();
  // A later copy with the same settings brings this window to the front.
  RaiseChannel raiseChannel(QString::fromStdString(lock.Identity()), [&window] { window.ShowAndRaise(); });

  std::unique_ptr<ScreenshotRun> screenshots;
  if (takeScreenshots) {
    screenshots = std::make_unique<ScreenshotRun>(window, QString::fromLocal8Bit(screenshotFolder),
                                                  ScreenshotRun::SceneFromEnvironment(), reportedErrors);
    screenshots->Start();
  }

  const int status = loop.Run();
  window.Stop();
  return status;
}

}  // namespace tarvex
