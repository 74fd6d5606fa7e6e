#include "app/HeadlessWindow.h"

#include <signal.h>

#include "app/SignalWaiter.h"
#include "core/Inform.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"

namespace tarvex {

const char* KindName(int imageIndex) {
  switch (imageIndex) {
    case ikState:
      return "state";
    case ikError:
      return "error";
    default:
      return "message";
  }
}

std::string FormatOutputLine(double now, const std::string& kind, const std::string& text) {
  return FormatIsoDateTime(now) + " " + kind + " " + text + "\n";
}

HeadlessWindow::HeadlessWindow(MainThread& mainThread, const Clock& clock, std::FILE* out, std::FILE* err)
    : loop_(mainThread), clock_(clock), out_(out), err_(err) {
  listView_.SetOnRowAppended(
      [this](const MemoryListView::Row& row) { Write(KindName(row.imageIndex), row.text); });
}

void HeadlessWindow::Write(const std::string& kind, const std::string& text) {
  const std::string line = FormatOutputLine(clock_.Now(), kind, text);
  // One write per line and flushed at once, so a reader of a pipe sees whole lines as they happen.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void HeadlessWindow::SetStatusText(const std::string& text) {
  if (hasStatus_ && text == status_) return;
  status_ = text;
  hasStatus_ = true;
  Write("status", text);
}

bool HeadlessWindow::ExecuteSetup(TSysData&) {
  // Without windows the settings change only through the settings file.
  return false;
}

void HeadlessWindow::ReportError(const std::string& text) {
  std::fprintf(err_, "tarvex: %s\n", text.c_str());
  std::fflush(err_);
}

int RunHeadless(const std::string& programName, const std::string& configFile) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  SignalWaiter::BlockSignals(stopSignals);

  MainThread mainThread;
  SystemClock clock;
  HeadlessWindow window(mainThread, clock, stdout, stderr);
  const Paths paths(programName, configFile);
  SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
  TMainForm form(window, mainThread, clock, paths, secrets);

  EventLoop& loop = window.Loop();
  loop.SetNotificationHandler([&form](int code) { form.HandleNotification(code); });
  loop.StartTimer(1000, [&form] { form.Timer1Timer(); });

  // The quit is queued rather than called, so that a signal during start-up ends
  // the loop as soon as it runs instead of being forgotten when it starts.
  SignalWaiter signalWaiter(stopSignals,
                            [&mainThread, &loop](int) { mainThread.Queue([&loop] { loop.Quit(0); }); });

  int status = 1;
  if (form.FormCreate()) status = loop.Run();
  loop.StopTimer();
  form.FormDestroy();
  return status;
}

}  // namespace tarvex
