/*
 * Converts between calendar fields and a count of local milliseconds, and builds the clock reading
 * and the log texts on that. Both directions go through a day number, using years that start in
 * March and eras of 400 years (146097 days). The system clock splits the time with localtime_r and
 * joins the fields again without a zone, so the result is what the wall clock shows.
 */
#include "platform/LocalTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarvex {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // January and February belong to the year before, which puts the leap day last.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1,
  // not 0.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 April gives (153 * 1 + 2) / 5 + 1 - 1 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days: day 1460, the 29 February ending the fourth year, gives
  // 1459 / 365 = 3 rather than 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long yy = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

std::tm ToTm(LocalTime when) {
  const CalendarTime t = ToCalendar(when);
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  // Fills the weekday and year-day that some formats print.
  std::tm copy = tm;
  // mktime works on a copy because it may shift an hour that daylight saving skips; only the
  // weekday and year-day are taken over. If it returns -1, both stay 0.
  if (std::mktime(&copy) != -1) {
    tm.tm_wday = copy.tm_wday;
    tm.tm_yday = copy.tm_yday;
  }
  return tm;
}

}  // namespace

LocalTime ToLocalTime(const CalendarTime& t) {
  using namespace std::chrono;
  const long day = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  return LocalTime(days(day)) + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
         milliseconds(t.millisecond);
}

long LocalDayNumber(LocalTime t) {
  return static_cast<long>(std::chrono::floor<std::chrono::days>(t).time_since_epoch().count());
}

CalendarTime ToCalendar(LocalTime when) {
  using namespace std::chrono;
  CalendarTime t;
  // Rounding down keeps the time of day from going negative: 1 ms before 1970 is day -1 at
  // 23:59:59.999.
  const auto day = floor<days>(when);
  CivilFromDays(static_cast<long>(day.time_since_epoch().count()), t.year, t.month, t.day);
  const hh_mm_ss<milliseconds> time(when - day);
  t.hour = static_cast<int>(time.hours().count());
  t.minute = static_cast<int>(time.minutes().count());
  t.second = static_cast<int>(time.seconds().count());
  t.millisecond = static_cast<int>(time.subseconds().count());
  return t;
}

LocalTime SystemClock::Now() const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  CalendarTime t{tm.tm_year + 1900,
                 tm.tm_mon + 1,
                 tm.tm_mday,
                 tm.tm_hour,
                 tm.tm_min,
                 tm.tm_sec,
                 static_cast<int>(ms < 0 ? ms + 1000 : ms)};
  return ToLocalTime(t);
}

std::string FormatShownTime(LocalTime when) {
  const std::tm tm = ToTm(when);
  char buf[128];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
  return std::string(buf, n);
}

std::string FormatIsoTime(LocalTime when) {
  const CalendarTime t = ToCalendar(when);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

}  // namespace tarvex
