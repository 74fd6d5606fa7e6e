// The lock that keeps one copy per settings file, on real files in a temporary folder.
// flock locks belong to an open file, so a second lock in this process stands for
// another copy.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "FileMode.h"
#include "ScopedUmask.h"
#include "TestSupport.h"
#include "platform/InstanceLock.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using State = InstanceLock::State;
using Change = InstanceLock::Change;
using test::TempDir;

TEST(InstanceLockTest, FirstHoldsSecondIsToldAndTheLockGoesWithItsHolder) {
  TempDir dir;
  const std::string path = (dir.path() / "new folder" / "tarvex.cfg.lock").string();
  auto first = std::make_unique<InstanceLock>(path);
  ASSERT_EQ(first->GetState(), State::kHeld) << first->Problem();
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(first->Identity().empty());
  {
    InstanceLock second(path);
    EXPECT_EQ(second.GetState(), State::kHeldByAnother);
    // Both name the same file, so the second can find the first.
    EXPECT_EQ(second.Identity(), first->Identity());
    EXPECT_TRUE(second.Problem().empty());
  }
  first.reset();
  InstanceLock third(path);
  EXPECT_EQ(third.GetState(), State::kHeld);
}

// The lock is taken before the settings are read, so on a first start it makes the
// settings folder: owner-only, every missing parent too, whatever the umask; folders that
// were there keep their mode.
TEST(InstanceLockTest, MissingFoldersAreMadeOwnerOnlyUnderAnyUmask) {
  TempDir dir;
  const fs::path existing = dir.path() / "existing";
  fs::create_directory(existing);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  const fs::path path = existing / "config" / "tarvex" / "tarvex.cfg.lock";
  {
    const test::ScopedUmask anyoneMayWrite(0);
    InstanceLock lock(path.string());
    ASSERT_EQ(lock.GetState(), State::kHeld) << lock.Problem();
  }
  EXPECT_EQ(test::ModeOf(existing), 0755u);
  EXPECT_EQ(test::ModeOf(existing / "config"), 0700u);
  EXPECT_EQ(test::ModeOf(existing / "config" / "tarvex"), 0700u);
  EXPECT_EQ(test::ModeOf(path), 0600u);
}

TEST(InstanceLockTest, ReadOnlyFileLocks) {
  TempDir dir;
  const std::string path = (dir.path() / "lock").string();
  test::WriteFile(path, "left by someone");
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  InstanceLock first(path);
  EXPECT_EQ(first.GetState(), State::kHeld) << first.Problem();
  EXPECT_EQ(InstanceLock(path).GetState(), State::kHeldByAnother);
}

TEST(InstanceLockTest, TheHolderSaysWhoItIsToALaterCopy) {
  TempDir dir;
  const std::string path = (dir.path() / "lock").string();
  test::WriteFile(path, "a much longer line left by an earlier holder\nand more\n");
  InstanceLock first(path);
  ASSERT_EQ(first.GetState(), State::kHeld);
  EXPECT_EQ(InstanceLock(path).Holder(), "a much longer line left by an earlier holder");
  ASSERT_TRUE(first.WriteHolder("/etc/tarvex/east.cfg (process 42)\x1b[2J"));
  EXPECT_EQ(test::ReadFile(path), "/etc/tarvex/east.cfg (process 42)\x1b[2J\n");
  InstanceLock second(path);
  EXPECT_EQ(second.GetState(), State::kHeldByAnother);
  // Shown in a log line: control bytes are not passed on.
  EXPECT_EQ(second.Holder(), "/etc/tarvex/east.cfg (process 42)?[2J");
  EXPECT_FALSE(second.WriteHolder("not mine"));
  // A read-only lock file still locks; it cannot name its holder (root writes anyway).
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(first.WriteHolder("again"));
  }
}

TEST(InstanceLockTest, PathsThatAreNoPlainFileAreUnusableWithTheReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string problem;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"a link to a file",
       [](const fs::path& p) {
         test::WriteFile(p.string() + ".target", "");
         fs::create_symlink(p.string() + ".target", p);
       },
       "a link, not a file"},
      // Opening a pipe for reading would wait for a writer: it must not.
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a plain file"},
      {"below a file", [](const fs::path& p) { test::WriteFile(p.parent_path(), ""); }, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path =
        c.what == std::string("below a file") ? dir.path() / "file" / "lock" : dir.path() / "lock";
    c.make(path);
    const auto start = std::chrono::steady_clock::now();
    InstanceLock lock(path.string());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(lock.GetState(), State::kUnusable);
    EXPECT_EQ(lock.Problem(), c.problem);
    EXPECT_EQ(lock.Recheck(), Change::kNone);
  }
}

TEST(InstanceLockTest, RecheckTellsWhatBecameOfTheFile) {
  TempDir dir;
  const std::string path = (dir.path() / "lock").string();
  InstanceLock lock(path);
  ASSERT_EQ(lock.GetState(), State::kHeld);
  EXPECT_EQ(lock.Recheck(), Change::kNone);

  // Removed: made again and held, so a later copy is still kept out.
  fs::remove(path);
  EXPECT_EQ(lock.Recheck(), Change::kRemade);
  EXPECT_EQ(lock.GetState(), State::kHeld);
  EXPECT_EQ(InstanceLock(path).GetState(), State::kHeldByAnother);
  EXPECT_EQ(lock.Recheck(), Change::kNone);

  // Removed, and another copy took the new file first.
  fs::remove(path);
  {
    InstanceLock other(path);
    ASSERT_EQ(other.GetState(), State::kHeld);
    EXPECT_EQ(lock.Recheck(), Change::kTakenByAnother);
    EXPECT_EQ(lock.GetState(), State::kHeldByAnother);
    EXPECT_EQ(lock.Recheck(), Change::kNone);
  }

  // Replaced by a folder: unusable, told once.
  InstanceLock again((dir.path() / "lock2").string());
  ASSERT_EQ(again.GetState(), State::kHeld);
  fs::remove(dir.path() / "lock2");
  fs::create_directory(dir.path() / "lock2");
  EXPECT_EQ(again.Recheck(), Change::kUnusable);
  EXPECT_EQ(again.Problem(), "Is a directory");
  EXPECT_EQ(again.Recheck(), Change::kNone);
}

}  // namespace
}  // namespace tarvex
