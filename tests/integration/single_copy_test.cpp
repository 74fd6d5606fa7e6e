// One copy per settings file, with real processes: a second copy (and a third and a
// fourth while the first is stopped) ends with "Tarvex is already running with <file>"
// and exit status 1; a first copy killed with SIGKILL leaves the lock free; the lock
// file deleted, read-only, or a folder is told clearly and ends nothing; a first start
// makes its settings folders owner-only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FileMode.h"
#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "ScopedUmask.h"
#include "TestClient.h"
#include "TestSupport.h"

namespace tarvex::test {
namespace {

class SingleCopyTest : public ::testing::TestWithParam<RelayMode> {
 protected:
  SingleCopyTest() : first_(home_.path() / "settings", GetParam()) {}

  std::string SettingsFile() const { return first_.SettingsFile().string(); }
  std::string LockFile() const { return SettingsFile() + ".lock"; }
  std::string AlreadyRunning() const { return "Tarvex is already running with " + SettingsFile(); }

  // Starts the first copy; its client port, or -1.
  int StartFirst() {
    RelaySettings s;
    s.pbxPort = pbx_.port();
    return first_.Start(s);
  }

  // Starts another copy on the same settings file, in the given mode.
  std::unique_ptr<HeadlessRelay> Launch(RelayMode mode) {
    auto copy = std::make_unique<HeadlessRelay>(first_.Folder(), mode);
    copy->Launch();
    return copy;
  }

  // Waits for a later copy to say that another runs and to end with status 1; the
  // windowed one shows its box until a stop signal closes it. The time until it spoke.
  std::optional<SteadyClock::duration> ExpectRefused(HeadlessRelay& copy, RelayMode mode) {
    const auto start = SteadyClock::now();
    ChildProcess& process = copy.process();
    if (!process.WaitErr(
            [&](const std::string& err) { return err.find(AlreadyRunning()) != std::string::npos; },
            Ms(15000))) {
      ADD_FAILURE() << "no message; standard error: " << process.Err();
      return std::nullopt;
    }
    const auto spoke = SteadyClock::now() - start;
    if (mode == RelayMode::kWindowed) process.Signal(SIGTERM);
    const auto status = process.WaitExit(Ms(10000));
    EXPECT_EQ(status, std::optional<int>(1)) << WithoutPlatformNotes(process.Err());
    // It never got as far as the client port or the PBX.
    EXPECT_EQ(process.Out().find("Accepts request"), std::string::npos) << process.Out();
    EXPECT_EQ(CountEvent(process.Out(), "message Trying to connect to the PBX"), 0);
    return spoke;
  }

  TempDir home_;
  HeldPort pbx_;  // a PBX that never answers; the link is not opened in these tests anyway
  HeadlessRelay first_;
};

TEST_P(SingleCopyTest, SecondCopyEndsWithTheMessageAndTheFirstGoesOn) {
  const int port = StartFirst();
  ASSERT_GT(port, 0) << first_.process().Out() << first_.process().Err();
  for (RelayMode mode : {RelayMode::kHeadless, GetParam()}) {
    auto second = Launch(mode);
    ExpectRefused(*second, mode);
  }
  // The first copy still serves.
  TestClient client = TestClient::ConnectRetrying(port);
  EXPECT_TRUE(first_.WaitEvent("status PBX not connected; Total clients: 1"));
  EXPECT_EQ(first_.Stop(), std::optional<int>(0));
}

TEST_P(SingleCopyTest, ThirdAndFourthCopiesEndPromptlyWhileTheFirstIsStopped) {
  const int port = StartFirst();
  ASSERT_GT(port, 0);
  // Stopped, the first copy answers nothing: the lock must not depend on it.
  first_.process().Signal(SIGSTOP);
  auto third = Launch(GetParam());
  auto fourth = Launch(RelayMode::kHeadless);
  for (auto& [copy, mode] :
       {std::pair{third.get(), GetParam()}, std::pair{fourth.get(), RelayMode::kHeadless}}) {
    const auto spoke = ExpectRefused(*copy, mode);
    ASSERT_TRUE(spoke.has_value());
    EXPECT_LT(*spoke, Ms(8000));
  }
  first_.process().Signal(SIGCONT);
  TestClient client = TestClient::ConnectRetrying(port);
  EXPECT_TRUE(first_.WaitEvent("status PBX not connected; Total clients: 1"));
}

// A service's copies keep their lock in the state folder systemd names, not beside the
// settings, and it holds off a second copy all the same.
TEST_P(SingleCopyTest, WithAStateFolderTheLockIsKeptThereAndHoldsOffASecondCopy) {
  const auto state = home_.path() / "state";
  std::filesystem::create_directory(state);
  const ScopedEnv stateDirectory("STATE_DIRECTORY", state.string());
  ASSERT_GT(StartFirst(), 0) << first_.process().Err();
  EXPECT_TRUE(std::filesystem::is_regular_file(state / "tarvex.cfg.lock"));
  EXPECT_FALSE(std::filesystem::exists(LockFile()));
  auto second = Launch(GetParam());
  ExpectRefused(*second, GetParam());
  EXPECT_EQ(first_.Stop(), std::optional<int>(0));
}

TEST_P(SingleCopyTest, FirstCopyKilledWithSigkillLeavesTheLockFree) {
  ASSERT_GT(StartFirst(), 0);
  first_.process().Signal(SIGKILL);
  ASSERT_EQ(first_.process().WaitExit(Ms(10000)), std::optional<int>(128 + SIGKILL));
  // The lock file stays behind; its lock went with the process.
  EXPECT_TRUE(std::filesystem::is_regular_file(LockFile()));
  auto next = Launch(GetParam());
  EXPECT_GT(next->WaitListening(), 0) << WithoutPlatformNotes(next->process().Err());
  EXPECT_EQ(next->Count("error Cannot lock " + LockFile()), 0);
  // And the new one holds it in turn.
  auto another = Launch(RelayMode::kHeadless);
  ExpectRefused(*another, RelayMode::kHeadless);
  EXPECT_EQ(next->Stop(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Modes, SingleCopyTest, RelayModes(), RelayModeName);

// A first start, without and with the window, in a home of its own under umask 000: every
// folder the program makes for its settings and lock is its owner's only (0700), the
// missing parents too, as the settings file's own folder given with --config.
class FirstStartTest : public ::testing::TestWithParam<RelayMode> {
 protected:
  // Starts the program (with --config when configFile is not empty) under umask 000,
  // waits until it has taken its lock at lockFile and stops it.
  void StartAndStop(std::map<std::string, std::optional<std::string>> env, const std::string& configFile,
                    const std::filesystem::path& lockFile) {
    std::vector<std::string> command{TARVEX_EXE,
                                     GetParam() == RelayMode::kWindowed ? "--print-log" : "--headless"};
    if (!configFile.empty()) command.insert(command.end(), {"--config", configFile});
    std::unique_ptr<ChildProcess> process;
    {
      const ScopedUmask anyoneMayWrite(0);
      process = std::make_unique<ChildProcess>(command, std::move(env));
    }
    // The settings are read after the lock is taken: their first line says both are done.
    EXPECT_TRUE(
        process->WaitOut([](const std::string& out) { return !OutputEvents(out).empty(); }, Ms(15000)))
        << process->Err();
    EXPECT_TRUE(std::filesystem::is_regular_file(lockFile)) << lockFile;
    process->Signal(SIGTERM);
    EXPECT_TRUE(process->WaitExit(Ms(15000)).has_value());
  }

  std::map<std::string, std::optional<std::string>> Environment() const {
    auto env = RelayEnvironment(GetParam(), home_.path());
    env["XDG_CONFIG_HOME"] = std::nullopt;
    return env;
  }

  TempDir home_;
};

TEST_P(FirstStartTest, TheDefaultSettingsFolderAndItsParentAreOwnerOnly) {
  const auto folder = home_.path() / ".config" / "tarvex";
  StartAndStop(Environment(), "", folder / "tarvex.cfg.lock");
  EXPECT_EQ(ModeOf(home_.path() / ".config"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST_P(FirstStartTest, AFolderUnderXdgConfigHomeAndItsMissingParentsAreOwnerOnly) {
  auto env = Environment();
  const auto base = home_.path() / "xdg" / "config";
  env["XDG_CONFIG_HOME"] = base.string();
  StartAndStop(env, "", base / "tarvex" / "tarvex.cfg.lock");
  for (const auto& folder : {home_.path() / "xdg", base, base / "tarvex"})
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
}

TEST_P(FirstStartTest, TheMissingParentsOfAConfigFileAreOwnerOnly) {
  const auto folder = home_.path() / "sites" / "north";
  StartAndStop(Environment(), (folder / "relay.cfg").string(), folder / "relay.cfg.lock");
  EXPECT_EQ(ModeOf(home_.path() / "sites"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  // The home that was there keeps its mode.
  EXPECT_EQ(ModeOf(home_.path()) & 0700, 0700u);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config" / "tarvex"));
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstStartTest, RelayModes(), RelayModeName);

// The lock file in the states a user or a tidy-up script may leave it in. Without the
// window: the same lock and the same lines.
class LockFileTest : public ::testing::Test {
 protected:
  LockFileTest() : relay_(home_.path() / "settings") {}
  std::string LockFile() const { return relay_.SettingsFile().string() + ".lock"; }
  std::string Unusable(const std::string& reason) const {
    return "error Cannot lock " + LockFile() + " (" + reason +
           "): another copy of Tarvex could start with the same settings";
  }
  int Start() {
    RelaySettings s;
    s.pbxPort = pbx_.port();
    return relay_.Start(s);
  }
  // A later copy on the same settings: its exit status, or nothing while it runs.
  std::optional<int> TrySecond(Ms wait = Ms(10000)) {
    HeadlessRelay second(relay_.Folder());
    second.Launch();
    const auto status = second.process().WaitExit(wait);
    if (!status) second.Stop();
    return status;
  }

  TempDir home_;
  HeldPort pbx_;
  HeadlessRelay relay_;
};

TEST_F(LockFileTest, DeletedWhileRunningIsMadeAgainAndStillKeepsOthersOut) {
  ASSERT_GT(Start(), 0);
  ASSERT_TRUE(std::filesystem::remove(LockFile()));
  EXPECT_TRUE(relay_.WaitEvent("message The lock file " + LockFile() + " was removed and is made again"))
      << relay_.process().Out();
  EXPECT_TRUE(std::filesystem::is_regular_file(LockFile()));
  EXPECT_EQ(TrySecond(), std::optional<int>(1));
  EXPECT_EQ(relay_.Stop(), std::optional<int>(0));
}

TEST_F(LockFileTest, ReadOnlyLockFileStillLocks) {
  std::filesystem::create_directories(relay_.Folder());
  WriteFile(LockFile(), "");
  ASSERT_EQ(::chmod(LockFile().c_str(), 0400), 0);
  ASSERT_GT(Start(), 0);
  EXPECT_EQ(TrySecond(), std::optional<int>(1));
  for (const auto& event : relay_.Events()) EXPECT_EQ(event.rfind("error", 0), std::string::npos) << event;
  EXPECT_EQ(relay_.Stop(), std::optional<int>(0));
}

TEST_F(LockFileTest, FolderInsteadOfTheLockFileIsToldAndTheRelayRuns) {
  std::filesystem::create_directories(LockFile());
  const int port = Start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(relay_.Count(Unusable("Is a directory")), 1) << relay_.process().Out();
  TestClient client = TestClient::ConnectRetrying(port);
  EXPECT_TRUE(relay_.WaitEvent("status PBX not connected; Total clients: 1"));
  EXPECT_EQ(relay_.Stop(), std::optional<int>(0));
}

TEST_F(LockFileTest, ReplacedByAFolderWhileRunningIsToldOnceAndNothingEnds) {
  const int port = Start();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(std::filesystem::remove(LockFile()));
  ASSERT_TRUE(std::filesystem::create_directory(LockFile()));
  EXPECT_TRUE(relay_.WaitEvent(Unusable("Is a directory"))) << relay_.process().Out();
  // Told once, not at every tick.
  TestClient client = TestClient::ConnectRetrying(port);
  EXPECT_TRUE(relay_.WaitEvent("status PBX not connected; Total clients: 1"));
  EXPECT_TRUE(relay_.WaitEvent("message Trying to connect to the PBX"));
  EXPECT_EQ(relay_.Count(Unusable("Is a directory")), 1);
  EXPECT_EQ(relay_.Stop(), std::optional<int>(0));
}

TEST_F(LockFileTest, ASecondNameOfTheSettingsFileFindsTheSameLock) {
  ASSERT_GT(Start(), 0);
  // Another name of the same settings file, in another folder, as an admin's link may be.
  const std::filesystem::path elsewhere = home_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const std::filesystem::path linked = elsewhere / "pbx.cfg";
  std::filesystem::create_symlink(relay_.SettingsFile(), linked);
  ChildProcess second(RelayCommand(RelayMode::kHeadless, linked.string()),
                      RelayEnvironment(RelayMode::kHeadless, home_.path()));
  const auto status = second.WaitExit(Ms(10000));
  EXPECT_EQ(status, std::optional<int>(1)) << second.Out() << second.Err();
  EXPECT_NE(second.Err().find("Tarvex is already running with " + linked.string()), std::string::npos)
      << second.Err();
  EXPECT_EQ(second.Out().find("Accepts request"), std::string::npos) << second.Out();
  EXPECT_EQ(relay_.Stop(), std::optional<int>(0));
}

// Two copies on different settings that name one raw log folder would append every
// record twice to the same day file: the second is refused, naming the first.
TEST(RawLogFolderLockTest, ASecondCopyWritingTheSameRawLogFolderIsRefusedNamingTheFirst) {
  TempDir home;
  HeldPort pbx;
  const std::filesystem::path shared = home.path() / "raw";
  RelaySettings s;
  s.pbxPort = pbx.port();
  s.rawLog = true;
  s.rawFolder = shared.string();
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(home.path() / "north-raw");
  HeadlessRelay first(home.path() / "east");
  ASSERT_GT(first.Start(s), 0);
  const std::string holder = first.SettingsFile().string() + " (process " + std::to_string(first.pid()) + ")";
  const std::string refusal =
      "The raw log folder " + shared.string() + " is already written by the Tarvex running with " + holder;

  // The same folder by another name (a trailing slash, a link) is the same folder.
  std::filesystem::create_symlink(shared, home.path() / "raw-link");
  for (const std::string& name :
       {shared.string(), shared.string() + "/", (home.path() / "raw-link").string()}) {
    SCOPED_TRACE(name);
    HeadlessRelay second(home.path() / "west");
    s.rawFolder = name;
    second.WriteSettings(s);
    second.Launch();
    const auto status = second.process().WaitExit(Ms(10000));
    EXPECT_EQ(status, std::optional<int>(1)) << second.process().Out();
    EXPECT_NE(second.process().Err().find(refusal), std::string::npos) << second.process().Err();
    EXPECT_EQ(second.process().Out().find("Accepts request"), std::string::npos) << second.process().Out();
  }

  // A running copy that is to move to the folder by a reload keeps its own.
  HeadlessRelay third(home.path() / "north");
  s.rawFolder = (home.path() / "north-raw").string();
  ASSERT_GT(third.Start(s), 0);
  s.rawFolder = shared.string();
  third.WriteSettings(s);
  third.process().Signal(SIGHUP);
  EXPECT_TRUE(third.WaitEvent("error Settings not reloaded, the running ones stay: " + refusal))
      << third.process().Out();
  EXPECT_EQ(third.Stop(), std::optional<int>(0));

  // Once the first has stopped, the folder is free.
  EXPECT_EQ(first.Stop(), std::optional<int>(0));
  HeadlessRelay after(home.path() / "west");
  ASSERT_GT(after.Start(s), 0);
  EXPECT_EQ(after.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace tarvex::test
