// Local date-times as days since 1899-12-30.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/DateTime.h"

namespace tarvex {
namespace {

TEST(DateTimeTest, KnownDates) {
  struct Case {
    LocalDateTime t;
    double days;
  };
  // The whole part counts days and the fraction is the share of the day gone by: 6:00 is 0.25 and
  // noon 0.5. 1 January 1900 is two days after the zero date, hence 2.0.
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},     {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{2024, 3, 7, 0, 0, 0, 0}, 45358.0},   {{2024, 3, 7, 12, 0, 0, 0}, 45358.5},
      {{2000, 2, 29, 6, 0, 0, 0}, 36585.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatIsoDateTime(c.days));
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.t), c.days);
    const LocalDateTime back = DecodeDateTime(c.days);
    EXPECT_EQ(back.year, c.t.year);
    EXPECT_EQ(back.month, c.t.month);
    EXPECT_EQ(back.day, c.t.day);
    EXPECT_EQ(back.hour, c.t.hour);
  }
}

TEST(DateTimeTest, RoundTripKeepsEverySecondOfADay) {
  // 37 shares no factor with 60, so the samples reach each second of the minute. Most values of s
  // / 86400 have no exact binary form, so a decode that merely cut off the remainder could come
  // out one second early.
  for (int s = 0; s < 86400; s += 37) {
    const LocalDateTime t{2026, 12, 31, s / 3600, s / 60 % 60, s % 60, 0};
    const LocalDateTime back = DecodeDateTime(EncodeDateTime(t));
    ASSERT_EQ(back.day, 31);
    ASSERT_EQ(back.hour * 3600 + back.minute * 60 + back.second, s);
  }
}

TEST(DateTimeTest, JustBeforeMidnightStaysOnItsDay) {
  // Rounding to whole seconds would carry 23:59:59.700 into day 8. Adding 0.9 s really crosses
  // midnight, to 00:00:00.600.
  const LocalDateTime t{2024, 3, 7, 23, 59, 59, 700};
  const LocalDateTime back = DecodeDateTime(EncodeDateTime(t));
  EXPECT_EQ(back.day, 7);
  EXPECT_EQ(back.millisecond, 700);
  ManualClock clock(EncodeDateTime(t));
  clock.AdvanceSeconds(0.9);
  EXPECT_EQ(DecodeDateTime(clock.Now()).day, 8);
}

TEST(DateTimeTest, SystemClockIsNearNow) {
  SystemClock clock;
  const double now = clock.Now();
  // Somewhere between 2020 and 2200.
  EXPECT_GT(now, 43831.0);
  EXPECT_LT(now, 109574.0);
  EXPECT_EQ(FormatIsoDateTime(EncodeDateTime({2024, 3, 7, 14, 5, 9, 0})), "2024-03-07 14:05:09");
}

}  // namespace
}  // namespace tarvex
