#pragma once
// The system log's rules: one row per message (time stamp, icon by kind, text), at
// most 51 rows with the notice "<<Early records are deleted.>>" on top once older
// rows were dropped, even rows light green.
//
// Threads: main thread only (construction, AddMessage, the row-draw hook, destruction).

#include <cstdint>
#include <string>

#include "logs/ListView.h"
#include "logs/Report.h"

namespace tarvex {

class Clock;

class SystemLog {
 public:
  static constexpr int kMaxRows = 50;
  static constexpr uint32_t kEvenRowColor = 0xEEFFEE;  // $EEFFEE, lowest byte red
  static constexpr const char* kNotice = "<<Early records are deleted.>>";

  // Installs the row-draw hook on listView; the destructor removes it. Neither the
  // list view nor the clock is owned; both must outlive the system log.
  SystemLog(ListView& listView, const Clock& clock);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Appends one row, then lets the list view paint; may be entered again from
  // that paint step, after this call's own changes are complete.
  void AddMessage(int32_t kind, const std::string& text);
  // AddMessage as a ReportSink, to install in a reporter's onReport.
  ReportSink AsReportSink();
  // The background of the row at rowIndex.
  static RowColor RowBackground(int rowIndex);

 private:
  void TrimTo50();
  ListView& listView_;
  const Clock& clock_;
};

}  // namespace tarvex
