#pragma once
// Writes the system log and the status text as lines to a stream, for a service
// manager's journal or a test that reads them:
//   YYYY-MM-DD HH:MM:SS <kind> <text>
// with kind message, state, error or status; a status line only when the text changed.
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

class LogLinePrinter {
 public:
  // Neither is owned.
  LogLinePrinter(const Clock& clock, std::FILE* out) : clock_(clock), out_(out) {}

  void Message(int32_t kind, const std::string& text) { Write(KindName(kind), text); }
  void Status(const std::string& text);

 private:
  void Write(const std::string& kind, const std::string& text);

  const Clock& clock_;
  std::FILE* out_;
  std::string status_;
  bool hasStatus_ = false;
};

}  // namespace tarvex
