#include "rawlog/RawLogPlace.h"

#include <cstdio>

#include "platform/DateTime.h"

namespace tarvex {

std::string RawLogFileName(double now) {
  const LocalDateTime t = DecodeDateTime(now);
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", t.year, t.month, t.day);
  return name;
}

}  // namespace tarvex
