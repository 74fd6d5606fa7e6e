// `tarvex --set-password`: the password goes from standard input to the owner-only store
// beside the settings file, leaves the settings file, and is what the relay answers the
// PBX's password prompt with. Real processes, files and sockets; no desktop session.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Fd.h"
#include "HeadlessRelay.h"
#include "TestClient.h"
#include "TestSupport.h"

namespace tarvex::test {
namespace {

// The space and the '!' inside it would show up if a shell or a parser split or altered the line,
// since the tests compare the password whole.
constexpr const char* kPassword = "Pw-7x!q 9";

class SetPasswordTest : public ::testing::Test {
 protected:
  std::filesystem::path Settings() const { return home_.path() / "relay.cfg"; }
  // The store takes its name from the settings file, with the extension replaced: relay.cfg gives
  // relay.secret, as folder.cfg would give folder.secret.
  std::filesystem::path Store() const { return home_.path() / "relay.secret"; }

  // Home and configuration folders point into the test's own folder, which keeps the user's real
  // settings out of the run.
  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"HOME", home_.str()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // Runs `tarvex --set-password --config settings` with input as its standard input.
  std::unique_ptr<ChildProcess> SetPassword(const std::string& settings, const std::string& input) {
    const std::string inputFile = (home_.path() / "input").string();
    // Every call uses the same input file, so wait for one process to exit before starting the
    // next.
    WriteFile(inputFile, input);
    // The shell is there only for the redirection. After -c, the first argument becomes $0, the
    // program, and the next two $1 and $2; the quotes keep paths with spaces whole. Because of
    // exec, the exit code is the program's own.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --set-password --config \"$1\" <\"$2\"",
                                 TARVEX_EXE, settings, inputFile},
        Env());
  }

  TempDir home_;
};

// Gives the permission bits without the file type, so a regular file's 0100600 becomes 0600. A
// missing file gives -1, which equals no mode and fails the comparison.
int Mode(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST_F(SetPasswordTest, MovesTheClearPasswordOutOfTheFileIntoTheOwnerOnlyStore) {
  WriteFile(Settings().string(),
            "; the relay of the front office\n[PBX]\nPbxIPaddr=pbx.example\nPassword=old clear one\n"
            "LoginRequired=1\nVendorKey=kept\n");
  ASSERT_EQ(::chmod(Settings().c_str(), 0644), 0);
  auto process = SetPassword(Settings().string(), std::string(kPassword) + "\r\n");
  ASSERT_EQ(process->WaitExit(Ms(15000)), 0) << process->Err();

  const std::string settings = ReadFile(Settings().string());
  EXPECT_EQ(settings.find("Password"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("old clear one"), std::string::npos);
  EXPECT_EQ(settings.find(kPassword), std::string::npos);
  for (const char* kept :
       {"; the relay of the front office", "PbxIPaddr=pbx.example", "LoginRequired=1", "VendorKey=kept"})
    EXPECT_NE(settings.find(kept), std::string::npos) << kept << " was lost:\n" << settings;
  // Only the clear password's line went: no key was added, and the mode stays.
  EXPECT_EQ(
      settings,
      "; the relay of the front office\n[PBX]\nPbxIPaddr=pbx.example\nLoginRequired=1\nVendorKey=kept\n");
  EXPECT_EQ(Mode(Settings()), 0644);

  // The line end is not part of the password.
  EXPECT_EQ(ReadFile(Store().string()), kPassword);
  EXPECT_EQ(Mode(Store()), 0600);
  EXPECT_NE(process->Out().find(Store().string()), std::string::npos) << process->Out();
  EXPECT_EQ(process->Out().find(kPassword), std::string::npos);
  EXPECT_EQ(process->Err().find(kPassword), std::string::npos);
}

// The settings file is the administrator's (a package's conffile): storing the password
// writes the password file alone, whatever the settings file looks like or is.
TEST_F(SetPasswordTest, TheSettingsFileStaysByteForByteWithItsModeAndLink) {
  struct Case {
    const char* name;
    std::string text;
    int mode;
    bool linked;  // the settings file is a link to a file in another folder
  };
  const Case cases[] = {
      {"as the package ships it", "[PBX]\nPbxIPaddr=10.0.0.5\n[System]\nRawLogFolder=\nRawLogEnabled=1\n",
       0644, false},
      {"CRLF ends and comments between keys",
       "; site east\r\n[PBX]\r\n# the exchange\r\nPbxIPaddr = 10.0.0.5 \r\n; port below\r\nPbxIPport=2300\r\n"
       "[Clients]\r\nAllowClients=10.0.0.0/8\r\n",
       0640, false},
      {"read-only", "[PBX]\nLoginRequired=1\n", 0444, false},
      {"a link into another folder", "[PBX]\nLoginRequired=1\n[System]\nRawLogFolder=\n", 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir home;
    const auto elsewhere = home.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const auto real = c.linked ? elsewhere / "east.cfg" : home.path() / "east.cfg";
    const auto settings = home.path() / "east.cfg";
    WriteFile(real.string(), c.text);
    ASSERT_EQ(::chmod(real.c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.linked) std::filesystem::create_symlink(real, settings);

    auto process = SetPassword(settings.string(), std::string(kPassword) + "\n");
    ASSERT_EQ(process->WaitExit(Ms(15000)), 0) << process->Err();
    EXPECT_EQ(ReadFile(real.string()), c.text);
    EXPECT_EQ(Mode(real), c.mode);
    EXPECT_EQ(std::filesystem::is_symlink(settings), c.linked);
    EXPECT_EQ(ReadFile((home.path() / "east.secret").string()), kPassword);
    EXPECT_EQ(Mode(home.path() / "east.secret"), 0600);
  }
}

// A read-only file that still holds the password in the clear is not replaced behind the
// administrator's back: the password is stored, and the line says what is left to do.
TEST_F(SetPasswordTest, AReadOnlyFileWithAClearPasswordIsLeftAndNamed) {
  const std::string before = "[PBX]\nPassword=old clear one\n";
  WriteFile(Settings().string(), before);
  ASSERT_EQ(::chmod(Settings().c_str(), 0444), 0);
  auto process = SetPassword(Settings().string(), std::string(kPassword) + "\n");
  ASSERT_EQ(process->WaitExit(Ms(15000)), 1) << process->Err();
  EXPECT_NE(process->Err().find("is read-only, so its clear [PBX] Password line stays"), std::string::npos)
      << process->Err();
  EXPECT_EQ(ReadFile(Settings().string()), before);
  EXPECT_EQ(ReadFile(Store().string()), kPassword);
}

// A session bus of the test's own, which counts who connects: the program without windows
// (and --set-password --headless for it) keeps the password in its file and never asks D-Bus.
TEST_F(SetPasswordTest, TheProgramWithoutWindowsNeverAsksTheSessionBus) {
  const std::string busPath = (home_.path() / "bus").string();
  Fd bus(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", busPath.c_str());
  ASSERT_EQ(::bind(bus.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(bus.get(), 16), 0);
  auto env = Env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + busPath;

  WriteFile(Settings().string(),
            "[PBX]\nLoginRequired=1\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n");
  WriteFile((home_.path() / "input").string(), std::string(kPassword) + "\n");
  ChildProcess store({"/bin/sh", "-c", "exec \"$0\" --set-password --headless --config \"$1\" <\"$2\"",
                      TARVEX_EXE, Settings().string(), (home_.path() / "input").string()},
                     env);
  ASSERT_EQ(store.WaitExit(Ms(15000)), 0) << store.Err();
  EXPECT_EQ(ReadFile(Store().string()), kPassword);

  ChildProcess relay({TARVEX_EXE, "--headless", "--config", Settings().string()}, env);
  // The password is read before the client port is bound.
  ASSERT_TRUE(relay.WaitOut([](const std::string& out) { return ReportedClientPort(out) > 0; }))
      << relay.Err();
  EXPECT_NE(
      relay.Out().find("message The PBX password was read from the owner-only file " + Store().string()),
      std::string::npos)
      << relay.Out();
  EXPECT_EQ(relay.Out().find("Secret Service"), std::string::npos) << relay.Out();
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(Ms(10000)), 0);
  // Nobody knocked at the bus.
  EXPECT_LT(::accept(bus.get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SetPasswordTest, NothingChangesWithoutInputOrWithAnUnreadableSettingsFile) {
  // A successful run would drop the Password line, so finding the text unchanged shows that the
  // run stopped before rewriting the file.
  const std::string before = "[PBX]\nPassword=still here\n";
  WriteFile(Settings().string(), before);
  // Input that ends without any line is an error, unlike the lone line end that removes a stored
  // password.
  auto noInput = SetPassword(Settings().string(), "");
  ASSERT_EQ(noInput->WaitExit(Ms(15000)), 1);
  EXPECT_NE(noInput->Err().find("no password given"), std::string::npos) << noInput->Err();
  EXPECT_EQ(ReadFile(Settings().string()), before);
  EXPECT_FALSE(std::filesystem::exists(Store()));

  // A folder where the settings file should be cannot be read as one.
  const auto folder = home_.path() / "folder.cfg";
  std::filesystem::create_directory(folder);
  auto unreadable = SetPassword(folder.string(), std::string(kPassword) + "\n");
  ASSERT_EQ(unreadable->WaitExit(Ms(15000)), 1);
  EXPECT_NE(unreadable->Err().find(folder.string()), std::string::npos) << unreadable->Err();
  // A valid password was given here, so this shows that none stays stored when the settings can't
  // be read.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "folder.secret"));
}

TEST_F(SetPasswordTest, AnEmptyLineRemovesTheStoredPassword) {
  WriteFile(Settings().string(), "[PBX]\nLogin=SMDR\n");
  auto store = SetPassword(Settings().string(), std::string(kPassword) + "\n");
  ASSERT_EQ(store->WaitExit(Ms(15000)), 0) << store->Err();
  // Without this check the removal below could pass with nothing ever stored.
  ASSERT_TRUE(std::filesystem::exists(Store()));
  auto remove = SetPassword(Settings().string(), "\n");
  ASSERT_EQ(remove->WaitExit(Ms(15000)), 0) << remove->Err();
  EXPECT_FALSE(std::filesystem::exists(Store()));
}

TEST_F(SetPasswordTest, TheRelayAnswersThePasswordPromptWithTheStoredPassword) {
  const std::string sent = (home_.path() / "sent-to-pbx").string();
  SimulatedPbx pbx({"--login", "SMDR", "--password", kPassword, "--rate", "50", "--record-input", sent});
  const std::string pbxPort = std::to_string(pbx.port());

  WriteFile(Settings().string(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + pbxPort +
                                     "\nLoginRequired=1\nLogin=SMDR\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
                                     "ClientIPport=0\n");
  auto store = SetPassword(Settings().string(), std::string(kPassword) + "\n");
  ASSERT_EQ(store->WaitExit(Ms(15000)), 0) << store->Err();

  ChildProcess relay({TARVEX_EXE, "--headless", "--config", Settings().string()}, Env());
  int clientPort = -1;
  ASSERT_TRUE(relay.WaitOut([&](const std::string& out) {
    return (clientPort = ReportedClientPort(out)) > 0;
  })) << relay.Err();
  // The password was read from the owner-only store, and the system log says so.
  EXPECT_TRUE(relay.WaitOutContains(Store().string()));

  TestClient client = TestClient::ConnectRetrying(clientPort);
  ASSERT_TRUE(relay.WaitOutContains("PBX successfully connected")) << relay.Out();
  // Call records flow only after the simulator accepted the login.
  ASSERT_TRUE(client.ReadAtLeast(200)) << relay.Out();
  EXPECT_EQ(ReadFile(sent), std::string("SMDR\r\n") + kPassword + "\r\n");

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.WaitExit(Ms(10000)), 0);
  EXPECT_EQ(relay.Out().find(kPassword), std::string::npos);
  EXPECT_EQ(relay.Err().find(kPassword), std::string::npos);
}

struct Owner {
  uid_t uid;
  gid_t gid;
  int mode;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1};
  return {st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777)};
}

// The system user "daemon" and its own group, as a service's user (present on Debian).
const passwd* ServiceUser() {
  const passwd* pw = ::getpwnam("daemon");
  const group* gr = ::getgrnam("daemon");
  return pw && gr && pw->pw_gid == gr->gr_gid && pw->pw_uid != 0 ? pw : nullptr;
}

// Root sets the password of a service's settings (root:daemon 0640 in a root:daemon 0750
// folder, as the package lays out /etc/tarvex): the settings keep their owner and mode,
// and the password file belongs to the service's user alone.
TEST_F(SetPasswordTest, RootKeepsAServicesSettingsOwnerAndGivesThePasswordToItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* user = ServiceUser();
  if (!user) GTEST_SKIP() << "no user daemon with a group of its name";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const auto folder = home_.path() / "etc";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  const auto settings = folder / "east.cfg";
  WriteFile(settings.string(), "[PBX]\nLoginRequired=1\nPassword=old clear one\n");
  ASSERT_EQ(::chown(settings.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);

  auto process = SetPassword(settings.string(), std::string(kPassword) + "\n");
  ASSERT_EQ(process->WaitExit(Ms(15000)), 0) << process->Err();
  EXPECT_EQ(OwnerOf(settings), (Owner{0, gid, 0640}));
  EXPECT_EQ(ReadFile(settings.string()).find("old clear one"), std::string::npos);
  EXPECT_EQ(OwnerOf(folder / "east.secret"), (Owner{uid, gid, 0600}));
  EXPECT_EQ(ReadFile((folder / "east.secret").string()), kPassword);
}

// Where root cannot tell the service's user, or that user may change the folder (so root
// must not hand a file over there), nothing changes and a line says how to run it.
TEST_F(SetPasswordTest, RootRefusesWithHowToRunItWhereItCannotKeepTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* user = ServiceUser();
  if (!user) GTEST_SKIP() << "no user daemon with a group of its name";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  // A group that no user is named after.
  gid_t nameless = 0;
  for (gid_t candidate = 60000; candidate < 60100 && nameless == 0; ++candidate)
    if (!::getgrgid(candidate)) nameless = candidate;
  ASSERT_NE(nameless, 0u);
  struct Case {
    const char* name;
    uid_t folderUid, settingsUid;
    gid_t folderGid, settingsGid;
    int folderMode;
    std::string hint;
  };
  const Case cases[] = {
      {"the folder is the user's", uid, uid, gid, gid, 0700, "runuser -u daemon -- "},
      {"the folder is group-writable", 0, 0, gid, gid, 0770, "runuser -u daemon -- "},
      {"no user of the group's name", 0, 0, nameless, nameless, 0750, "runuser -u USER -- "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir home;
    const auto folder = home.path() / "etc";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.folderUid, c.folderGid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(c.folderMode)), 0);
    const auto settings = folder / "east.cfg";
    const std::string before = "[PBX]\nPassword=still here\n";
    WriteFile(settings.string(), before);
    ASSERT_EQ(::chown(settings.c_str(), c.settingsUid, c.settingsGid), 0);
    ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);

    auto process = SetPassword(settings.string(), std::string(kPassword) + "\n");
    ASSERT_EQ(process->WaitExit(Ms(15000)), 1) << process->Err();
    EXPECT_NE(process->Err().find(c.hint + "tarvex --set-password --config " + settings.string()),
              std::string::npos)
        << process->Err();
    EXPECT_EQ(ReadFile(settings.string()), before);
    EXPECT_EQ(OwnerOf(settings), (Owner{c.settingsUid, c.settingsGid, 0640}));
    EXPECT_FALSE(std::filesystem::exists(folder / "east.secret"));
  }
}

}  // namespace
}  // namespace tarvex::test
