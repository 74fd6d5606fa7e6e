/*
 * Turns a kind word and a text into one line: Message and Status both end in Write, which picks
 * the journal or time-stamped format by a flag fixed at construction.
 */
#include "core/LogLinePrinter.h"

#include <cstdlib>

#include "logs/Report.h"
#include "platform/DateTime.h"

namespace tarvex {

const char* KindName(int imageIndex) {
  switch (imageIndex) {
    case kReportState:
      return "state";
    case kReportError:
      return "error";
    // Any code without its own case also prints as "message", so the result is never null.
    default:
      return "message";
  }
}

std::string FormatOutputLine(double now, const std::string& kind, const std::string& text) {
  return FormatIsoDateTime(now) + " " + kind + " " + text + "\n";
}

std::string FormatJournalLine(const std::string& kind, const std::string& text) {
  const char* priority = kind == "error" ? "<3>" : kind == "state" ? "<5>" : "<6>";
  // kind is a std::string, so + joins text: "state" and "up" give "<5>state up\n".
  return priority + kind + " " + text + "\n";
}

bool LogLinePrinter::StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  return stream != nullptr && *stream != '\0';
}

void LogLinePrinter::Status(const std::string& text) {
  // Without hasStatus_, a first status that is empty would equal the initial status_ and be
  // dropped.
  if (hasStatus_ && text == status_) return;
  status_ = text;
  hasStatus_ = true;
  Write("status", text);
}

void LogLinePrinter::Write(const std::string& kind, const std::string& text) {
  const std::string line =
      journal_ ? FormatJournalLine(kind, text) : FormatOutputLine(clock_.Now(), kind, text);
  // One write per line and flushed at once, so a reader of a pipe sees whole lines as they happen.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace tarvex
