#pragma once
// Writes the system log and the status text as lines to a stream, for a service
// manager's journal or a test that reads them:
//   YYYY-MM-DD HH:MM:SS <kind> <text>
// with kind message, state, error or status; a status line only when the text changed.
// When the stream is the systemd journal, which stamps each line itself, the line starts
// with the journal's priority instead: <3> errors, <5> states, <6> messages and status;
// and a status line that would change nothing but the client count is left out (the
// client's own line tells the event; STATUS= keeps the count).
//
// Logging never waits for the stream's reader: the lines go out through a bounded queue
// on a thread of its own (BoundedLineWriter), and lines that do not fit are told as one
// "%d log lines dropped" line. Status lines come at once up to a few in a row, then at
// most a few a second, the newest replacing one that waits, so a flood of changes costs
// a few lines and the last status always shows.
//
// Threads: main thread only (the writer's thread is its own).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "display/Report.h"

namespace tarvex {

class BoundedLineWriter;
class Clock;

// The word that names a system-log kind in the output lines.
const char* KindName(ReportKind kind);
// One output line: "YYYY-MM-DD HH:MM:SS <kind> <text>\n" at the local time now.
std::string FormatOutputLine(LocalTime now, const std::string& kind, const std::string& text);
// One line for the journal: "<priority><kind> <text>\n".
std::string FormatJournalLine(const std::string& kind, const std::string& text);

class LogLinePrinter {
 public:
  // Bytes of lines that may wait for the stream's reader; more are dropped.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
  // Status lines written at once in a row, and the pace after that.
  static constexpr int kStatusBurst = 5;
  static constexpr std::chrono::milliseconds kStatusEvery{200};

  // Neither is owned; out stays open for the printer's life. journal: write priorities
  // instead of time stamps.
  LogLinePrinter(const Clock& clock, std::FILE* out, bool journal = false);
  // Writes what waits, for a short while at most (BoundedLineWriter::kStopPatience).
  ~LogLinePrinter();
  LogLinePrinter(const LogLinePrinter&) = delete;
  LogLinePrinter& operator=(const LogLinePrinter&) = delete;

  // Whether standard output is the journal: the service manager sets JOURNAL_STREAM to
  // the device and inode of the stream it connected, and only a standard output that is
  // that very stream counts (an output redirected, or passed on to a child, is not).
  static bool StdoutIsJournal();
  // Whether value ("DEVICE:INODE", decimal) names the file open on fd.
  static bool IsJournalStream(const char* value, int fd);

  void Message(ReportKind kind, const std::string& text);
  // A status line when text changed. In the journal only when state (the text without
  // its client count) changed too: a client's arrival or departure is one line there,
  // its own. state "" counts as a change.
  void Status(const std::string& text, const std::string& state = "");
  // Lines dropped so far because the stream's reader fell behind.
  std::uint64_t Dropped() const;

 private:
  using SteadyClock = std::chrono::steady_clock;
  std::string Format(const std::string& kind, const std::string& text) const;

  const Clock& clock_;
  bool journal_;
  std::string status_;
  std::string statusState_;  // the state of the last status line written
  bool hasStatus_ = false;
  // Status pacing: when the next status line may go out once the burst is used up, and
  // when the one that waits in the writer's slot goes out.
  SteadyClock::time_point statusPace_{};
  std::optional<SteadyClock::time_point> statusWaitsUntil_;
  std::unique_ptr<BoundedLineWriter> writer_;
};

}  // namespace tarvex
