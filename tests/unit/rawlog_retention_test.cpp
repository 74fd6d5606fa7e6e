// Retention of raw log files in a real folder: only the writer's own day files older than
// the days kept go; other names, links and folders stay.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "TestSupport.h"
#include "platform/LocalTime.h"
#include "rawlog/RawLogRetention.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Builds folders of small files named by date and checks which of them DeleteOldRawLogs removes
// for a given number of days kept and a given today. Day turns a date into a day number and
// DayFile turns such a number back into a file name, so the tests can count back from today with
// plain subtraction. Today is passed in as a number, which keeps the results independent of the
// real clock. Names lists what is left in the folder, and the result's deleted and failed lists
// are compared with the paths expected.
long Day(int year, int month, int day) {
  return LocalDayNumber(ToLocalTime(CalendarTime{year, month, day}));
}

// The inverse of Day, with zero-padded fields as the name requires. Seven days before 2024-03-07
// crosses into a leap February and gives Tarvex-2024-02-29.log.
std::string DayFile(long day) {
  const CalendarTime t = ToCalendar(LocalTime(std::chrono::days(day)));
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", t.year, t.month, t.day);
  return name;
}

// Lists one level only and includes links and folders, so anything wrongly removed or left behind
// shows up when the sets are compared.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(RawLogRetentionTest, FileNamesAndTheirDates) {
  long day = 0;
  EXPECT_TRUE(RawLogFileDate("Tarvex-2024-03-07.log", day));
  EXPECT_EQ(day, Day(2024, 3, 7));
  EXPECT_TRUE(RawLogFileDate("Tarvex-2024-02-29.log", day));
  // Each name is off in one respect: a date that does not exist (2023 is no leap year), a wrong
  // case or ending, too few digits, or extra text. "+024" has the right length and many number
  // parsers would take it, so the fields must be checked to be digits.
  for (const char* name : {"Tarvex-2023-02-29.log", "Tarvex-2024-13-01.log", "Tarvex-2024-00-10.log",
                           "Tarvex-2024-01-32.log", "tarvex-2024-01-01.log", "Tarvex-2024-01-01.log.gz",
                           "Tarvex-2024-01-01.txt", "Tarvex-24-01-01.log", "Tarvex-2024-1-01.log",
                           "XTarvex-2024-01-01.log", "Tarvex-2024-01-0a.log", "Tarvex-+024-01-01.log", ""})
    EXPECT_FALSE(RawLogFileDate(name, day)) << name;
}

TEST(RawLogRetentionTest, DeletesOnlyOwnDayFilesOlderThanTheDaysKept) {
  TempDir dir;
  const long today = Day(2024, 3, 7);
  for (long back = 0; back <= 40; ++back) WriteFile(dir.path() / DayFile(today - back), "x");
  // Tomorrow's (a clock put back) stays, and so does every other name.
  WriteFile(dir.path() / DayFile(today + 1), "x");
  // The last name has the right form but an impossible date, so it is not a day file and stays
  // however old it looks.
  const std::set<std::string> others{"notes.txt", "Tarvex-2001-01-01.log.bak", "tarvex.cfg",
                                     "Tarvex-2001-02-30.log"};
  for (const auto& name : others) WriteFile(dir.path() / name, "keep");

  const RetentionResult result = DeleteOldRawLogs(dir.str(), 30, today);
  EXPECT_TRUE(result.failed.empty());
  // The file exactly 30 days old stays, so of the days 0 to 40 only 31 to 40 go, which is ten
  // files.
  ASSERT_EQ(result.deleted.size(), 10u);
  for (long back = 31; back <= 40; ++back)
    EXPECT_NE(
        std::find(result.deleted.begin(), result.deleted.end(), dir.str() + "/" + DayFile(today - back)),
        result.deleted.end());
  std::set<std::string> want = others;
  // Starts at -1 for tomorrow's file and ends at 30, giving 32 day files beside the four other
  // names.
  for (long back = -1; back <= 30; ++back) want.insert(DayFile(today - back));
  EXPECT_EQ(Names(dir.path()), want);
}

TEST(RawLogRetentionTest, KeepingZeroDaysDeletesNothing) {
  TempDir dir;
  WriteFile(dir.path() / "Tarvex-1999-01-01.log", "x");
  // Zero means no limit on age, not that everything before today goes.
  EXPECT_TRUE(DeleteOldRawLogs(dir.str(), 0, Day(2024, 3, 7)).deleted.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "Tarvex-1999-01-01.log"));
}

TEST(RawLogRetentionTest, NeverFollowsNorDeletesLinksOrFolders) {
  TempDir dir, elsewhere;
  const long today = Day(2024, 3, 7);
  const fs::path target = elsewhere.path() / "Tarvex-2000-01-01.log";
  WriteFile(target, "somebody else's");
  fs::create_symlink(target, dir.path() / "Tarvex-2000-01-02.log");
  fs::create_symlink(elsewhere.path(), dir.path() / "Tarvex-2000-01-03.log");
  fs::create_directory(dir.path() / "Tarvex-2000-01-04.log");
  // An old day file name inside a folder that is itself named like one: it would be lost if the
  // clean-up went down into folders.
  WriteFile(dir.path() / "Tarvex-2000-01-04.log" / "Tarvex-2000-01-05.log", "inside");
  WriteFile(dir.path() / "Tarvex-2000-01-06.log", "old");

  const RetentionResult result = DeleteOldRawLogs(dir.str(), 1, today);
  // The one plain file must go, which shows that the links and the folder were passed over and did
  // not stop the run.
  EXPECT_EQ(result.deleted, std::vector<std::string>{dir.str() + "/Tarvex-2000-01-06.log"});
  EXPECT_TRUE(fs::is_symlink(dir.path() / "Tarvex-2000-01-02.log"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "Tarvex-2000-01-03.log"));
  EXPECT_EQ(ReadFile(target), "somebody else's");
  EXPECT_EQ(ReadFile(dir.path() / "Tarvex-2000-01-04.log" / "Tarvex-2000-01-05.log"), "inside");
}

TEST(RawLogRetentionTest, FolderThatIsALinkIsFollowed) {
  TempDir dir, real;
  WriteFile(real.path() / "Tarvex-2000-01-01.log", "old");
  const fs::path link = dir.path() / "logs";
  fs::create_directory_symlink(real.path(), link);
  // The log folder itself may be a link, unlike the entries inside it. The path has its slash
  // already, and the reported name must neither double it nor replace the link by the real folder.
  const RetentionResult result = DeleteOldRawLogs(link.string() + "/", 5, Day(2024, 3, 7));
  EXPECT_EQ(result.deleted, std::vector<std::string>{link.string() + "/Tarvex-2000-01-01.log"});
  EXPECT_TRUE(fs::is_empty(real.path()));
}

TEST(RawLogRetentionTest, ThousandsOfFiles) {
  TempDir dir;
  const long today = Day(2024, 3, 7);
  for (long back = 0; back < 4000; ++back) WriteFile(dir.path() / DayFile(today - back), "");
  for (int i = 0; i < 1000; ++i) WriteFile(dir.path() / ("other-" + std::to_string(i)), "");
  const RetentionResult result = DeleteOldRawLogs(dir.str(), 365, today);
  // Days 0 to 365 are 366 files that stay, so 3634 of the 4000 go. With this many entries, a
  // listing upset by the deletions would show as a wrong count.
  EXPECT_EQ(result.deleted.size(), 4000u - 366u);
  EXPECT_EQ(Names(dir.path()).size(), 366u + 1000u);
}

TEST(RawLogRetentionTest, MissingFolderIsOneFailure) {
  TempDir dir;
  const RetentionResult result = DeleteOldRawLogs(dir.str() + "/missing", 5, Day(2024, 3, 7));
  ASSERT_EQ(result.failed.size(), 1u);
  // The failure names the folder with a slash added, although the argument had none, followed by
  // the system's error text.
  EXPECT_EQ(result.failed[0], dir.str() + "/missing/: No such file or directory");
}

}  // namespace
}  // namespace tarvex
