#include "rawlog/RawLogRetention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/LocalTime.h"
#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

bool Digits(const std::string& text, std::size_t from, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

bool RawLogFileDate(const std::string& name, long& day) {
  // Tarvex-YYYY-MM-DD.log
  if (name.size() != 21 || name.compare(0, 7, "Tarvex-") != 0 || name[11] != '-' || name[14] != '-' ||
      name.compare(17, 4, ".log") != 0)
    return false;
  CalendarTime date;
  if (!Digits(name, 7, 4, date.year) || !Digits(name, 12, 2, date.month) || !Digits(name, 15, 2, date.day))
    return false;
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return false;
  const LocalTime time = ToLocalTime(date);
  // 2023-02-30 would come back as March the 2nd: not a date the writer names a file by.
  const CalendarTime back = ToCalendar(time);
  if (back.year != date.year || back.month != date.month || back.day != date.day) return false;
  day = LocalDayNumber(time);
  return true;
}

RetentionResult DeleteOldRawLogs(const std::string& folder, int keepDays, long today,
                                 std::optional<long> inUseFrom) {
  RetentionResult result;
  if (keepDays <= 0) return result;
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  // The folder is opened as the user named it (a link to it is followed); each entry is
  // then looked at and removed relative to it, without following.
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.IsOpen()) {
    result.failed.push_back(path + ": " + std::strerror(errno));
    return result;
  }
  const FolderListing dir(::fdopendir(opened.Get()));
  if (!dir) {
    result.failed.push_back(path + ": " + std::strerror(errno));
    return result;
  }
  const int dirFd = opened.Release();  // the listing's now: closedir closes it
  std::vector<std::string> old;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    long day = 0;
    if (!RawLogFileDate(name, day) || today - day <= keepDays) continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (inUseFrom && day >= *inUseFrom) {
      ++result.kept;
      continue;
    }
    old.push_back(name);
  }
  std::sort(old.begin(), old.end());
  for (const std::string& name : old) {
    // unlinkat without AT_REMOVEDIR removes no folder, and a link put there meanwhile
    // would be removed itself, never what it points to.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
      result.deleted.push_back(path + name);
    } else if (errno != ENOENT) {
      result.failed.push_back(path + name + ": " + std::strerror(errno));
    }
  }
  return result;
}

std::vector<RawLogDayFile> ListRawLogDayFiles(const std::string& folder, long fromDay, long toDay) {
  std::vector<RawLogDayFile> files;
  const FolderListing dir(::opendir(folder.c_str()));
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir.get())) {
    RawLogDayFile file;
    file.name = entry->d_name;
    struct stat st {};
    if (!RawLogFileDate(file.name, file.day) || file.day < fromDay || file.day > toDay) continue;
    if (::lstat((folder + file.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.device = static_cast<std::uint64_t>(st.st_dev);
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.day < b.day; });
  return files;
}

}  // namespace tarvex
