#include "ui/GuiApp.h"

#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/SignalWaiter.h"
#include "ui/Icons.h"
#include "ui/MainWindow.h"
#include "ui/QtEventLoop.h"
#include "ui/Screenshots.h"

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
  const Paths paths(Paths::ProgramNameFromArgv0(argc > 0 ? argv[0] : nullptr), configFile);
  SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
  const UiHooks hooks;

  // Declared in this order so that the window (and the core with its workers) goes
  // before the loop that their calls wake.
  QtEventLoop loop(mainThread);
  MainWindow window(loop, mainThread, clock, paths, secrets, hooks);
  if (printLog) window.PrintLogTo(stdout);
  // A service manager's or terminal's stop ends the loop, and the shutdown follows as
  // after closing the window.
  SignalWaiter signalWaiter(stopSignals,
                            [&mainThread, &loop](int) { mainThread.Queue([&loop] { loop.Quit(0); }); });
  window.Start();
  window.show();

  std::unique_ptr<ScreenshotRun> screenshots;
  if (const char* folder = std::getenv("TARVEX_SCREENSHOTS"); folder != nullptr && *folder != '\0') {
    screenshots = std::make_unique<ScreenshotRun>(window, QString::fromLocal8Bit(folder));
    screenshots->Start();
  }

  const int status = loop.Run();
  window.Stop();
  return status;
}

}  // namespace tarvex
