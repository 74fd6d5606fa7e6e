#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbx/ReconnectLines.h"

namespace tarvex {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

TEST(ReconnectLinesTest, AFewReconnectsAMinuteAreToldAndTheRestCountedInOneLine) {
  ReconnectLines lines;
  const std::string told = "The PBX connected again from 10.0.0.9; its connection before is closed";
  const auto t0 = ReconnectLines::Clock::time_point{} + seconds(1000);
  for (int i = 0; i < ReconnectLines::kToldPerMinute; ++i)
    EXPECT_EQ(lines.Reconnected("10.0.0.9", t0), Lines{told});
  EXPECT_EQ(lines.FlushDue(), ReconnectLines::Clock::time_point::max());
  // Every half second for the rest of the minute: counted only.
  for (int i = 0; i < 110; ++i) EXPECT_EQ(lines.Reconnected("10.0.0.9", t0 + seconds(i / 2)), Lines{});
  EXPECT_EQ(lines.FlushDue(), t0 + seconds(60));
  EXPECT_EQ(lines.Flush(t0 + seconds(59)), std::nullopt);
  EXPECT_EQ(lines.Flush(t0 + seconds(60)), "The PBX connected again 110 more times in the last minute");
  EXPECT_EQ(lines.Flush(t0 + seconds(200)), std::nullopt);
  EXPECT_EQ(lines.FlushDue(), ReconnectLines::Clock::time_point::max());
  // A new minute tells again; one after a minute with untold ones brings their summary first.
  const auto t1 = t0 + seconds(300);
  for (int i = 0; i < ReconnectLines::kToldPerMinute; ++i)
    EXPECT_EQ(lines.Reconnected("10.0.0.9", t1), Lines{told});
  EXPECT_EQ(lines.Reconnected("10.0.0.9", t1 + seconds(1)), Lines{});
  EXPECT_EQ(lines.Reconnected("10.0.0.9", t1 + seconds(61)),
            (Lines{"The PBX connected again 1 more time in the last minute", told}));
}

}  // namespace
}  // namespace tarvex
