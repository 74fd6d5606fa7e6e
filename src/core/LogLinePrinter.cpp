/*
 * Formats reports and status changes into single lines and hands them to writer_. Message queues
 * its line directly, while Status drops unchanged text and then either queues the line or leaves
 * it in the writer's latest slot until a due time. Format also runs on the writer's thread, so it
 * reads only clock_ and journal_, which stay as constructed.
 */
#include "core/LogLinePrinter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/Texts.h"
#include "display/Report.h"
#include "platform/BoundedLineWriter.h"
#include "platform/LocalTime.h"
#include "platform/TextFormat.h"

namespace tarvex {

const char* KindName(ReportKind kind) {
  switch (kind) {
    case ReportKind::kState:
    case ReportKind::kStateDown:
      return "state";
    case ReportKind::kError:
      return "error";
    case ReportKind::kMessage:
      break;
  }
  return "message";
}

std::string FormatOutputLine(LocalTime now, const std::string& kind, const std::string& text) {
  return FormatIsoTime(now) + " " + kind + " " + text + "\n";
}

std::string FormatJournalLine(const std::string& kind, const std::string& text) {
  const char* priority = kind == "error" ? "<3>" : kind == "state" ? "<5>" : "<6>";
  return priority + kind + " " + text + "\n";
}

// The callback needs clock_ and journal_, so writer_ must stay declared after them: it is then
// built last and destroyed first.
LogLinePrinter::LogLinePrinter(const Clock& clock, std::FILE* out, bool journal)
    : clock_(clock),
      journal_(journal),
      writer_(
          std::make_unique<BoundedLineWriter>(fileno(out), kMaxQueuedBytes, [this](std::uint64_t dropped) {
            // On the writer's thread: the clock and the formatting are safe there.
            return Format(
                KindName(ReportKind::kError),
                FormatText(kLogLinesDropped, static_cast<int>(std::min<std::uint64_t>(dropped, INT32_MAX))));
          })) {
  // What the stream's buffer may hold from before goes first.
  std::fflush(out);
}

// Defined here because unique_ptr needs the full BoundedLineWriter to delete it, and the header
// only declares it.
LogLinePrinter::~LogLinePrinter() = default;

bool LogLinePrinter::StdoutIsJournal() {
  return IsJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
}

bool LogLinePrinter::IsJournalStream(const char* value, int fd) {
  if (value == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // The trailing %c must find nothing: 8:1234 converts two fields and goes on, 8:1234x converts
  // three and is turned down.
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string LogLinePrinter::Format(const std::string& kind, const std::string& text) const {
  return journal_ ? FormatJournalLine(kind, text) : FormatOutputLine(clock_.Now(), kind, text);
}

void LogLinePrinter::Message(ReportKind kind, const std::string& text) {
  writer_->Write(Format(KindName(kind), text));
}

std::uint64_t LogLinePrinter::Dropped() const {
  return writer_->Dropped();
}

void LogLinePrinter::Status(const std::string& text, const std::string& state) {
  if (hasStatus_ && text == status_) return;
  const bool countOnly = journal_ && hasStatus_ && !state.empty() && state == statusState_;
  // Kept even when the line is left out, so a repeat of this text stops at the first check.
  status_ = text;
  hasStatus_ = true;
  if (countOnly) return;
  statusState_ = state;
  std::string line = Format("status", text);
  // A pace of one line per kStatusEvery, with kStatusBurst lines of credit (a generic
  // cell rate: statusPace_ runs ahead of now by at most the burst).
  const auto now = SteadyClock::now();
  // 200 ms times 4 is 800 ms. From idle, five calls at time 0 pass and move statusPace_ to 1000
  // ms; the sixth waits until 200 ms and moves it to 1200.
  const auto credit = kStatusEvery * (kStatusBurst - 1);
  if (statusWaitsUntil_ && now >= *statusWaitsUntil_) statusWaitsUntil_.reset();
  if (!statusWaitsUntil_ && statusPace_ - now <= credit) {
    // A waiting older status is superseded by this one, which goes in order now.
    writer_->SetLatest(std::nullopt);
    writer_->Write(std::move(line));
    statusPace_ = std::max(statusPace_, now) + kStatusEvery;
    return;
  }
  if (!statusWaitsUntil_) {
    statusWaitsUntil_ = std::max(now, statusPace_ - credit);
    // Charged once, when the slot is taken: later texts replace the line but keep its due time, so
    // steady changes cannot put it off.
    statusPace_ = std::max(statusPace_, now) + kStatusEvery;
  }
  writer_->SetLatest(std::move(line), *statusWaitsUntil_);
}

}  // namespace tarvex
