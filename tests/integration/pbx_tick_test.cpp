// The idle reconnect: when Tick closes and reopens the link, judged by an injected
// clock whose wall time can jump, with a real PBX peer so that reopening shows as a new
// connection.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "LinkHarness.h"
#include "ScriptedPbx.h"

namespace tarvex::test {
namespace {

// A day and an hour on the wall clock.
constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);
constexpr std::chrono::milliseconds kDay = std::chrono::hours(24);

class TickTest : public ::testing::Test {
 protected:
  void Configure(double idleMinutes, bool reconnect) {
    PbxLinkSettings p = LinkHarness::Params("127.0.0.1", pbx_.Port(), 100);
    p.idleMinutes = idleMinutes;
    p.reconnectWhenIdle = reconnect;
    h_.link.SetParams(p);
  }
  // Lets time pass until seconds after the test's start and ticks; true when the tick
  // cycled the link: it closed it and returned, and the loop reopens it after the pause.
  bool TickAt(double seconds) {
    h_.clock.AdvanceSeconds(seconds - elapsed_);
    elapsed_ = seconds;
    EXPECT_FALSE(h_.link.CyclePausing());
    h_.link.Tick();
    return h_.link.CyclePausing();
  }
  // Opens the link and has the PBX send a byte at the test's current time.
  void ConnectAndReceive() {
    h_.link.Open();
    ASSERT_TRUE(h_.RunLoopUntil([&] { return h_.link.IsConnected() && pbx_.Accepted() == 1; }));
    ASSERT_TRUE(pbx_.SendNow("x"));
    ASSERT_TRUE(WaitUntil([&] { return h_.link.LastDataAt().has_value(); }));
    EXPECT_EQ(*h_.link.LastDataAt(), h_.clock.Monotonic());
  }

  ScriptedPbx pbx_;
  LinkHarness h_;
  double elapsed_ = 0;
};

TEST_F(TickTest, WithoutDataTheFirstCycleComesOneDelayAfterTheFirstTickAndOpensAClosedLink) {
  Configure(15, true);
  EXPECT_FALSE(TickAt(0));
  EXPECT_FALSE(h_.link.IsOpen());
  EXPECT_FALSE(TickAt(15 * 60 - 1));
  EXPECT_EQ(pbx_.Accepted(), 0);
  EXPECT_TRUE(TickAt(15 * 60));
  ASSERT_TRUE(h_.RunLoopUntil([&] { return h_.link.IsConnected() && pbx_.Accepted() == 1; }));
  // Right after a cycle the next one waits another delay.
  EXPECT_FALSE(TickAt(15 * 60 + 1));
  EXPECT_FALSE(TickAt(30 * 60 - 1));
  // The open, silent link is closed and opened anew.
  EXPECT_TRUE(TickAt(30 * 60));
  ASSERT_TRUE(h_.RunLoopUntil([&] { return pbx_.Accepted() == 2 && h_.states.size() == 4; }));
  EXPECT_TRUE(h_.link.IsOpen());
  // The old connection was gone before the new one came.
  EXPECT_TRUE(pbx_.Ended(0));
  EXPECT_EQ(pbx_.MaxOpen(), 1);
  EXPECT_EQ(h_.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected,
                                               LinkState::kConnecting, LinkState::kConnected}));
}

TEST_F(TickTest, ADelayTooLongForTheClockNeverCyclesEarly) {
  // The largest delays the settings may hold, and more: none may overflow into a cycle
  // at once.
  for (const double minutes : {525600.0, 2147483647.0, 1e300}) {
    SCOPED_TRACE(minutes);
    Configure(minutes, true);
    EXPECT_FALSE(TickAt(elapsed_));
    EXPECT_FALSE(TickAt(elapsed_ + 1));
    EXPECT_FALSE(TickAt(elapsed_ + 24 * 3600));
    EXPECT_FALSE(TickAt(elapsed_ + 300 * 24 * 3600));
    EXPECT_FALSE(h_.link.IsOpen());
    EXPECT_EQ(pbx_.Accepted(), 0);
  }
}

TEST_F(TickTest, TheCycleReturnsAtOnceAndThePauseIsADelayOfTheLoop) {
  Configure(15, true);
  EXPECT_FALSE(TickAt(0));
  ASSERT_NO_FATAL_FAILURE(ConnectAndReceive());
  h_.clock.AdvanceSeconds(15 * 60);
  // The tick runs no loop of its own: a call queued before it is still waiting after it.
  bool ranInsideTheTick = false;
  h_.mainThread.Queue([&] { ranInsideTheTick = true; });
  h_.link.Tick();
  EXPECT_FALSE(ranInsideTheTick);
  EXPECT_TRUE(h_.link.CyclePausing());
  EXPECT_TRUE(h_.link.IsRunning());
  // The main thread serves calls during the pause, and an Open then waits for its end.
  bool served = false;
  h_.mainThread.Queue([&] {
    served = true;
    h_.link.Open();
  });
  ASSERT_TRUE(h_.RunLoopUntil([&] { return served && pbx_.Ended(0); }));
  EXPECT_EQ(pbx_.Accepted(), 1);
  ASSERT_TRUE(h_.RunLoopUntil([&] { return pbx_.Accepted() == 2 && h_.link.IsConnected(); }));
  EXPECT_FALSE(h_.link.CyclePausing());
  EXPECT_EQ(pbx_.MaxOpen(), 1);
}

TEST_F(TickTest, ACloseDuringThePauseKeepsTheLinkClosed) {
  Configure(15, true);
  EXPECT_FALSE(TickAt(0));
  ASSERT_NO_FATAL_FAILURE(ConnectAndReceive());
  h_.clock.AdvanceSeconds(15 * 60);
  h_.link.Tick();
  ASSERT_TRUE(h_.link.CyclePausing());
  h_.link.Close();
  EXPECT_FALSE(h_.link.CyclePausing());
  EXPECT_FALSE(h_.link.IsRunning());
  // Well past the pause: nothing reopened the link.
  h_.RunLoopUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE(h_.link.IsRunning());
  EXPECT_EQ(pbx_.Accepted(), 1);
}

TEST_F(TickTest, ReconnectOffNeverCycles) {
  Configure(15, false);
  EXPECT_FALSE(TickAt(0));
  EXPECT_FALSE(TickAt(3600));
  EXPECT_FALSE(TickAt(86400 * 3));
  EXPECT_FALSE(h_.link.IsOpen());
  EXPECT_EQ(pbx_.Accepted(), 0);
}

TEST_F(TickTest, TheCycleComesExactlyOneDelayAfterTheLastByte) {
  Configure(15, true);
  EXPECT_FALSE(h_.link.LastDataAt().has_value());
  EXPECT_FALSE(TickAt(0));
  EXPECT_FALSE(TickAt(5 * 60));
  ASSERT_NO_FATAL_FAILURE(ConnectAndReceive());
  EXPECT_FALSE(TickAt(5 * 60 + 1));
  EXPECT_FALSE(TickAt(20 * 60 - 1));
  EXPECT_TRUE(TickAt(20 * 60));
  ASSERT_TRUE(h_.RunLoopUntil([&] { return pbx_.Accepted() == 2 && h_.link.IsConnected(); }));
}

TEST_F(TickTest, AWallClockThatJumpsNeitherBringsNorDelaysTheCycle) {
  struct Case {
    const char* name;
    std::chrono::milliseconds jump;  // on the wall clock
  };
  const Case cases[] = {
      {"an hour forward (spring)", kHour},
      {"an hour back (autumn)", -kHour},
      {"a day forward", kDay},
      {"a day back", -kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPbx pbx;
    LinkHarness h;
    PbxLinkSettings p = LinkHarness::Params("127.0.0.1", pbx.Port(), 50);
    p.idleMinutes = 15;
    h.link.SetParams(p);
    double elapsed = 0;
    const auto tickAt = [&](double seconds) {
      h.clock.AdvanceSeconds(seconds - elapsed);
      elapsed = seconds;
      h.link.Tick();
      const bool cycled = h.link.CyclePausing();
      // The pause ends before the next tick, as it does in a running program.
      EXPECT_TRUE(h.RunLoopUntil([&] { return !h.link.CyclePausing(); }));
      return cycled;
    };
    EXPECT_FALSE(tickAt(0));
    h.link.Open();
    ASSERT_TRUE(h.RunLoopUntil([&] { return h.link.IsConnected() && pbx.Accepted() == 1; }));
    ASSERT_TRUE(pbx.SendNow("x"));
    ASSERT_TRUE(WaitUntil([&] { return h.link.LastDataAt().has_value(); }));
    EXPECT_FALSE(tickAt(60));
    h.clock.Set(h.clock.Now() + c.jump);
    EXPECT_FALSE(tickAt(61));
    EXPECT_FALSE(tickAt(15 * 60 - 1));
    EXPECT_EQ(pbx.Accepted(), 1);
    EXPECT_TRUE(tickAt(15 * 60));
    ASSERT_TRUE(h.RunLoopUntil([&] { return pbx.Accepted() == 2 && h.link.IsConnected(); }));
    // And back again, within the next silence: the next cycle one delay after this one.
    h.clock.Set(h.clock.Now() - c.jump);
    EXPECT_FALSE(tickAt(15 * 60 + 1));
    EXPECT_FALSE(tickAt(30 * 60 - 1));
    EXPECT_TRUE(tickAt(30 * 60));
    h.link.Close();
  }
}

TEST_F(TickTest, IdleMinutesBelowOneCountAsOne) {
  for (double minutes : {0.0, -5.0, 0.5}) {
    SCOPED_TRACE(minutes);
    ScriptedPbx pbx;
    LinkHarness h;
    PbxLinkSettings p = LinkHarness::Params("127.0.0.1", pbx.Port(), 50);
    p.idleMinutes = minutes;
    h.link.SetParams(p);
    double elapsed = 0;
    const auto tick = [&](double seconds) {
      h.clock.AdvanceSeconds(seconds - elapsed);
      elapsed = seconds;
      h.link.Tick();
      const bool cycled = h.link.CyclePausing();
      EXPECT_TRUE(h.RunLoopUntil([&] { return !h.link.CyclePausing(); }));
      return cycled;
    };
    EXPECT_FALSE(tick(0));
    EXPECT_FALSE(tick(1));
    EXPECT_FALSE(tick(59));
    EXPECT_TRUE(tick(60));
    h.link.Close();
  }
}

}  // namespace
}  // namespace tarvex::test
