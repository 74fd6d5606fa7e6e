#pragma once
// The types through which every part reports to the system log.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/LocalTime.h"

namespace tarvex {

// What a report tells; where it is shown, the kind chooses the row's icon.
enum class ReportKind : std::uint8_t {
  kMessage,    // routine events
  kState,      // states of the PBX link, the negative ones included
  kStateDown,  // the PBX link closed on purpose: a state, not a failure
  kError,      // failures
};
// Every kind, in declaration order.
inline constexpr ReportKind kReportKinds[] = {ReportKind::kMessage, ReportKind::kState,
                                              ReportKind::kStateDown, ReportKind::kError};

// One system-log line as it happened: when (local time), its kind and its text.
struct LogEvent {
  LocalTime time{};
  ReportKind kind = ReportKind::kMessage;
  std::string text;
};

// (kind, text): the receiver gets its own copy of the text. Always delivered on the main thread.
using ReportSink = std::function<void(ReportKind kind, const std::string& text)>;

}  // namespace tarvex
