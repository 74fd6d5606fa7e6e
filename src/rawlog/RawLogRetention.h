#pragma once
// Keeps the raw log folder from filling a disk over the years: deletes the day files
// ("Tarvex-YYYY-MM-DD.log", the writer's own names, nothing else) whose date is more
// than a number of days back. Never follows a symbolic link and never deletes a link or
// a folder; the folder itself may be a link the user chose, and is followed.
//
// Threads: any (the core calls it on the main thread at start-up and after each local
// midnight); it touches nothing but the folder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

struct RetentionResult {
  std::vector<std::string> deleted;  // full paths, in name order
  std::vector<std::string> failed;   // "<full path>: <reason>"
  std::size_t kept = 0;              // old files left for a catch-up that reads them
};

// Deletes the day files in folder dated more than keepDays before today (local day
// numbers, as LocalDayNumber counts them), but none dated inUseFrom or later (the files a
// catch-up still reads; they are counted in kept). keepDays 0 or less deletes nothing.
// A folder that cannot be read gives one failure naming it.
RetentionResult DeleteOldRawLogs(const std::string& folder, int keepDays, long today,
                                 std::optional<long> inUseFrom = std::nullopt);

// The local day number a raw log file name stands for, or false when the name
// is not exactly "Tarvex-YYYY-MM-DD.log" with a real calendar date.
bool RawLogFileDate(const std::string& name, long& day);

// A plain day file of a raw log folder (never a link): its date, name and size.
struct RawLogDayFile {
  long day = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// The day files in folder dated from fromDay to toDay, oldest first; none when the folder
// cannot be read.
std::vector<RawLogDayFile> ListRawLogDayFiles(const std::string& folder, long fromDay, long toDay);

}  // namespace tarvex
