#pragma once
// Writes the system log and the status text as lines to a stream, for a service
// manager's journal or a test that reads them:
//   YYYY-MM-DD HH:MM:SS <kind> <text>
// with kind message, state, error or status; a status line only when the text changed.
// When the stream is the systemd journal, which stamps each line itself, the line starts
// with the journal's priority instead: <3> errors, <5> states, <6> messages and status.
//
// Threads: main thread only.

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvex {

class Clock;

// The word that names a system-log kind (the row's icon index) in the output lines.
const char* KindName(int imageIndex);
// One output line: "YYYY-MM-DD HH:MM:SS <kind> <text>\n" at the local time now (days).
std::string FormatOutputLine(double now, const std::string& kind, const std::string& text);
// One line for the journal: "<priority><kind> <text>\n".
std::string FormatJournalLine(const std::string& kind, const std::string& text);

class LogLinePrinter {
 public:
  // Neither is owned. journal: write priorities instead of time stamps.
  LogLinePrinter(const Clock& clock, std::FILE* out, bool journal = false)
      : clock_(clock), out_(out), journal_(journal) {}

  // Whether standard output is the journal: the service manager sets JOURNAL_STREAM.
  static bool StdoutIsJournal();

  void Message(int32_t kind, const std::string& text) { Write(KindName(kind), text); }
  void Status(const std::string& text);

 private:
  void Write(const std::string& kind, const std::string& text);

  const Clock& clock_;
  std::FILE* out_;
  bool journal_;
  std::string status_;
  bool hasStatus_ = false;
};

}  // namespace tarvex
