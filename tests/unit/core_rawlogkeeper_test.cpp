// The raw log folder's keeper on real folders: a lock another copy holds refuses the new
// folder and leaves what was kept of the old one as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "MemorySecretStore.h"
#include "TestSupport.h"
#include "core/RawLogKeeper.h"
#include "core/Texts.h"
#include "platform/InstanceLock.h"
#include "platform/LocalTime.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

namespace tarvex {
namespace {

using test::TempDir;

class RawLogKeeperTest : public ::testing::Test {
 protected:
  // Settings that log raw into folder.
  const Settings& LoggingTo(const std::filesystem::path& folder) {
    settings_.rawLogEnabled = true;
    settings_.rawLogFolder = folder.string();
    return settings_;
  }
  // Whether another copy could take the folder's lock now (it is free).
  static bool LockIsFree(const std::filesystem::path& folder) {
    InstanceLock other((folder / kRawLogLockName).string());
    return other.GetState() == InstanceLock::State::kHeld;
  }

  TempDir dir_;
  Paths paths_{"tarvex", (dir_.path() / "tarvex.cfg").string()};
  test::MemorySecretStore secrets_;
  Settings settings_{paths_, secrets_};
  ManualClock clock_{ToLocalTime({2023, 3, 15})};
  std::vector<std::pair<ReportKind, std::string>> lines_;
  RawLogKeeper keeper_{clock_, "this copy",
                       [this](ReportKind kind, const std::string& text) { lines_.emplace_back(kind, text); }};
};

TEST_F(RawLogKeeperTest, AFolderThatAppearsLaterIsLockedByTheRetry) {
  const std::filesystem::path later = dir_.path() / "later";
  keeper_.LockFolder(LoggingTo(later));
  std::filesystem::create_directory(later);
  EXPECT_TRUE(LockIsFree(later));
  keeper_.RetryLock(LoggingTo(later));
  EXPECT_FALSE(LockIsFree(later));
  EXPECT_TRUE(lines_.empty());
}

// A refused folder (another copy holds it) changes nothing: the folder that did not exist
// yet is still locked once it does, and a lock that could not be used is still told.
TEST_F(RawLogKeeperTest, AFolderHeldByAnotherCopyLeavesTheOldStateAsItWas) {
  const std::filesystem::path taken = dir_.path() / "taken";
  std::filesystem::create_directory(taken);
  InstanceLock otherCopy((taken / kRawLogLockName).string());
  ASSERT_EQ(otherCopy.GetState(), InstanceLock::State::kHeld);

  const std::filesystem::path later = dir_.path() / "later";
  keeper_.LockFolder(LoggingTo(later));
  EXPECT_THROW(keeper_.LockFolder(LoggingTo(taken)), std::runtime_error);
  std::filesystem::create_directory(later);
  keeper_.RetryLock(LoggingTo(later));
  EXPECT_FALSE(LockIsFree(later)) << "the old folder's lock was given up by a refused one";

  // A lock file that cannot be used (a folder stands where it would be).
  const std::filesystem::path unusable = dir_.path() / "unusable";
  std::filesystem::create_directories(unusable / kRawLogLockName);
  keeper_.LockFolder(LoggingTo(unusable));
  ASSERT_FALSE(keeper_.LockProblem().empty());
  ASSERT_TRUE(keeper_.LockFails());
  const std::string problem = keeper_.LockProblem();
  EXPECT_THROW(keeper_.LockFolder(LoggingTo(taken)), std::runtime_error);
  EXPECT_EQ(keeper_.LockProblem(), problem);
  EXPECT_TRUE(keeper_.LockFails());
}

}  // namespace
}  // namespace tarvex
