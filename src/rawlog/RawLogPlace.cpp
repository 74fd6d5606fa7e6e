/*
 * Turns a local time into its day file's name, zero-padded so names sort by date.
 */
#include "rawlog/RawLogPlace.h"

#include <cstdio>

#include "platform/LocalTime.h"

namespace tarvex {

std::string RawLogFileName(LocalTime now) {
  const CalendarTime t = ToCalendar(now);
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", t.year, t.month, t.day);
  return name;
}

}  // namespace tarvex
