#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbx/RefusalLines.h"

namespace tarvex {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

TEST(RefusalLinesTest, EachAddressIsToldOnceAMinuteForAtMostTenAddressesAndTheRestIsCounted) {
  RefusalLines lines;
  const auto t0 = RefusalLines::Clock::time_point{} + seconds(1000);
  EXPECT_EQ(lines.Refused("10.0.0.1", t0), Lines{"Refused a PBX connection from 10.0.0.1"});
  EXPECT_EQ(lines.Refused("10.0.0.1", t0 + seconds(1)), Lines{});
  EXPECT_EQ(lines.FlushDue(), t0 + seconds(60));
  for (int i = 2; i <= 10; ++i) {
    const std::string address = "10.0.0." + std::to_string(i);
    EXPECT_EQ(lines.Refused(address, t0 + seconds(2)), Lines{"Refused a PBX connection from " + address});
  }
  // An eleventh address in the same minute is only counted.
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(lines.Refused("10.0.1." + std::to_string(i % 250), t0 + seconds(3)), Lines{});
  EXPECT_EQ(lines.Flush(t0 + seconds(59)), std::nullopt);
  EXPECT_EQ(lines.Flush(t0 + seconds(60)), "Refused 1001 more PBX connections in the last minute");
  EXPECT_EQ(lines.Flush(t0 + seconds(200)), std::nullopt);
  EXPECT_EQ(lines.FlushDue(), RefusalLines::Clock::time_point::max());
  // A new minute tells the first address again; one after a minute with untold ones
  // brings their summary first.
  const auto t1 = t0 + seconds(300);
  EXPECT_EQ(lines.Refused("10.0.0.1", t1), Lines{"Refused a PBX connection from 10.0.0.1"});
  EXPECT_EQ(lines.Refused("10.0.0.1", t1 + seconds(5)), Lines{});
  EXPECT_EQ(
      lines.Refused("10.0.0.1", t1 + seconds(61)),
      (Lines{"Refused 1 more PBX connection in the last minute", "Refused a PBX connection from 10.0.0.1"}));
}

}  // namespace
}  // namespace tarvex
