#pragma once
// The system log's rules on a list that shows it: one row per message (time stamp,
// icon by kind, text), at most 51 rows with the notice "<<Early records are deleted.>>"
// on top once older rows were dropped, even rows light green. The window owns one over
// its list; a program without a list keeps none.
//
// Threads: main thread only (construction, Add, the row-draw hook, destruction).

#include <cstdint>
#include <string>

#include "display/ListView.h"
#include "display/Report.h"

namespace tarvex {

class SystemLog {
 public:
  static constexpr int kMaxRows = 50;
  static constexpr uint32_t kEvenRowColor = 0xEEFFEE;  // $EEFFEE, lowest byte red
  static constexpr const char* kNotice = "<<Early records are deleted.>>";

  // Installs the row-draw hook on listView; the destructor removes it. The list view
  // is not owned and must outlive the system log.
  explicit SystemLog(ListView& listView);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Appends one row stamped with the event's time, first dropping the oldest rows
  // when the list is full.
  void Add(const LogEvent& event);
  // The background of the row at rowIndex.
  static RowColor RowBackground(int rowIndex);

 private:
  void TrimTo50();
  ListView& listView_;
};

}  // namespace tarvex
