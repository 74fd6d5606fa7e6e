// The flow gate that the stream's consumers hold the PBX reader with: each holder holds
// and lets go on its own, a hold that may lapse lapses by itself, and a release wakes a
// reader that waits on it.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "stream/FlowGate.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Holder = FlowGate::Holder;

bool Readable(const FlowGate& gate) {
  pollfd p{gate.Handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(FlowGateTest, TheGateIsOpenOnlyWhenNoHolderHoldsIt) {
  FlowGate gate;
  EXPECT_FALSE(gate.IsHeld());
  EXPECT_EQ(gate.WaitMs(), 0);
  gate.Hold(Holder::kClients);
  gate.HoldUntil(Holder::kRawLog, FlowGate::SteadyClock::now() + 60s);
  EXPECT_EQ(gate.WaitMs(), -1) << "the clients' hold ends only with their release";
  gate.Release(Holder::kClients);
  EXPECT_TRUE(Readable(gate)) << "a release wakes the reader";
  gate.Drain();
  EXPECT_TRUE(gate.IsHeld()) << "the raw log still holds it";
  EXPECT_TRUE(gate.IsHeldBy(Holder::kRawLog));
  EXPECT_FALSE(gate.IsHeldBy(Holder::kClients));
  EXPECT_GT(gate.WaitMs(), 59'000);
  gate.Release(Holder::kRawLog);
  EXPECT_FALSE(gate.IsHeld());
  EXPECT_TRUE(Readable(gate));
  gate.Drain();
  // Letting go of a gate not held wakes nobody.
  gate.Release(Holder::kRawLog);
  EXPECT_FALSE(Readable(gate));
}

TEST(FlowGateTest, AHoldThatIsNotRenewedLapsesByItself) {
  FlowGate gate;
  gate.HoldUntil(Holder::kRawLog, FlowGate::SteadyClock::now() + 100ms);
  EXPECT_TRUE(gate.IsHeld());
  const int wait = gate.WaitMs();
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 100);
  // The reader waits on the descriptor no longer than the hold lasts: nothing wakes it.
  pollfd p{gate.Handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, wait), 0);
  EXPECT_FALSE(gate.IsHeld());
  EXPECT_FALSE(gate.IsHeldBy(Holder::kRawLog));
  EXPECT_EQ(gate.WaitMs(), 0);
  // A lapse in the past holds nothing; a renewal holds again.
  gate.HoldUntil(Holder::kRawLog, FlowGate::SteadyClock::now() - 1s);
  EXPECT_FALSE(gate.IsHeld());
  gate.HoldUntil(Holder::kRawLog, FlowGate::SteadyClock::now() + 60s);
  EXPECT_TRUE(gate.IsHeld());
}

}  // namespace
}  // namespace tarvex
