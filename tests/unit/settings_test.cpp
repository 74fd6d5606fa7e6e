/*
 * Checks how Settings reads, validates, reports and writes its file, and how the password travels
 * separately through SystemSecretStore. Most tests write a file with WriteSettings, load it into a
 * record, change fields, save, and compare the file's bytes or a second record from LoadFresh. The
 * fixture's store is shared by the records of one test and so plays the part of one program run,
 * while a new store stands for the next run. The failure tests hold to one pattern: the error
 * names the path or the setting, the record keeps its values and the old file stays whole.
 */
#include "settings/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "FileMode.h"
#include "FileSizeLimit.h"
#include "OrdinaryUser.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "settings/SecretStore.h"

namespace tarvex {
namespace {

using test::FileSizeLimit;
using test::ModeOf;
using test::OrdinaryUser;
using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// Gives a field as text under its key in the file, so that tables of cases can compare fields of
// different types. Flags read "true" or "false" here, not the 1 or 0 that Save writes. A key it
// does not know fails the test instead of passing as empty.
std::string FieldText(const Settings& d, const std::string& field) {
  if (field == "PbxIPaddr") return d.pbxAddress;
  if (field == "PbxIPport") return std::to_string(d.pbxPort);
  if (field == "LoginRequired") return d.loginRequired ? "true" : "false";
  if (field == "Login") return d.login;
  if (field == "Password") return d.password;
  if (field == "IPreconnect") return d.reconnectWhenIdle ? "true" : "false";
  if (field == "IPreconnectDelay") return std::to_string(d.idleMinutesBeforeReconnect);
  if (field == "NoDataAlarmMinutes") return std::to_string(d.noDataAlarmMinutes);
  if (field == "ForceClientIPaddr") return d.clientListenAddress;
  if (field == "ClientIPport") return std::to_string(d.clientPort);
  if (field == "CatchUpClients") return d.catchUpClients;
  if (field == "MaxClientBacklogKB") return std::to_string(d.maxClientBacklogKB);
  if (field == "KeepHalfClosedClients") return d.keepHalfClosedClients ? "true" : "false";
  if (field == "RawLogBacklogMB") return std::to_string(d.rawLogBacklogMB);
  if (field == "MetricsAddress") return d.metricsAddress;
  if (field == "RawLogEnabled") return d.rawLogEnabled ? "true" : "false";
  if (field == "RawLogFolder") return d.rawLogFolder;
  ADD_FAILURE() << "unknown field " << field;
  return "";
}

// A string literal with every byte, NUL included.
template <size_t N>
std::string Bytes(const char (&lit)[N]) {
  // N counts the literal's closing NUL, which is left out. For "a\x00\xfe" N is 4 and the string
  // gets 3 bytes, the embedded NUL among them.
  return std::string(lit, N - 1);
}

// The keys that the empty-record and round-trip tests go through. FieldText also knows
// NoDataAlarmMinutes, MaxClientBacklogKB and RawLogBacklogMB, which are not in this list; a new
// key has to be added in both places to be covered.
const char* const kFields[] = {"PbxIPaddr",        "PbxIPport",
                               "LoginRequired",    "Login",
                               "Password",         "IPreconnect",
                               "IPreconnectDelay", "ForceClientIPaddr",
                               "ClientIPport",     "CatchUpClients",
                               "RawLogEnabled",    "RawLogFolder",
                               "MetricsAddress",   "KeepHalfClosedClients"};

// A settings folder of its own under a temporary XDG_CONFIG_HOME, with no session
// bus, so the password goes to the owner-only fallback file in that folder.
class SettingsTest : public ::testing::Test {
 protected:
  // The environment is set before paths_ is built, and secrets_ takes its two file names from
  // paths_. Moving a member up or down changes what the later ones see.
  SettingsTest()
      : xdg_("XDG_CONFIG_HOME", tmp_.str() + "/config"),
        bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
        runtime_("XDG_RUNTIME_DIR", tmp_.str()),
        paths_("tarvex"),
        secrets_(paths_.SecretFallbackFile(), paths_.SettingsFile()) {}

  // Ends in a slash on purpose: the default RawLogFolder is compared with this text as it stands.
  std::string Folder() const { return tmp_.str() + "/config/tarvex/"; }
  std::string File() const { return Folder() + "tarvex.cfg"; }
  std::string SecretFile() const { return Folder() + "tarvex.secret"; }
  void WriteSettings(const std::string& text) {
    std::filesystem::create_directories(Folder());
    WriteFile(File(), text);
  }
  // A record loaded fresh from the file, as at the next start.
  std::unique_ptr<Settings> LoadFresh() {
    // Uses the fixture's store again, so whatever the store remembers within a run carries over to
    // the new record.
    auto d = std::make_unique<Settings>(paths_, secrets_);
    d->Load();
    return d;
  }

  TempDir tmp_;
  ScopedEnv xdg_;
  ScopedEnv bus_;
  ScopedEnv runtime_;
  Paths paths_;
  SystemSecretStore secrets_;
};

TEST_F(SettingsTest, NewRecordIsEmpty) {
  // Without Load a record holds empty values, not defaults. Later tests rely on this: a field that
  // is still empty after a failed Load shows that no defaults were filled in.
  Settings d(paths_, secrets_);
  for (const char* f : kFields) {
    SCOPED_TRACE(f);
    const std::string v = FieldText(d, f);
    EXPECT_TRUE(v.empty() || v == "0" || v == "false") << v;
  }
}

TEST_F(SettingsTest, NoFileGivesDefaultsAndCreatesOnlyTheFolder) {
  auto d = LoadFresh();
  EXPECT_EQ(d->pbxAddress, "127.0.0.1");
  EXPECT_EQ(d->pbxPort, 23);
  EXPECT_FALSE(d->loginRequired);
  EXPECT_EQ(d->login, "SMDR");
  EXPECT_EQ(d->password, "");
  EXPECT_TRUE(d->reconnectWhenIdle);
  EXPECT_EQ(d->idleMinutesBeforeReconnect, 15);
  EXPECT_EQ(d->clientListenAddress, "");
  EXPECT_EQ(d->clientPort, 4000);
  EXPECT_FALSE(d->rawLogEnabled);
  EXPECT_EQ(d->rawLogFolder, Folder());
  EXPECT_TRUE(std::filesystem::is_directory(Folder()));
  // Loading may make the folder but not the file. A first start is recognised by the missing file,
  // as the window geometry test explains.
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(d->SettingsFileName(), File());
}

TEST_F(SettingsTest, FoldersItCreatesAreOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 a plain mkdir would give 0777 and with 022 it would give 0755, so neither run
  // gets 0700 from the mask by accident. The second folder is named "umask18", as 022 is octal.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const std::string base = tmp_.str() + "/umask" + std::to_string(mask);
    const mode_t before = ::umask(mask);
    // Load makes the folder of a missing file, Save the folder it writes to.
    const Paths loaded("tarvex", base + "/load/deeper/tarvex.cfg");
    // Two levels are missing below the base, so the mode is checked for the parents that are
    // created on the way as well as for the last folder.
    const Paths saved("tarvex", base + "/save/deeper/tarvex.cfg");
    SystemSecretStore loadSecrets(loaded.SecretFallbackFile(), loaded.SettingsFile());
    SystemSecretStore saveSecrets(saved.SecretFallbackFile(), saved.SettingsFile());
    Settings(loaded, loadSecrets).Load();
    Settings toSave(saved, saveSecrets);
    toSave.Save();
    ::umask(before);
    // These checks come after the old mask is back, so a failure here does not affect the rest of
    // the process.
    for (const char* folder : {"/load", "/load/deeper", "/save", "/save/deeper"}) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(ModeOf(base + folder), 0700u);
    }
    EXPECT_EQ(ModeOf(base + "/save/deeper/tarvex.cfg"), 0600u);
  }
  // A folder that exists keeps its mode.
  const std::string existing = tmp_.str() + "/existing";
  // Created in advance with 0755, a mode Save would not choose, so that any change to it shows.
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  const Paths paths("tarvex", existing + "/tarvex.cfg");
  SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
  Settings(paths, secrets).Save();
  EXPECT_EQ(ModeOf(existing), 0755u);
}

TEST_F(SettingsTest, DecodesValuesByTheRules) {
  struct Case {
    const char* text;
    const char* field;
    std::string expected;  // empty folder: "<folder>" stands for the settings folder
  };
  // An empty value means the default. Numbers outside a range are moved to its edge: a backlog of
  // 63 becomes 64, a delay of 525601 becomes 525600. 2147483648 no longer fits 32 bits and counts
  // as unreadable, so the delay falls back to 15. Port 0 is refused for PbxIPport but kept for
  // ClientIPport. Section and key names ignore case, the first of two equal keys wins, a key
  // counts only in its own section, and one pair of quotes around a value is removed.
  const Case cases[] = {
      {"[PBX]\nPbxIPaddr=\n", "PbxIPaddr", ""},
      {"[PBX]\nPbxIPaddr=pbx.example\n", "PbxIPaddr", "pbx.example"},
      {"[PBX]\nPbxIPport=\n", "PbxIPport", "23"},
      {"[PBX]\nPbxIPport=0\n", "PbxIPport", "23"},
      {"[PBX]\nPbxIPport=x\n", "PbxIPport", "23"},
      {"[Clients]\nClientIPport=0\n", "ClientIPport", "0"},
      {"[Clients]\nClientIPport=65535\n", "ClientIPport", "65535"},
      {"\xEF\xBB\xBF[PBX]\r\nPbxIPaddr=10.9.8.7\r\n", "PbxIPaddr", "10.9.8.7"},
      {"[Clients]\nClientIPport=\n", "ClientIPport", "4000"},
      {"[Clients]\nMaxClientBacklogKB=\n", "MaxClientBacklogKB", "65536"},
      {"[Clients]\nMaxClientBacklogKB=1024\n", "MaxClientBacklogKB", "1024"},
      {"[Clients]\nMaxClientBacklogKB=64\n", "MaxClientBacklogKB", "64"},
      {"[Clients]\nMaxClientBacklogKB=63\n", "MaxClientBacklogKB", "64"},
      {"[Clients]\nMaxClientBacklogKB=0\n", "MaxClientBacklogKB", "64"},
      {"[Clients]\nMaxClientBacklogKB=-5\n", "MaxClientBacklogKB", "64"},
      {"", "KeepHalfClosedClients", "false"},
      {"[Clients]\nKeepHalfClosedClients=1\n", "KeepHalfClosedClients", "true"},
      {"[Clients]\nKeepHalfClosedClients=0\n", "KeepHalfClosedClients", "false"},
      {"", "RawLogBacklogMB", "64"},
      {"[System]\nRawLogBacklogMB=200\n", "RawLogBacklogMB", "200"},
      {"[System]\nRawLogBacklogMB=0\n", "RawLogBacklogMB", "1"},
      {"[System]\nRawLogEnabled=true\n", "RawLogEnabled", "false"},
      {"[System]\nRawLogEnabled=1\n", "RawLogEnabled", "true"},
      {"[System]\nRawLogEnabled=10\n", "RawLogEnabled", "true"},
      {"[System]\nRawLogEnabled=\n", "RawLogEnabled", "false"},
      {"[PBX]\nIPreconnect=\n", "IPreconnect", "true"},
      {"[PBX]\nIPreconnect=0\n", "IPreconnect", "false"},
      {"[PBX]\nIPreconnect=yes\n", "IPreconnect", "false"},
      {"[PBX]\nLoginRequired=1\n", "LoginRequired", "true"},
      {"[PBX]\nIPreconnectDelay=0\n", "IPreconnectDelay", "0"},
      {"[PBX]\nIPreconnectDelay=5min\n", "IPreconnectDelay", "15"},
      {"[PBX]\nIPreconnectDelay=525600\n", "IPreconnectDelay", "525600"},
      {"[PBX]\nIPreconnectDelay=525601\n", "IPreconnectDelay", "525600"},
      {"[PBX]\nIPreconnectDelay=2147483647\n", "IPreconnectDelay", "525600"},
      {"[PBX]\nIPreconnectDelay=2147483648\n", "IPreconnectDelay", "15"},
      {"[PBX]\nNoDataAlarmMinutes=525600\n", "NoDataAlarmMinutes", "525600"},
      {"[PBX]\nNoDataAlarmMinutes=2147483647\n", "NoDataAlarmMinutes", "525600"},
      {"[PBX]\nLogin='smdr'\n", "Login", "smdr"},
      {"[PBX]\nLogin=\"smdr\"\n", "Login", "smdr"},
      {"[PBX]\nLogin=\n", "Login", ""},
      {"[PBX]\nLogin=smdr\n[System]\nLogin=other\n", "Login", "smdr"},
      {"[System]\nLogin=other\n", "Login", "SMDR"},
      {"[Clients]\nForceClientIPaddr=10.0.0.1\n", "ForceClientIPaddr", "10.0.0.1"},
      {"[System]\nRawLogFolder=\n", "RawLogFolder", "<folder>"},
      {"[System]\nRawLogFolder=''\n", "RawLogFolder", "<folder>"},
      {"[System]\nRawLogFolder=/var/log/pbx\n", "RawLogFolder", "/var/log/pbx"},
      {"[pbx]\npbxipport=99\n", "PbxIPport", "99"},
      {"[PBX]\nPbxIPport=1\nPbxIPport=2\n", "PbxIPport", "1"},
      {"[PBX]\r\nLogin=abc\r\n", "Login", "abc"},
      {"[PBX]\nPassword=old\n", "Password", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteSettings(c.text);
    auto d = LoadFresh();
    // The settings folder is known only at run time, so the table carries a marker that is
    // replaced here.
    EXPECT_EQ(FieldText(*d, c.field), c.expected == "<folder>" ? Folder() : c.expected);
  }
}

TEST_F(SettingsTest, AnEmptyRawLogFolderIsTheServiceInstancesOwnStateFolder) {
  // Each instance of the template unit has a state folder of its own.
  TempDir state;
  // systemd joins several state folders with colons in this variable. Only the first is expected,
  // with a slash added at its end.
  const test::ScopedEnv stateDirectory("STATE_DIRECTORY", state.str() + ":/elsewhere");
  // A missing key and an empty one must behave the same.
  for (const char* text : {"", "[System]\nRawLogFolder=\n"}) {
    SCOPED_TRACE(text);
    WriteSettings(text);
    EXPECT_EQ(LoadFresh()->rawLogFolder, state.str() + "/");
  }
  // An explicit folder wins over the state folder, and it comes back without an added slash.
  WriteSettings("[System]\nRawLogFolder=/var/log/pbx\n");
  EXPECT_EQ(LoadFresh()->rawLogFolder, "/var/log/pbx");
}

// The default folder is where this run keeps its state; written into the file it would
// tie every later run (another instance, a shell without STATE_DIRECTORY) to it.
TEST_F(SettingsTest, SavingKeepsAnUnsetRawLogFolderUnset) {
  TempDir state;
  const test::ScopedEnv stateDirectory("STATE_DIRECTORY", state.str());
  struct Case {
    const char* text;
    std::string folderAfterSave;  // what the dialog leaves in the field
    const char* expectedLine;     // the RawLogFolder line in the file afterwards
  };
  // The first two cases leave the field at the default, so the file gets an empty value, even
  // where the key was missing. In the third the user picks a folder, and in the fourth an existing
  // choice is left alone.
  const Case cases[] = {
      {"[System]\nRawLogFolder=\n", state.str() + "/", "RawLogFolder=\n"},
      {"[System]\nRawLogEnabled=1\n", state.str() + "/", "RawLogFolder=\n"},
      {"[System]\nRawLogFolder=\n", "/var/log/pbx", "RawLogFolder=/var/log/pbx\n"},
      {"[System]\nRawLogFolder=/var/log/pbx\n", "/var/log/pbx", "RawLogFolder=/var/log/pbx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (" -> " + c.folderAfterSave));
    WriteSettings(c.text);
    auto d = LoadFresh();
    // Load has filled in the state folder, so for the first two cases this assigns the value that
    // is already there, as an untouched dialog does.
    d->rawLogFolder = c.folderAfterSave;
    d->Save();
    const std::string saved = ReadFile(File());
    EXPECT_NE(saved.find(c.expectedLine), std::string::npos) << saved;
    // Looks for the path in the whole file, so that it cannot slip in under another key either.
    EXPECT_EQ(saved.find(state.str()), std::string::npos) << saved;
    // The empty value is resolved again at the next load, so the record sees the same folder as
    // before.
    EXPECT_EQ(LoadFresh()->rawLogFolder, c.folderAfterSave);
  }
}

TEST_F(SettingsTest, AClientPortThatCannotBeReadRefusesTheFileAndChangesNothing) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  // Text that is not entirely a number ("4323abc", "1e3") and a number outside 0 to 65535 get
  // different words. The last case writes the names in lower case, but the error uses the usual
  // spelling. It also holds a bad PbxIPport, which alone would only cause a report.
  const Case cases[] = {
      {"[Clients]\nClientIPport=notaport\n", "Settings: [Clients] ClientIPport=notaport is not a number"},
      {"[Clients]\nClientIPport=70000\n", "Settings: [Clients] ClientIPport=70000 is not a port"},
      {"[Clients]\nClientIPport=-1\n", "Settings: [Clients] ClientIPport=-1 is not a port"},
      {"[Clients]\nClientIPport=4323abc\n", "Settings: [Clients] ClientIPport=4323abc is not a number"},
      {"[PBX]\nPbxIPport=65536\nPbxIPaddr=pbx.example\n[clients]\nclientipport=1e3\n",
       "Settings: [Clients] ClientIPport=1e3 is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteSettings(c.text);
    Settings d(paths_, secrets_);
    // Values that neither the files nor the defaults contain, so any partial load would show.
    d.pbxAddress = "before";
    d.clientPort = 4711;
    std::vector<std::string> lines;
    d.onReport = [&](ReportKind, const std::string& text) { lines.push_back(text); };
    try {
      d.Load();
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    // The warning about PbxIPport=65536 must not come out either: once the file is refused,
    // nothing from it is used or reported.
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(d.pbxAddress, "before");
    EXPECT_EQ(d.clientPort, 4711);
  }
}

TEST_F(SettingsTest, UnreadableNumbersUseTheDefaultAndSaySoOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    int32_t pbxPort, clientPort;
  };
  // Empty values take the default silently; the other replacements are reported. One value has 10
  // << 20 = 10,485,760 digits, and its report shows the first 64 and three dots. In the last case
  // the octal escape \000 takes just three digits, so the 3 after it is a character of its own.
  // The length of 19 stops right behind that 3 and leaves out the line end, and the report shows
  // the NUL as a question mark.
  const Case cases[] = {
      {"[PBX]\nPbxIPport=0\n", {"Settings: [PBX] PbxIPport=0 is not a port; using 23"}, 23, 4000},
      {"[PBX]\nPbxIPport=65536\n", {"Settings: [PBX] PbxIPport=65536 is not a port; using 23"}, 23, 4000},
      {"\xEF\xBB\xBF[PBX]\r\nPbxIPport=2323\r\n[Clients]\r\nClientIPport=4001\r\n", {}, 2323, 4001},
      {"[PBX]\nPbxIPport=\n[Clients]\nClientIPport=\n", {}, 23, 4000},
      {"[PBX]\nNoDataAlarmMinutes=-5\n[System]\nRawLogKeepDays=ten\n",
       {"Settings: [PBX] NoDataAlarmMinutes=-5 is below 0; using 0",
        "Settings: [System] RawLogKeepDays=ten is not a number; using 0"},
       23,
       4000},
      {"[PBX]\nPbxIPport=" + std::string(10 << 20, '7') + "\n",
       {"Settings: [PBX] PbxIPport=" + std::string(64, '7') + "... is not a number; using 23"},
       23,
       4000},
      {"[Clients]\nMaxClientBacklogKB=10\n",
       {"Settings: [Clients] MaxClientBacklogKB=10 is below 64; using 64"},
       23,
       4000},
      {"[Clients]\nMaxClientBacklogKB=-5\n",
       {"Settings: [Clients] MaxClientBacklogKB=-5 is below 64; using 64"},
       23,
       4000},
      {"[Clients]\nMaxClientBacklogKB=64\n", {}, 23, 4000},
      {"[PBX]\nIPreconnectDelay=2147483647\nNoDataAlarmMinutes=2147483647\n",
       {"Settings: [PBX] IPreconnectDelay=2147483647 is above 525600; using 525600",
        "Settings: [PBX] NoDataAlarmMinutes=2147483647 is above 525600; using 525600"},
       23,
       4000},
      {"[PBX]\nIPreconnectDelay=525600\nNoDataAlarmMinutes=525600\n", {}, 23, 4000},
      {std::string("[PBX]\nPbxIPport=2\0003\n", 19),
       {"Settings: [PBX] PbxIPport=2?3 is not a number; using 23"},
       23,
       4000},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters, since one of the texts is over ten megabytes long and would flood a
    // failure message.
    SCOPED_TRACE(c.text.substr(0, 80));
    WriteSettings(c.text);
    Settings d(paths_, secrets_);
    std::vector<std::string> lines;
    d.onReport = [&](ReportKind kind, const std::string& text) {
      EXPECT_EQ(kind, ReportKind::kError);
      lines.push_back(text);
    };
    d.Load();
    // Compares the whole list, which checks the order of the reports as well as that none is
    // repeated.
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(d.pbxPort, c.pbxPort);
    EXPECT_EQ(d.clientPort, c.clientPort);
  }
}

TEST_F(SettingsTest, NewFileHoldsTheValuesInOrderOwnerOnly) {
  auto d = LoadFresh();
  d->Save();
  // Pins the complete text, so a new setting has to be added here as well. The password does not
  // appear, and RawLogFolder is empty although the loaded record holds the settings folder in that
  // field.
  EXPECT_EQ(ReadFile(File()),
            "[PBX]\n"
            "PbxIPaddr=127.0.0.1\n"
            "PbxIPport=23\n"
            "LoginRequired=0\n"
            "Login=SMDR\n"
            "IPreconnect=1\n"
            "IPreconnectDelay=15\n"
            "StayConnected=0\n"
            "NoDataAlarmMinutes=0\n"
            "PbxInput=connect\n"
            "SerialDevice=\n"
            "SerialSpeed=9600\n"
            "SerialFormat=8N1\n"
            "SerialFlow=none\n"
            "LoginRefusedWords=WRONG,BAD,INCORRECT,DENIED,INVALID\n"
            "\n"
            "[Clients]\n"
            "ForceClientIPaddr=\n"
            "ClientIPport=4000\n"
            "AllowClients=\n"
            "CatchUpClients=\n"
            "SendTo=\n"
            "MaxClientBacklogKB=65536\n"
            "TlsIPport=\n"
            "TlsCertificate=\n"
            "TlsKey=\n"
            "TlsClientCA=\n"
            "TlsCA=\n"
            "KeepHalfClosedClients=0\n"
            "SerialOut=\n"
            "SerialOutSpeed=9600\n"
            "SerialOutFormat=8N1\n"
            "SerialOutFlow=none\n"
            "\n"
            "[System]\n"
            "RawLogEnabled=0\n"
            "RawLogFolder=\n"
            "RawLogKeepDays=0\n"
            "RawLogBacklogMB=64\n"
            "MetricsAddress=\n"
            "AskBeforeExit=1\n"
            "CloseToTray=0\n"
            "NotifyWhenHidden=1\n"
            "WindowGeometry=\n");
  EXPECT_EQ(ModeOf(File()), 0600u);
  // Nothing else is left in the folder: no temporary file, no password file.
  std::vector<std::string> names;
  // With an empty password the store has nothing to keep, so the settings file must be the only
  // entry.
  for (const auto& e : std::filesystem::directory_iterator(Folder())) names.push_back(e.path().string());
  EXPECT_EQ(names, std::vector<std::string>{File()});
}

TEST_F(SettingsTest, SaveThenLoadGivesEveryFieldBack) {
  // Saved without a Load before it, so the file is made from the record's fields alone.
  Settings d(paths_, secrets_);
  // The blanks at both ends are part of the value and must survive the file. The login below
  // brings quotes of its own, which loading would strip if Save wrote them unprotected.
  d.pbxAddress = " pbx.local ";
  d.pbxPort = 65535;
  d.loginRequired = true;
  d.login = "'quoted'";
  // Contains the characters that mean something in the settings file. It goes through the store,
  // so none of them may be changed or cut.
  d.password = "pa=ss;#[x]";
  d.reconnectWhenIdle = false;
  // Negative and still expected back unchanged: the lower limit of 0 that NoDataAlarmMinutes has
  // does not apply to this setting.
  d.idleMinutesBeforeReconnect = -2;
  d.clientListenAddress = "127.0.0.2";
  d.clientPort = 0;
  d.catchUpClients = " 127.0.0.2, ::1 ";
  d.keepHalfClosedClients = true;
  d.rawLogEnabled = true;
  d.rawLogFolder = "/srv/raw logs/";
  d.metricsAddress = "[::1]:9464";
  d.Save();
  auto back = LoadFresh();
  for (const char* f : kFields) {
    SCOPED_TRACE(f);
    EXPECT_EQ(FieldText(*back, f), FieldText(d, f));
  }
  EXPECT_EQ(ReadFile(File()).find("pa=ss"), std::string::npos);

  // An empty folder comes back as the settings folder.
  back->rawLogFolder.clear();
  // Load turned the folder into a path; clearing the field puts it back to unset, and the next
  // load fills in the default again.
  back->Save();
  EXPECT_EQ(LoadFresh()->rawLogFolder, Folder());
}

TEST_F(SettingsTest, DontAskAgainWritesItsOneKeyAndLeavesTheRest) {
  WriteSettings(
      "; mine\n"
      "[PBX]\n"
      "PbxIPaddr=10.1.1.1\n"
      "[System]\n"
      "CloseToTray=1\n");
  auto d = LoadFresh();
  EXPECT_TRUE(d->askBeforeExit);
  EXPECT_TRUE(d->closeToTray);
  // A changed field that must not reach the file, because SaveAskBeforeExit writes only its own
  // key.
  d->pbxAddress = "not saved";
  d->askBeforeExit = false;
  d->SaveAskBeforeExit();
  // The new key joins the end of the [System] section that is already there. The comment, the
  // order and the other lines stay as they were.
  EXPECT_EQ(ReadFile(File()),
            "; mine\n"
            "[PBX]\n"
            "PbxIPaddr=10.1.1.1\n"
            "[System]\n"
            "CloseToTray=1\n"
            "AskBeforeExit=0\n");
  EXPECT_FALSE(LoadFresh()->askBeforeExit);
}

TEST_F(SettingsTest, WindowGeometryIsWrittenAloneAndOnlyIntoAFileThatExists) {
  // A first start has no file: a window closed then must not make one (the next start
  // would no longer be a first start).
  {
    // Loading has created the folder by now, so the missing file is the only thing that can hold
    // SaveWindowGeometry back.
    auto d = LoadFresh();
    d->windowGeometry = "10,20,442,251";
    d->SaveWindowGeometry();
    EXPECT_FALSE(std::filesystem::exists(File()));
  }
  WriteSettings(
      "[PBX]\n"
      "PbxIPaddr=10.1.1.1\n");
  auto d = LoadFresh();
  EXPECT_EQ(d->windowGeometry, "");
  d->pbxAddress = "not saved";
  d->windowGeometry = "10,20,442,251";
  d->SaveWindowGeometry();
  // The file has no [System] section, so one is added at the end, set off by a blank line.
  EXPECT_EQ(ReadFile(File()),
            "[PBX]\n"
            "PbxIPaddr=10.1.1.1\n"
            "\n"
            "[System]\n"
            "WindowGeometry=10,20,442,251\n");
  EXPECT_EQ(LoadFresh()->windowGeometry, "10,20,442,251");
}

TEST_F(SettingsTest, SaveKeepsUnknownKeysSectionsAndComments) {
  WriteSettings(
      "; written by hand\n"
      "[PBX]\n"
      "PbxIPaddr=10.1.1.1\n"
      "Extra=keep me\n"
      "\n"
      "[Mine]\n"
      "# my own notes\n"
      "Colour=blue\n"
      "\n"
      "[clients]\n"
      "ClientIPport=5000\n");
  auto d = LoadFresh();
  // Only this value differs from the file; the other changes in the result are keys that were
  // missing.
  d->clientPort = 5001;
  d->Save();
  // Known keys that exist are updated where they stand, and missing ones follow at the end of
  // their section, before its blank line. ClientIPport therefore comes first in [clients], ahead
  // of ForceClientIPaddr, and the section keeps its lower-case name instead of getting a second
  // one. [System] did not exist and is appended whole.
  EXPECT_EQ(ReadFile(File()),
            "; written by hand\n"
            "[PBX]\n"
            "PbxIPaddr=10.1.1.1\n"
            "Extra=keep me\n"
            "PbxIPport=23\n"
            "LoginRequired=0\n"
            "Login=SMDR\n"
            "IPreconnect=1\n"
            "IPreconnectDelay=15\n"
            "StayConnected=0\n"
            "NoDataAlarmMinutes=0\n"
            "PbxInput=connect\n"
            "SerialDevice=\n"
            "SerialSpeed=9600\n"
            "SerialFormat=8N1\n"
            "SerialFlow=none\n"
            "LoginRefusedWords=WRONG,BAD,INCORRECT,DENIED,INVALID\n"
            "\n"
            "[Mine]\n"
            "# my own notes\n"
            "Colour=blue\n"
            "\n"
            "[clients]\n"
            "ClientIPport=5001\n"
            "ForceClientIPaddr=\n"
            "AllowClients=\n"
            "CatchUpClients=\n"
            "SendTo=\n"
            "MaxClientBacklogKB=65536\n"
            "TlsIPport=\n"
            "TlsCertificate=\n"
            "TlsKey=\n"
            "TlsClientCA=\n"
            "TlsCA=\n"
            "KeepHalfClosedClients=0\n"
            "SerialOut=\n"
            "SerialOutSpeed=9600\n"
            "SerialOutFormat=8N1\n"
            "SerialOutFlow=none\n"
            "\n"
            "[System]\n"
            "RawLogEnabled=0\n"
            "RawLogFolder=\n"
            "RawLogKeepDays=0\n"
            "RawLogBacklogMB=64\n"
            "MetricsAddress=\n"
            "AskBeforeExit=1\n"
            "CloseToTray=0\n"
            "NotifyWhenHidden=1\n"
            "WindowGeometry=\n");
}

TEST_F(SettingsTest, SaveMakesAnExistingFileOwnerOnly) {
  // The file is made readable for others first, so the 0600 below can only come from Save.
  WriteSettings("[PBX]\nLogin=x\n");
  ::chmod(File().c_str(), 0644);
  LoadFresh()->Save();
  EXPECT_EQ(ModeOf(File()), 0600u);
}

TEST_F(SettingsTest, PasswordOfAnOlderFileMovesToTheProtectedStorage) {
  // The password is quoted as an older file may have it; loading removes the quotes, so the store
  // receives the bare text.
  WriteSettings("[PBX]\nLogin=op\nPassword='old secret'\nPbxIPport=24\n");
  std::vector<std::pair<ReportKind, std::string>> told;
  auto d = std::make_unique<Settings>(paths_, secrets_);
  d->onReport = [&](ReportKind kind, const std::string& text) { told.emplace_back(kind, text); };
  d->Load();
  EXPECT_EQ(d->password, "old secret");
  EXPECT_TRUE(told.empty());  // nothing came from the store yet

  // Save moves the password: it writes it to the store and drops the key from the settings file.
  // The port beside it has to survive, which the second record checks.
  d->Save();
  const std::string text = ReadFile(File());
  EXPECT_EQ(text.find("Password"), std::string::npos) << text;
  EXPECT_EQ(text.find("old secret"), std::string::npos) << text;
  EXPECT_EQ(ReadFile(SecretFile()), "old secret");
  EXPECT_EQ(ModeOf(SecretFile()), 0600u);
  // The one message names the file that now holds the password, but must not contain the password
  // itself.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, ReportKind::kMessage);
  EXPECT_NE(told[0].second.find(SecretFile()), std::string::npos) << told[0].second;
  EXPECT_EQ(told[0].second.find("old secret"), std::string::npos);

  // The same run (the same store) told it once: a reload or the dialog's next OK is quiet.
  told.clear();
  // A new record on the same store. Since it stays quiet, what was already told has to be
  // remembered in the store and not in the record.
  auto back = std::make_unique<Settings>(paths_, secrets_);
  back->onReport = [&](ReportKind kind, const std::string& text) { told.emplace_back(kind, text); };
  back->Load();
  EXPECT_EQ(back->password, "old secret");
  EXPECT_EQ(back->pbxPort, 24);
  EXPECT_TRUE(told.empty());
  back->Save();
  EXPECT_TRUE(told.empty());

  // The next run tells it again, once.
  SystemSecretStore nextRun(paths_.SecretFallbackFile(), paths_.SettingsFile());
  Settings next(paths_, nextRun);
  next.onReport = [&](ReportKind kind, const std::string& text) { told.emplace_back(kind, text); };
  next.Load();
  // The second load checks that the message is not repeated within this run; the list below must
  // still hold one entry.
  next.Load();
  EXPECT_EQ(next.password, "old secret");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, ReportKind::kMessage);
  EXPECT_NE(told[0].second.find(SecretFile()), std::string::npos);
}

TEST_F(SettingsTest, StoredPasswordWinsOverAnOlderFileValue) {
  WriteSettings("[PBX]\nPassword=from file\n");
  // Stored before the load, so both places hold a password and only the order of preference
  // decides.
  secrets_.StorePassword("stored");
  EXPECT_EQ(LoadFresh()->password, "stored");
}

TEST_F(SettingsTest, ClearedPasswordLeavesNoCopy) {
  WriteSettings("[PBX]\nPassword=old\n");
  auto d = LoadFresh();
  // Moves the old password into the secret file; the ASSERT below makes sure there is something to
  // delete.
  d->Save();
  ASSERT_TRUE(std::filesystem::exists(SecretFile()));
  d->password.clear();
  d->Save();
  EXPECT_FALSE(std::filesystem::exists(SecretFile()));
  // Neither the secret file nor the settings file may bring the old password back, so this load
  // has to find nothing in both.
  EXPECT_EQ(LoadFresh()->password, "");
}

TEST_F(SettingsTest, SaveIntoFolderThatCannotBeCreatedFailsNamingItAndKeepsValues) {
  // The folder's parent is a regular file: no one, root included, can create it.
  WriteFile(tmp_.path() / "blocker", "x");
  // Overrides the fixture's variable for this test. The Paths object below has to be built after
  // it; the fixture's paths_ still points to the old folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp_.str() + "/blocker/cfg");
  const Paths paths("tarvex");
  SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
  Settings d(paths, secrets);
  d.Load();  // a missing file is no error, even where no folder can be made
  d.pbxAddress = "edited";
  d.password = "pw";
  d.clientPort = 4100;
  try {
    d.Save();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The error has to name the folder that could not be made, so that the user knows where to
    // look.
    EXPECT_NE(std::string(e.what()).find(tmp_.str() + "/blocker/cfg/tarvex"), std::string::npos) << e.what();
  }
  // A failed Save must leave the record as edited, so that the values can be saved again
  // elsewhere.
  EXPECT_EQ(d.pbxAddress, "edited");
  EXPECT_EQ(d.password, "pw");
  EXPECT_EQ(d.clientPort, 4100);
  EXPECT_EQ(ReadFile(tmp_.path() / "blocker"), "x");
}

TEST_F(SettingsTest, SaveIntoReadOnlyFolderFailsNamingItAndKeepsTheFile) {
  WriteSettings("[PBX]\nLogin=before\n");
  ::chmod(Folder().c_str(), 0500);
  // Without a password only the settings file is written; with one, the owner-only
  // password file beside it first.
  for (const std::string password : {"", "typed"}) {
    SCOPED_TRACE("password '" + password + "'");
    auto d = LoadFresh();
    d->login = "after";
    d->password = password;
    d->clientPort = 4100;
    {
      // Mode bits do not hold root back, so the Save runs under OrdinaryUser and the test is
      // skipped where that reports a failure. The inner block ends its effect before the checks
      // below.
      OrdinaryUser user(tmp_.path());
      if (!user.Failure().empty()) GTEST_SKIP() << user.Failure();
      try {
        d->Save();
        // Not FAIL, so the round with a password still runs when the one without it goes wrong.
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(tmp_.str() + "/config/tarvex"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(d->login, "after");
    EXPECT_EQ(d->password, password);
    EXPECT_EQ(d->clientPort, 4100);
    EXPECT_EQ(ReadFile(File()), "[PBX]\nLogin=before\n");
    // Nothing was left in the folder: no temporary file, no password file.
    std::vector<std::string> names;
    // Lists the whole folder, because a stray temporary file could have any name.
    for (const auto& e : std::filesystem::directory_iterator(Folder())) names.push_back(e.path().string());
    EXPECT_EQ(names, std::vector<std::string>{File()});
  }
}

TEST_F(SettingsTest, SettingsFileThatCannotBeReadIsAnErrorAndIsNeverReplaced) {
  // A folder where the file should be: unreadable as a file for root too.
  std::filesystem::create_directories(File());
  // A file inside shows whether the folder was emptied or swapped, not just whether something
  // still exists under that name.
  WriteFile(File() + "/inside", "keep");
  Settings d(paths_, secrets_);
  try {
    d.Load();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(File()), std::string::npos) << e.what();
  }
  // Unlike a missing file, an unreadable one must not be taken for a first start with defaults.
  EXPECT_EQ(d.pbxAddress, "");  // no defaults were filled in
  d.pbxAddress = "x";
  // Save has to fail too. It merges into the existing file, and writing from the record alone
  // would lose what it could not read.
  EXPECT_THROW(d.Save(), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(File()));
  EXPECT_EQ(ReadFile(File() + "/inside"), "keep");
}

TEST_F(SettingsTest, SettingsFileWithoutReadRightsIsNeverReplaced) {
  // Mode 0200 below allows writing but not reading, so an attempt to overwrite the file would
  // succeed where reading fails.
  WriteSettings("[PBX]\nLogin=mine\n");
  ::chmod(File().c_str(), 0200);
  Settings d(paths_, secrets_);
  {
    // Root could read the file in spite of its mode, and the load would not fail then.
    OrdinaryUser user(tmp_.path());
    if (!user.Failure().empty()) GTEST_SKIP() << user.Failure();
    try {
      d.Load();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(File()), std::string::npos) << e.what();
    }
    EXPECT_EQ(d.login, "");  // no defaults were filled in
    d.login = "x";
    // A caller may ignore the failed load and save anyway; the refusal has to come from Save
    // itself.
    try {
      d.Save();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(File()), std::string::npos) << e.what();
    }
  }
  ::chmod(File().c_str(), 0600);
  // The mode was opened up again just before, since ReadFile could not read the file otherwise.
  EXPECT_EQ(ReadFile(File()), "[PBX]\nLogin=mine\n");
  EXPECT_EQ(ModeOf(File()), 0600u);
}

TEST_F(SettingsTest, SaveThatRunsOutOfSpaceKeepsTheOldFileWhole) {
  WriteSettings("[PBX]\nLogin=before\n");
  auto d = LoadFresh();
  d->login = "after";
  {
    // The old file has 19 bytes and fits, but a full set of keys takes several hundred, so the
    // write fails partway.
    FileSizeLimit limit(40);  // less than the new file needs
    try {
      d->Save();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(File()), std::string::npos) << e.what();
    }
  }
  // Whole and unchanged means that Save may not write over the old file directly; the listing
  // below shows that no half-written file is left beside it.
  EXPECT_EQ(ReadFile(File()), "[PBX]\nLogin=before\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder())) names.push_back(e.path().string());
  EXPECT_EQ(names, std::vector<std::string>{File()});
  // With room again the same values are saved.
  d->Save();
  // The failed attempt left the record usable, so saving it again needs no new load.
  EXPECT_EQ(LoadFresh()->login, "after");
}

TEST_F(SettingsTest, LineBreakInAValueFailsTheSaveAndKeepsTheFile) {
  WriteSettings("[PBX]\nLogin=before\n");
  auto d = LoadFresh();
  // Written as it is, this value would end its line and add a section and a Password key of its
  // own. Save has to refuse it instead of cutting or changing it.
  d->login = "x\n[PBX]\nPassword=injected";
  try {
    d->Save();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(File()), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(File()), "[PBX]\nLogin=before\n");
}

TEST_F(SettingsTest, PbxInputAndItsSerialLineAreReadOrRefusedNamingTheSetting) {
  struct Case {
    const char* name;
    std::string pbx;      // lines of [PBX]
    std::string refusal;  // "" when it loads; else the start of the error
    PbxInputKind kind = PbxInputKind::kConnect;
    // Cases that do not use a serial line keep this default, which must equal what PbxInput leaves
    // in the caller's line.
    SerialLine line{};
  };
  // A format is data bits, parity letter and stop bits in either case: "7e2" gives 7, 'E', 2. Data
  // bits of 4, 3 stop bits or a fourth character are refused. A speed has to be one the system
  // offers, so 9600 passes and 9601 does not. Empty values count as missing and give 9600 and 8N1
  // without flow control.
  const Case cases[] = {
      {"no setting: connect", "", ""},
      {"listen in capitals", "PbxInput=LISTEN\n", "", PbxInputKind::kListen},
      {"serial defaults", "PbxInput=serial\nSerialDevice=/dev/ttyUSB0\n", "", PbxInputKind::kSerial,
       SerialLine{9600, 8, 'N', 1, SerialFlow::kNone}},
      {"serial set",
       "PbxInput=serial\nSerialDevice=/dev/ttyS0\nSerialSpeed=1200\nSerialFormat=7e2\nSerialFlow=XonXoff\n",
       "", PbxInputKind::kSerial, SerialLine{1200, 7, 'E', 2, SerialFlow::kXonXoff}},
      {"fastest",
       "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=4000000\nSerialFormat=5O1\nSerialFlow=rtscts\n", "",
       PbxInputKind::kSerial, SerialLine{4000000, 5, 'O', 1, SerialFlow::kRtsCts}},
      {"slowest", "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=50\n", "", PbxInputKind::kSerial,
       SerialLine{50, 8, 'N', 1, SerialFlow::kNone}},
      // Serial settings are checked only when the line is used.
      {"connect ignores the line", "SerialSpeed=abc\nSerialFormat=9X3\n", ""},
      {"junk input", "PbxInput=junk\n",
       "Settings: [PBX] PbxInput=junk is not one of connect, listen, serial"},
      {"empty values are the defaults", "PbxInput=\n", ""},
      {"empty serial values are the defaults",
       "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=\nSerialFormat=\nSerialFlow=\n", "",
       PbxInputKind::kSerial, SerialLine{9600, 8, 'N', 1, SerialFlow::kNone}},
      {"no device", "PbxInput=serial\n", "Settings: [PBX] SerialDevice= is empty"},
      {"speed abc", "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=abc\n",
       "Settings: [PBX] SerialSpeed=abc is not a line speed"},
      {"speed 0", "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=0\n",
       "Settings: [PBX] SerialSpeed=0 is not a line speed"},
      {"speed too high", "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=99999999\n",
       "Settings: [PBX] SerialSpeed=99999999 is not a line speed"},
      {"speed the system has not", "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=9601\n",
       "Settings: [PBX] SerialSpeed=9601 is not a line speed"},
      {"negative speed", "PbxInput=serial\nSerialDevice=/dev/x\nSerialSpeed=-9600\n",
       "Settings: [PBX] SerialSpeed=-9600 is not a line speed"},
      {"format 9X3", "PbxInput=serial\nSerialDevice=/dev/x\nSerialFormat=9X3\n",
       "Settings: [PBX] SerialFormat=9X3 is not a format"},
      {"format 4N1", "PbxInput=serial\nSerialDevice=/dev/x\nSerialFormat=4N1\n",
       "Settings: [PBX] SerialFormat=4N1 is not a format"},
      {"format 8N3", "PbxInput=serial\nSerialDevice=/dev/x\nSerialFormat=8N3\n",
       "Settings: [PBX] SerialFormat=8N3 is not a format"},
      {"format too long", "PbxInput=serial\nSerialDevice=/dev/x\nSerialFormat=8N11\n",
       "Settings: [PBX] SerialFormat=8N11 is not a format"},
      {"flow junk", "PbxInput=serial\nSerialDevice=/dev/x\nSerialFlow=hardware\n",
       "Settings: [PBX] SerialFlow=hardware is not one of none, xonxoff, rtscts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings("[PBX]\n" + c.pbx);
    Settings d(paths_, secrets_);
    try {
      d.Load();
      // Reached only when Load accepted the file, so a case that expects a refusal fails here.
      EXPECT_EQ(c.refusal, "") << "loaded";
      SerialLine line;
      EXPECT_EQ(d.PbxInput(&line), c.kind);
      EXPECT_EQ(line, c.line);
    } catch (const std::runtime_error& e) {
      // Compares just the start, so a message may go on with advice. With an empty refusal this is
      // always equal, which is why the next check is needed to catch an error nobody expected.
      EXPECT_EQ(std::string(e.what()).substr(0, c.refusal.size()), c.refusal) << e.what();
      EXPECT_NE(c.refusal, "") << e.what();
    }
  }
}

TEST_F(SettingsTest, SerialOutIsReadOrRefusedNamingTheSetting) {
  struct Case {
    const char* name;
    std::string clients;  // lines of [Clients]
    std::string refusal;  // "" when it loads; else the start of the error
    // Empty when no output is set up. The first member of a target is true for a value that begins
    // with "pty:", and the path is kept without that prefix.
    std::optional<SerialOutTarget> target;
  };
  // The second case shows that a bad speed does no harm while SerialOut is empty. Once it is set,
  // the path must be absolute, also behind "pty:", and the line settings follow the same rules as
  // those of the PBX line.
  const Case cases[] = {
      {"none", "", "", std::nullopt},
      {"empty", "SerialOut=\nSerialOutSpeed=abc\n", "", std::nullopt},
      {"a device at the defaults", "SerialOut=/dev/ttyUSB1\n", "",
       SerialOutTarget{false, "/dev/ttyUSB1", SerialLine{9600, 8, 'N', 1, SerialFlow::kNone}}},
      {"a pseudo-terminal, set",
       "SerialOut=pty:/run/tarvex/smdr\nSerialOutSpeed=1200\nSerialOutFormat=7E1\nSerialOutFlow=rtscts\n", "",
       SerialOutTarget{true, "/run/tarvex/smdr", SerialLine{1200, 7, 'E', 1, SerialFlow::kRtsCts}}},
      {"a relative device", "SerialOut=ttyUSB1\n",
       "Settings: [Clients] SerialOut=ttyUSB1 is not a device's path", std::nullopt},
      {"pty without a path", "SerialOut=pty:\n", "Settings: [Clients] SerialOut=pty: is not a device's path",
       std::nullopt},
      {"pty with a relative path", "SerialOut=pty:smdr\n", "Settings: [Clients] SerialOut=pty:smdr is not",
       std::nullopt},
      {"speed", "SerialOut=/dev/x\nSerialOutSpeed=9601\n",
       "Settings: [Clients] SerialOutSpeed=9601 is not a line speed", std::nullopt},
      {"format", "SerialOut=/dev/x\nSerialOutFormat=9X3\n",
       "Settings: [Clients] SerialOutFormat=9X3 is not a format", std::nullopt},
      {"flow", "SerialOut=/dev/x\nSerialOutFlow=hardware\n",
       "Settings: [Clients] SerialOutFlow=hardware is not one of none, xonxoff, rtscts", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings("[Clients]\n" + c.clients);
    Settings d(paths_, secrets_);
    try {
      d.Load();
      EXPECT_EQ(c.refusal, "") << "loaded";
      // Compares the optional as a whole, so an unexpected target fails just like a wrong one.
      EXPECT_EQ(d.SerialOut(), c.target);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.refusal.size()), c.refusal) << e.what();
      EXPECT_NE(c.refusal, "") << e.what();
    }
  }
}

TEST_F(SettingsTest, TlsClientPortIsReadOrRefusedNamingTheSetting) {
  struct Case {
    const char* name;
    std::string clients;  // lines of [Clients]
    std::string refusal;  // "" when it loads; else the start of the error
    // Empty means no TLS port at all, whereas 0 asks the system to pick a free one; the two must
    // not be mixed up.
    std::optional<int32_t> port;
  };
  // Added to the cases with a port, so that the port itself decides the outcome. The tests do not
  // create these files, so loading must not depend on their being there.
  const std::string files = "TlsCertificate=/etc/tarvex/relay.pem\nTlsKey=/etc/tarvex/relay.key\n";
  // A bad value refuses the file instead of falling back to a default, and text gets the same
  // words as a number out of range. The last case names a certificate but no key, and one without
  // the other is not enough.
  const Case cases[] = {
      {"none", "", "", std::nullopt},
      {"empty", "TlsIPport=\n", "", std::nullopt},
      {"a port", "TlsIPport=4443\n" + files, "", 4443},
      {"the system's pick", "TlsIPport=0\n" + files, "", 0},
      {"not a number", "TlsIPport=tls\n" + files, "Settings: [Clients] TlsIPport=tls is not a port",
       std::nullopt},
      {"too large", "TlsIPport=65536\n" + files, "Settings: [Clients] TlsIPport=65536 is not a port",
       std::nullopt},
      {"negative", "TlsIPport=-1\n" + files, "Settings: [Clients] TlsIPport=-1 is not a port", std::nullopt},
      {"no key", "TlsIPport=4443\nTlsCertificate=/etc/tarvex/relay.pem\n",
       "Settings: [Clients] TlsIPport=4443 needs TlsCertificate and TlsKey", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings("[Clients]\n" + c.clients);
    Settings d(paths_, secrets_);
    try {
      d.Load();
      EXPECT_EQ(c.refusal, "") << "loaded";
      // Asked on the same record right after loading, so the getter has to agree with the check
      // made by Load.
      EXPECT_EQ(d.TlsClientPort(), c.port);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.refusal.size()), c.refusal) << e.what();
      EXPECT_NE(c.refusal, "") << e.what();
    }
  }
}

TEST_F(SettingsTest, LoginRefusedWordsAreReadAsWordsAndNoWordsGiveTheDefault) {
  const std::vector<std::string> defaults = {"WRONG", "BAD", "INCORRECT", "DENIED", "INVALID"};
  struct Case {
    const char* name;
    std::string pbx;
    std::vector<std::string> words;
  };
  // The list is split at commas, blanks around each word are removed and letters become capitals.
  // " wrong , Zugang verweigert" gives two entries, since the blank inside the second one stays. A
  // list of commas alone leaves no words and counts as empty.
  const Case cases[] = {
      {"missing: the default", "", defaults},
      {"the setting's own words",
       "LoginRefusedWords= wrong , Zugang verweigert\n",
       {"WRONG", "ZUGANG VERWEIGERT"}},
      {"empty: the default", "LoginRefusedWords=\n", defaults},
      {"commas alone: the default", "LoginRefusedWords=, ,\n", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings("[PBX]\n" + c.pbx);
    EXPECT_EQ(LoadFresh()->LoginRefusedWords(), c.words);
  }
}

TEST_F(SettingsTest, BadInputLoadsWithDefaults) {
  // 1 << 20 is 1,048,576 characters, which the login must hold without being cut.
  const std::string huge(1 << 20, 'A');
  struct Case {
    const char* name;
    std::string text;
    std::string login;  // expected Login
    int32_t port;       // expected PbxIPport
  };
  // Lines that make no sense are passed over: "[PBX" without its bracket opens no section, and
  // keys ahead of the first section do not count. In the binary case the first [PBX] has other
  // bytes before it, so the second one opens the section. The login keeps its NUL and 0xfe bytes,
  // while the port's two control bytes are no number and give 23.
  const Case cases[] = {
      {"garbage lines", "]]]\n[\n=\n==x\n[PBX\nno equals here\n[PBX]\nPbxIPport=24\n", "SMDR", 24},
      {"binary bytes", Bytes("\x00\xff\x01[PBX]\x00\n[PBX]\nLogin=a\x00\xfe\nPbxIPport=\x01\x02\n"),
       Bytes("a\x00\xfe"), 23},
      {"duplicate keys", "[PBX]\nLogin=first\nLogin=second\n[PBX]\nLogin=third\n", "first", 23},
      {"no sections", "Login=x\nPbxIPport=99\n", "SMDR", 23},
      {"enormous value", "[PBX]\nLogin=" + huge + "\nPbxIPport=25\n", huge, 25},
      {"enormous number", "[PBX]\nPbxIPport=" + std::string(100000, '9') + "\n", "SMDR", 23},
      {"only a line end", "\n", "SMDR", 23},
      {"no line end at all", std::string(70000, 'z'), "SMDR", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.text);
    auto d = LoadFresh();
    EXPECT_EQ(d->login, c.login);
    EXPECT_EQ(d->pbxPort, c.port);
    EXPECT_EQ(d->clientPort, 4000);
    // And such a file can be saved over, keeping what it held.
    d->Save();
    // Loading again shows that Save can write odd values, such as the one with a NUL or the
    // million letters, so that they read back the same.
    EXPECT_EQ(LoadFresh()->login, c.login);
  }
}

TEST_F(SettingsTest, ConfigFileOptionPlacesEverythingBesideIt) {
  // The folder "etc" does not exist yet, so Load has to create it here instead of the usual one.
  const std::string file = tmp_.str() + "/etc/relay.ini";
  const Paths paths("tarvex", file);
  SystemSecretStore secrets(paths.SecretFallbackFile(), paths.SettingsFile());
  Settings d(paths, secrets);
  d.Load();
  // Without a configured folder the raw log goes beside the chosen file, with a slash at the end
  // as for the normal settings folder.
  EXPECT_EQ(d.rawLogFolder, tmp_.str() + "/etc/");
  d.password = "p";
  d.Save();
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  // The password file takes its name from the settings file: relay.ini becomes relay.secret.
  EXPECT_EQ(ReadFile(tmp_.str() + "/etc/relay.secret"), "p");
  // The folder under XDG_CONFIG_HOME must not appear as a side effect when another file is chosen.
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

}  // namespace
}  // namespace tarvex
