#pragma once
// The types through which every part reports to the system log.

#include <cstdint>
#include <functional>
#include <string>

namespace tarvex {

// Message kinds; each is also the index of the row's icon in the system log.
enum : int32_t {
  kReportMessage = 0,    // routine events
  kReportState = 2,      // states of the PBX link, the negative ones included
  kReportStateDown = 3,  // the PBX link closed on purpose: a state, not a failure
  kReportError = 5,      // failures
};

// One system-log line as it happened: when (local days, as platform/DateTime counts
// them), its kind and its text.
struct LogEvent {
  double time = 0;
  int32_t kind = kReportMessage;
  std::string text;
};

// (kind, text): the receiver gets its own copy of the text. Always delivered on the main thread.
using ReportSink = std::function<void(int32_t kind, const std::string& text)>;

}  // namespace tarvex
