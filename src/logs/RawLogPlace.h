#pragma once
// A place in the raw log: a byte of one day file in one folder. The catch-up of listed
// clients counts in places, so it holds across days and across restarts of the program.
//
// Threads: a value.

#include <cstdint>
#include <string>

namespace tarvex {

struct RawLogPlace {
  std::string folder;  // as the writer uses it: ends in '/' (or '\')
  std::string file;    // a day file's name, "Tarvex-YYYY-MM-DD.log"
  std::uint64_t offset = 0;

  std::string Path() const { return folder + file; }
  friend bool operator==(const RawLogPlace&, const RawLogPlace&) = default;
};

// The name of the day file for a local time (days since 1899-12-30, as DateTime counts).
std::string RawLogFileName(double now);

}  // namespace tarvex
