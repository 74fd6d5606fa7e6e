#include "display/SystemLog.h"

#include "display/UpdateBatch.h"
#include "platform/DateTime.h"

namespace tarvex {

SystemLog::SystemLog(ListView& listView) : listView_(listView) {
  listView_.SetBeforeRowDraw([](int rowIndex) { return RowBackground(rowIndex); });
}

SystemLog::~SystemLog() {
  listView_.SetBeforeRowDraw(nullptr);
}

void SystemLog::Add(const LogEvent& event) {
  if (listView_.RowCount() > kMaxRows) TrimTo50();
  listView_.AppendRow(FormatDateTime(event.time), event.text, event.kind);
}

RowColor SystemLog::RowBackground(int rowIndex) {
  if (rowIndex % 2 == 0) return kEvenRowColor;
  return std::nullopt;
}

void SystemLog::TrimTo50() {
  UpdateBatch<ListView> batch(listView_);
  while (listView_.RowCount() > kMaxRows) listView_.DeleteFirstRow();
  listView_.SetFirstRowText(kNotice);
}

}  // namespace tarvex
