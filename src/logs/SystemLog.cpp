/*
 * Turns reports into list view rows: each message trims the list, appends its row, then lets the
 * view paint.
 */
#include "logs/SystemLog.h"

#include "logs/UpdateBatch.h"
#include "platform/DateTime.h"

namespace tarvex {

SystemLog::SystemLog(ListView& listView, const Clock& clock) : listView_(listView), clock_(clock) {
  listView_.SetBeforeRowDraw([](int rowIndex) { return RowBackground(rowIndex); });
}

SystemLog::~SystemLog() {
  listView_.SetBeforeRowDraw(nullptr);
}

void SystemLog::AddMessage(int32_t kind, const std::string& text) {
  // Tested before the append: with 51 rows, one is deleted and the new row makes 51 again.
  if (listView_.RowCount() > kMaxRows) TrimTo50();
  listView_.AppendRow(FormatDateTime(clock_.Now()), text, kind);
  // Last, so that a report delivered while events are processed finds a complete list.
  listView_.ProcessPendingEvents();
}

ReportSink SystemLog::AsReportSink() {
  // Captures this, so the sink must not be called once the log is destroyed.
  return [this](int32_t kind, const std::string& text) { AddMessage(kind, text); };
}

RowColor SystemLog::RowBackground(int rowIndex) {
  if (rowIndex % 2 == 0) return kEvenRowColor;
  return std::nullopt;
}

void SystemLog::TrimTo50() {
  UpdateBatch<ListView> batch(listView_);
  while (listView_.RowCount() > kMaxRows) listView_.DeleteFirstRow();
  // Overwrites the oldest remaining row's text, so the count stays 50.
  listView_.SetFirstRowText(kNotice);
}

}  // namespace tarvex
