#pragma once
// What the core has instead of a window in a run without any toolkit: the plain event
// loop, each system-log message written to standard output as a line (nothing is kept),
// the status text written when it changes, errors to standard error, and no setup dialog.
//
// Threads: main thread only.

#include <cstdio>
#include <string>

#include "core/Application.h"
#include "core/LogLinePrinter.h"
#include "platform/PlainEventLoop.h"

namespace tarvex {

class Clock;
class MainThread;

class ConsoleServices final : public WindowServices {
 public:
  // out receives the log and status lines, err the error reports; neither is owned.
  ConsoleServices(MainThread& mainThread, const Clock& clock, std::FILE* out, std::FILE* err);

  EventLoop& Loop() override { return loop_; }
  void SetStatusState(const std::string& state) override { statusState_ = state; }
  void SetStatusText(const std::string& text) override;
  void LogMessage(const LogEvent& event) override { printer_.Message(event.kind, event.text); }
  LineView* CallLogView() override { return nullptr; }
  bool ShowSettingsDialog(Settings& data) override;
  void ReportError(const std::string& text) override;
  bool FailedStartUpEnds() const override { return true; }
  std::uint64_t DroppedLogLines() const override { return printer_.Dropped(); }

 private:
  PlainEventLoop loop_;
  LogLinePrinter printer_;
  std::string statusState_;  // the last SetStatusState
  std::FILE* err_;
};

// Runs the core without windows until SIGINT, SIGTERM or SIGQUIT; SIGHUP reloads the
// settings file; SIGUSR1, SIGUSR2 and SIGALRM are ignored. Returns the exit status: 0 after a signal, 1 when
// start-up failed or another copy runs with the same settings file (the error went to standard error). Blocks
// those signals in the calling thread, which must be the program's main thread before any other thread was
// started.
int RunHeadless(const std::string& programName, const std::string& configFile);

}  // namespace tarvex
