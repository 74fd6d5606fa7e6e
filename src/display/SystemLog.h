#pragma once
// The system log's rules on a list that shows it: one row per message (time stamp,
// icon by kind, text), at most 51 rows with the notice "<<Early records are deleted.>>"
// on top once older rows were dropped, even rows light green. The window owns one over
// its list; a program without a list keeps none.
//
// Threads: main thread only (construction, Add, the row-draw hook, destruction).

#include <cstdint>
#include <string>

#include "display/Report.h"
#include "display/RowView.h"

namespace tarvex {

class SystemLog {
 public:
  // The most rows the list shows, the notice row among them once rows were dropped.
  static constexpr int kMaxRows = 51;
  static constexpr uint32_t kEvenRowColor = 0xEEFFEE;  // light green, as 0xRRGGBB
  static constexpr const char* kNotice = "<<Early records are deleted.>>";

  // Installs the row-draw hook on rowView; the destructor removes it. The row view
  // is not owned and must outlive the system log.
  explicit SystemLog(RowView& rowView);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Appends one row stamped with the event's time, first dropping the oldest rows
  // when the list is full.
  void Add(const LogEvent& event);
  // The background of the row at rowIndex.
  static RowColor RowBackground(int rowIndex);

 private:
  // Drops the oldest rows of a full list, leaving room for one more, and puts the notice
  // into the row that is now the first.
  void MakeRoomForOneRow();
  RowView& rowView_;
};

}  // namespace tarvex
