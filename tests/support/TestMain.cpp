// The main of every GoogleTest program: GoogleTest's own, with the watchdog that ends a test
// running past the tests' time limit with its name and its threads' stacks.

#include <gtest/gtest.h>

#include <memory>

#include "TestWatchdog.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto watchdog =
      std::make_unique<tarvex::test::TestWatchdog>(tarvex::test::TestWatchdog::LimitFromEnvironment());
  listeners.Append(watchdog.get());
  const int result = RUN_ALL_TESTS();
  listeners.Release(watchdog.get());
  return result;
}
