// Local date-times: calendar fields, local days and the clocks.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/LocalTime.h"

namespace tarvex {
namespace {

using std::chrono::days;
using std::chrono::hours;

// Checks the conversion between calendar fields and LocalTime in both directions, first against
// fixed day counts, then by round trips through one day. The clock tests build on it: a manual
// clock starts at a converted time and is moved past midnight, and the system clock is held
// between two converted dates.
TEST(LocalTimeTest, KnownDates) {
  struct Case {
    CalendarTime t;
    LocalTime time;  // from 1970-01-01 00:00 local
  };
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, LocalTime(days(0))},
      {{1899, 12, 30, 0, 0, 0, 0}, LocalTime(days(-25569))},
      {{1900, 1, 1, 0, 0, 0, 0}, LocalTime(days(-25567))},
      {{2024, 3, 7, 0, 0, 0, 0}, LocalTime(days(19789))},
      {{2024, 3, 7, 12, 0, 0, 0}, LocalTime(days(19789) + hours(12))},
      {{2000, 2, 29, 6, 0, 0, 0}, LocalTime(days(11016) + hours(6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatIsoTime(c.time));
    EXPECT_EQ(ToLocalTime(c.t), c.time);
    const CalendarTime back = ToCalendar(c.time);
    EXPECT_EQ(back.year, c.t.year);
    EXPECT_EQ(back.month, c.t.month);
    EXPECT_EQ(back.day, c.t.day);
    EXPECT_EQ(back.hour, c.t.hour);
  }
}

TEST(LocalTimeTest, RoundTripKeepsEverySecondOfADay) {
  // 37 shares no factor with 60, so the samples reach each second and minute value without trying
  // all 86400; s = 3700 gives 01:01:40.
  for (int s = 0; s < 86400; s += 37) {
    const CalendarTime t{2026, 12, 31, s / 3600, s / 60 % 60, s % 60, 0};
    const CalendarTime back = ToCalendar(ToLocalTime(t));
    // On December 31 an hour carried too far would show as day 1 of the next year.
    ASSERT_EQ(back.day, 31);
    ASSERT_EQ(back.hour * 3600 + back.minute * 60 + back.second, s);
  }
}

TEST(LocalTimeTest, JustBeforeMidnightStaysOnItsDay) {
  const CalendarTime t{2024, 3, 7, 23, 59, 59, 700};
  const CalendarTime back = ToCalendar(ToLocalTime(t));
  EXPECT_EQ(back.day, 7);
  EXPECT_EQ(back.millisecond, 700);
  ManualClock clock(ToLocalTime(t));
  // 23:59:59.700 plus 0.9 s is 00:00:00.600 on the 8th.
  clock.AdvanceSeconds(0.9);
  EXPECT_EQ(ToCalendar(clock.Now()).day, 8);
  // The day files count days the same way: the next day is one more.
  EXPECT_EQ(LocalDayNumber(clock.Now()), LocalDayNumber(ToLocalTime(t)) + 1);
}

TEST(LocalTimeTest, SystemClockIsNearNow) {
  SystemClock clock;
  const LocalTime now = clock.Now();
  // Somewhere between 2020 and 2200.
  EXPECT_GT(now, ToLocalTime({2020, 1, 1, 0, 0, 0, 0}));
  EXPECT_LT(now, ToLocalTime({2200, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(FormatIsoTime(ToLocalTime({2024, 3, 7, 14, 5, 9, 0})), "2024-03-07 14:05:09");
}

}  // namespace
}  // namespace tarvex
