#include "app/ConsoleServices.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "admin/ServiceNotifier.h"
#include "core/Texts.h"
#include "display/Report.h"
#include "platform/InstanceLock.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/SignalWaiter.h"
#include "platform/TextFormat.h"
#include "settings/SecretStore.h"

namespace tarvex {

ConsoleServices::ConsoleServices(MainThread& mainThread, const Clock& clock, std::FILE* out, std::FILE* err)
    : loop_(mainThread), printer_(clock, out, LogLinePrinter::StdoutIsJournal()), err_(err) {}

void ConsoleServices::SetStatusText(const std::string& text) {
  printer_.Status(text, statusState_);
}

bool ConsoleServices::ShowSettingsDialog(Settings&) {
  // Without windows the settings change only through the settings file.
  return false;
}

void ConsoleServices::ReportError(const std::string& text) {
  std::fprintf(err_, "tarvex: %s\n", text.c_str());
  std::fflush(err_);
}

int RunHeadless(const std::string& programName, const std::string& configFile) {
  // Every signal a service manager or a terminal sends to end or reload a program: none
  // may end it without its shutdown. SIGUSR1, SIGUSR2 and SIGALRM, which end a program
  // that does not handle them and which tools send for their own reasons (a log rotation,
  // a stray kill -USR1), are taken and ignored.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&handled, signal);
  SignalWaiter::BlockSignals(handled);

  const Paths paths(programName, configFile);
  // One copy per settings file: a second one ends here, before it binds or connects.
  InstanceLock lock(paths.LockFile());
  if (lock.GetState() == InstanceLock::State::kHeldByAnother) {
    std::fprintf(stderr, "%s: %s\n", programName.c_str(),
                 FormatText(kAlreadyRunningFormat, paths.SettingsFile().c_str()).c_str());
    return 1;
  }

  MainThread mainThread;
  SystemClock clock;
  ConsoleServices window(mainThread, clock, stdout, stderr);
  // A service has no desktop session: its password is the owner-only file, and D-Bus is
  // never asked.
  FileSecretStore secrets(paths.SecretFallbackFile());
  Application app(window, mainThread, clock, paths, secrets);
  ServiceNotifier notifier;
  app.SetServiceNotifier(&notifier);
  app.SetInstanceLock(&lock);

  EventLoop& loop = window.Loop();
  loop.SetNotificationHandler(app.DeferredWorkHandler());
  // The tick comes every second; a watchdog that wants its keep-alive more often than that
  // (half its interval) is served from a faster timer, on the same loop.
  constexpr std::chrono::milliseconds kTick{1000};
  const auto pace = std::chrono::duration_cast<std::chrono::milliseconds>(notifier.WatchdogPace());
  const std::chrono::milliseconds timer =
      pace.count() > 0 && pace < kTick ? std::max(pace, std::chrono::milliseconds(1)) : kTick;
  auto lastTick = std::chrono::steady_clock::now();
  loop.StartTimer(static_cast<int>(timer.count()), [&app, &notifier, &lastTick, timer, kTick] {
    if (timer < kTick) {
      notifier.Watchdog();
      const auto now = std::chrono::steady_clock::now();
      if (now - lastTick < kTick - timer / 2) return;
      lastTick = now;
    }
    app.OnTick();
  });

  // The quit is queued rather than called, so that a signal during start-up ends
  // the loop as soon as it runs instead of being forgotten when it starts. A reload
  // that is still queued takes in every SIGHUP that comes before it runs.
  std::atomic<bool> reloadQueued{false};
  SignalWaiter signalWaiter(handled, [&](int signal) {
    if (signal == SIGUSR1 || signal == SIGUSR2 || signal == SIGALRM) return;
    if (signal != SIGHUP) {
      mainThread.Queue([&loop] { loop.Quit(0); });
    } else if (!reloadQueued.exchange(true)) {
      mainThread.Queue([&] {
        reloadQueued.store(false);
        app.ReloadSettings();
      });
    }
  });

  int status = 1;
  const bool started = app.Start();
  if (started) status = loop.Run();
  loop.StopTimer();
  app.Stop();
  // The journal tells a stop that went through the shutdown (a crash leaves no such line).
  if (started) window.LogMessage(LogEvent{clock.Now(), ReportKind::kMessage, kTarvexStopped});
  return status;
}

}  // namespace tarvex
