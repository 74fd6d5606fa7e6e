// The idle reconnect: when Tick closes and reopens the link, judged by an injected
// clock, with a real PBX peer so that reopening shows as a new connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LinkHarness.h"
#include "ScriptedPbx.h"

namespace tarvex::test {
namespace {

constexpr double kStart = 45000.25;

class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.clock.Set(kStart);
    h_.loop.SetNotificationHandler([this](int code) { handled_.push_back(code); });
  }
  void Configure(double idleMinutes, bool reconnect) {
    PbxLinkSettings p = LinkHarness::Params("127.0.0.1", pbx_.Port(), 100);
    p.idleMinutes = idleMinutes;
    p.reconnectWhenIdle = reconnect;
    h_.link.SetParams(p);
  }
  // Ticks at kStart + seconds; true when the tick cycled the link, which shows as the
  // event loop being run during its pause.
  bool TickAt(double seconds) {
    h_.clock.Set(kStart + seconds / 86400.0);
    handled_.clear();
    h_.loop.PostNotification(1326);
    h_.link.Tick();
    const bool cycled = !handled_.empty();
    h_.mainThread.RunQueuedCalls(0);  // the notification of a tick that did not cycle
    return cycled;
  }
  static double At(double seconds) { return kStart + seconds / 86400.0; }

  ScriptedPbx pbx_;
  LinkHarness h_;
  std::vector<int> handled_;
};

TEST_F(TickTest, FirstIdleFindingOnlyRecordsTheTime) {
  Configure(15, true);
  EXPECT_FALSE(TickAt(0));
  EXPECT_EQ(h_.link.LastIdleCheck(), At(0));
  EXPECT_FALSE(h_.link.IsOpen());
  EXPECT_FALSE(TickAt(60));
  EXPECT_EQ(h_.link.LastIdleCheck(), At(0));
}

TEST_F(TickTest, FirstCycleComesMoreThanIdleMinutesLaterAndOpensAClosedLink) {
  Configure(15, true);
  EXPECT_FALSE(TickAt(0));
  EXPECT_FALSE(TickAt(15 * 60 - 1));
  EXPECT_EQ(pbx_.Accepted(), 0);
  EXPECT_TRUE(TickAt(15 * 60 + 1));
  EXPECT_EQ(h_.link.LastIdleCheck(), At(15 * 60 + 1));
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return h_.link.IsConnected() && pbx_.Accepted() == 1; }));
  // Right after a cycle the next one waits another idleMinutes.
  EXPECT_FALSE(TickAt(15 * 60 + 2));
  EXPECT_FALSE(TickAt(30 * 60));
  // The open, silent link is closed and opened anew.
  EXPECT_TRUE(TickAt(30 * 60 + 2));
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return pbx_.Accepted() == 2 && h_.states.size() == 4; }));
  EXPECT_TRUE(h_.link.IsOpen());
  // The old connection was gone before the new one came.
  EXPECT_TRUE(pbx_.Ended(0));
  EXPECT_EQ(pbx_.MaxOpen(), 1);
  EXPECT_EQ(h_.states,
            (std::vector<int32_t>{kLinkConnecting, kLinkConnected, kLinkConnecting, kLinkConnected}));
}

TEST_F(TickTest, ReconnectOffNeverCycles) {
  Configure(15, false);
  EXPECT_FALSE(TickAt(0));
  EXPECT_EQ(h_.link.LastIdleCheck(), At(0));
  EXPECT_FALSE(TickAt(3600));
  EXPECT_FALSE(TickAt(86400 * 3));
  EXPECT_FALSE(h_.link.IsOpen());
  EXPECT_EQ(pbx_.Accepted(), 0);
}

TEST_F(TickTest, RecentDataPostponesTheIdleFinding) {
  Configure(15, true);
  EXPECT_EQ(h_.link.LastDataTime(), 0.0);
  h_.link.Open();
  ASSERT_TRUE(PumpUntil(h_.mainThread, [&] { return h_.link.IsConnected() && pbx_.Accepted() == 1; }));
  pbx_.SendNow("x");
  ASSERT_TRUE(WaitUntil([&] { return h_.link.LastDataTime() != 0.0; }));
  EXPECT_EQ(h_.link.LastDataTime(), At(0));
  EXPECT_FALSE(TickAt(10 * 60));
  EXPECT_EQ(h_.link.LastIdleCheck(), 0.0);
  EXPECT_FALSE(TickAt(15 * 60 + 1));
  EXPECT_EQ(h_.link.LastIdleCheck(), At(15 * 60 + 1));
  EXPECT_TRUE(TickAt(30 * 60 + 2));
}

TEST_F(TickTest, IdleMinutesBelowOneCountAsOne) {
  for (double minutes : {0.0, -5.0, 0.5}) {
    SCOPED_TRACE(minutes);
    ScriptedPbx pbx;
    LinkHarness h;
    PbxLinkSettings p = LinkHarness::Params("127.0.0.1", pbx.Port(), 50);
    p.idleMinutes = minutes;
    h.link.SetParams(p);
    int handled = 0;
    h.loop.SetNotificationHandler([&](int) { ++handled; });
    const auto tick = [&](double seconds) {
      h.clock.Set(At(seconds));
      handled = 0;
      h.loop.PostNotification(1);
      h.link.Tick();
      const bool cycled = handled > 0;
      h.mainThread.RunQueuedCalls(0);
      return cycled;
    };
    EXPECT_FALSE(tick(0));
    EXPECT_FALSE(tick(1));
    EXPECT_FALSE(tick(59));
    EXPECT_TRUE(tick(61));
    h.link.Close();
  }
}

}  // namespace
}  // namespace tarvex::test
