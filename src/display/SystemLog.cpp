/*
 * Appends events as rows, trimming a full list first, and colours rows through a hook installed
 * for the log's lifetime.
 */
#include "display/SystemLog.h"

#include "display/UpdateBatch.h"
#include "platform/LocalTime.h"

namespace tarvex {

SystemLog::SystemLog(RowView& rowView) : rowView_(rowView) {
  rowView_.SetBeforeRowDraw([](int rowIndex) { return RowBackground(rowIndex); });
}

SystemLog::~SystemLog() {
  rowView_.SetBeforeRowDraw(nullptr);
}

void SystemLog::Add(const LogEvent& event) {
  if (rowView_.RowCount() >= kMaxRows) MakeRoomForOneRow();
  rowView_.AppendRow(FormatShownTime(event.time), event.text, event.kind);
}

RowColor SystemLog::RowBackground(int rowIndex) {
  if (rowIndex % 2 == 0) return kEvenRowColor;
  return std::nullopt;
}

void SystemLog::MakeRoomForOneRow() {
  UpdateBatch<RowView> batch(rowView_);
  while (rowView_.RowCount() >= kMaxRows) rowView_.DeleteFirstRow();
  // Overwrites the oldest surviving row: 51 rows become 50 with the notice on top, and Add's
  // append makes 51 again.
  rowView_.SetFirstRowText(kNotice);
}

}  // namespace tarvex
