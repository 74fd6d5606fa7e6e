// Where the settings, the password file, the lock and the catch-up cursors go: beside the
// settings file, except that a service's lock and cursors go to the state folder systemd
// names in $STATE_DIRECTORY, so the service never writes beside its settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "platform/Paths.h"

namespace tarvex {
namespace {

using test::ScopedEnv;

TEST(PathsTest, LockAndCursorsGoToTheStateFolderWhenSystemdNamesOne) {
  struct Case {
    const char* name;
    std::optional<std::string> stateDirectory;
    std::string stateFolder;
  };
  const Case cases[] = {
      {"no state folder: beside the settings", std::nullopt, "/etc/tarvex/"},
      {"empty: beside the settings", "", "/etc/tarvex/"},
      {"relative: ignored", "var/lib/tarvex", "/etc/tarvex/"},
      {"the unit's state folder", "/var/lib/tarvex/east", "/var/lib/tarvex/east/"},
      {"with a trailing slash", "/var/lib/tarvex/", "/var/lib/tarvex/"},
      {"several: the first", "/var/lib/tarvex/east:/var/lib/other", "/var/lib/tarvex/east/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv state("STATE_DIRECTORY", c.stateDirectory);
    const Paths paths("tarvex", "/etc/tarvex/east.cfg");
    EXPECT_EQ(paths.StateFolder(), c.stateFolder);
    EXPECT_EQ(paths.LockFile(), c.stateFolder + "east.cfg.lock");
    EXPECT_EQ(paths.CursorFile(), c.stateFolder + "east.cursors");
    // The settings and the password stay where the administrator put them.
    EXPECT_EQ(paths.SettingsFile(), "/etc/tarvex/east.cfg");
    EXPECT_EQ(paths.SecretFallbackFile(), "/etc/tarvex/east.secret");
  }
}

TEST(PathsTest, WithoutConfigOptionTheStateFolderIsTheSettingsFolder) {
  const ScopedEnv state("STATE_DIRECTORY", std::nullopt);
  const ScopedEnv config("XDG_CONFIG_HOME", "/home/ann/.config");
  const Paths paths("tarvex");
  EXPECT_EQ(paths.StateFolder(), "/home/ann/.config/tarvex/");
  EXPECT_EQ(paths.LockFile(), "/home/ann/.config/tarvex/tarvex.cfg.lock");
  EXPECT_EQ(paths.CursorFile(), "/home/ann/.config/tarvex/tarvex.cursors");
}

TEST(PathsTest, TheLockIsNamedAfterTheSettingsFilesRealName) {
  // Two names of one settings file must find one lock, or two copies would run on it.
  test::TempDir dir;
  const ScopedEnv state("STATE_DIRECTORY", (dir.path() / "state").string());
  test::WriteFile(dir.path() / "real.cfg", "");
  std::filesystem::create_symlink("real.cfg", dir.path() / "other.cfg");
  std::filesystem::create_directory(dir.path() / "linked");
  std::filesystem::create_symlink(dir.path(), dir.path() / "linked" / "up");
  const std::string expected = (dir.path() / "state" / "real.cfg.lock").string();
  for (const std::string name : {"real.cfg", "other.cfg", "linked/up/other.cfg", "linked/up/real.cfg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Paths("tarvex", (dir.path() / name).string()).LockFile(), expected);
  }
  // A settings file that does not exist yet keeps its own name.
  EXPECT_EQ(Paths("tarvex", (dir.path() / "new.cfg").string()).LockFile(),
            (dir.path() / "state" / "new.cfg.lock").string());
}

}  // namespace
}  // namespace tarvex
