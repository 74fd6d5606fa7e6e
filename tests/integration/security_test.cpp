// Where the PBX password may be: in the owner-only fallback store, and on the wire to
// the PBX. It is never in the program's standard output (which carries the system
// log in headless mode), its standard error, the settings file, or any other file
// under the settings folder (the raw log goes there by default); the settings file and
// the fallback store are owner-only whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileMode.h"
#include "HeadlessRelay.h"
#include "RawLogFiles.h"
#include "ScopedUmask.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "settings/SecretStore.h"
#include "settings/Settings.h"

namespace tarvex::test {
namespace {

constexpr char kPassword[] = "Pw-7f3a9c-never-shown";

struct Outcome {
  const char* name;
  const char* pbxPassword;  // what the PBX expects
  const char* linkEvent;    // what the relay reports once the dialogue is over
};

// Names the case in test listings.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << outcome.name;
}

class SecurityTest : public ::testing::TestWithParam<Outcome> {
 protected:
  TempDir home_;
  HeadlessRelay relay_{home_.path() / "settings"};
};

TEST_P(SecurityTest, PasswordStaysInTheOwnerOnlyStore) {
  const Outcome& outcome = GetParam();
  const auto pbxInput = home_.path() / "pbx-input";
  SimulatedPbx pbx({"--login", "SMDR", "--password", outcome.pbxPassword, "--record-input", pbxInput.string(),
                    "--stamp", "--rate", "50"});

  // An older settings file, readable by all, with the password in the clear; raw
  // logging on, into the settings folder.
  RelaySettings s;
  s.pbxPort = pbx.port();
  s.loginRequired = true;
  s.password = kPassword;
  s.rawLog = true;
  relay_.WriteSettings(s);
  ::chmod(relay_.SettingsFile().c_str(), 0644);

  // The setup dialog's OK saves the settings through the same record as the program,
  // here with no Secret Service (no session bus) and a umask that restricts nothing.
  std::vector<std::string> told;
  {
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedUmask openUmask(0);
    const Paths paths("tarvex", relay_.SettingsFile().string());
    SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
    Settings data(paths, secrets);
    data.onReport = [&told](ReportKind, const std::string& text) { told.push_back(text); };
    data.Load();
    ASSERT_EQ(data.password, kPassword);
    data.Save();
    ASSERT_EQ(paths.SecretFallbackFile(), relay_.SecretFile().string());
  }
  EXPECT_EQ(ModeOf(relay_.SettingsFile()), 0600u);
  EXPECT_EQ(ModeOf(relay_.SecretFile()), 0600u);
  EXPECT_EQ(ReadFile(relay_.SecretFile()), kPassword);

  // The program reads the password from the store and answers the PBX with it.
  relay_.Launch();
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0) << relay_.process().Err();
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent(outcome.linkEvent)) << relay_.process().Out();
  ASSERT_TRUE(relay_.WaitEvent("message The PBX password was read from the owner-only file " +
                               relay_.SecretFile().string()));
  // The program without windows never asks D-Bus, so it has no desktop words to say.
  EXPECT_EQ(relay_.process().Out().find("Secret Service"), std::string::npos) << relay_.process().Out();
  if (std::string(outcome.pbxPassword) == kPassword) {
    ASSERT_TRUE(client.ReadAtLeast(400));
    ASSERT_TRUE(WaitUntil([&] { return !DayFilesIn(relay_.Folder()).empty(); }));
  }
  const auto stopped = relay_.Stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, 0);
  EXPECT_NE(ReadFile(pbxInput).find(std::string("SMDR\r\n") + kPassword + "\r\n"), std::string::npos)
      << "the password did not reach the PBX";

  const auto leaks = [](const std::string& text) { return text.find(kPassword) != std::string::npos; };
  EXPECT_FALSE(leaks(relay_.process().Out())) << relay_.process().Out();
  EXPECT_FALSE(leaks(relay_.process().Err())) << relay_.process().Err();
  for (const auto& text : told) EXPECT_FALSE(leaks(text)) << text;
  EXPECT_FALSE(leaks(client.Received()));
  int scanned = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(relay_.Folder())) {
    if (!entry.is_regular_file() || entry.path() == relay_.SecretFile()) continue;
    ++scanned;
    EXPECT_FALSE(leaks(ReadFile(entry.path()))) << entry.path();
  }
  EXPECT_GE(scanned, 1);
  EXPECT_EQ(ReadFile(relay_.SettingsFile()).find("Password"), std::string::npos);
  // Running the program changes neither mode.
  EXPECT_EQ(ModeOf(relay_.SettingsFile()), 0600u);
  EXPECT_EQ(ModeOf(relay_.SecretFile()), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Logins, SecurityTest,
                         ::testing::Values(Outcome{"accepted", kPassword, "state PBX successfully connected"},
                                           Outcome{"rejected", "another-password",
                                                   "error Connection failed!"}),
                         [](const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvex::test
