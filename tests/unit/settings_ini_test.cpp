/*
 * Checks how IniFile parses, edits and stores settings text, and how Paths derives file locations.
 * The text tests parse a string, read or change keys in memory and compare Text(); several parse
 * that output again, so reading and writing are held to the same rules. The file tests use real
 * folders and permission bits, and separate an absent file, which reads as empty, from an
 * unreadable one, which throws. The path tests compare strings built from the environment, a given
 * settings file or argv[0].
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "FileMode.h"
#include "OrdinaryUser.h"
#include "TestSupport.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"

namespace tarvex {
namespace {

using test::ModeOf;
using test::OrdinaryUser;
using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// The defaults passed below, "def" and -7, are stored in no row, so seeing one of them proves the
// fallback was taken. The boolean default is true, so a row expecting false proves that the stored
// value decided.
TEST(IniFileTest, ReadsValuesByTheRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string expectString;  // ReadString("S", "K", "def")
    // The whole value has to be a number that fits int32_t, or the default comes back: 2147483647
    // is read, 2147483648 gives -7 instead of wrapping, and 12a gives -7 instead of 12.
    int32_t expectInt;         // ReadInteger("S", "K", -7)
    // In these rows a stored value that is not empty counts as true exactly when it starts with 1
    // after quotes are removed: 1, 10, "15" and even 12a are true, while +12, 42 and the word true
    // are false. An empty or missing value gives the default.
    bool expectBool;           // ReadBool("S", "K", true)
  };
  // Quotes are stripped only as a matching pair, so a lone or mixed quote stays in the value. A
  // section may come in pieces: with K absent from the first [S], the search goes on to the second
  // and finds 3. The row with a NUL passes its lengths (10 and 3) because a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"missing key", "[S]\nOther=1\n", "def", -7, true},
      {"missing section", "[T]\nK=1\n", "def", -7, true},
      {"empty value", "[S]\nK=\n", "", -7, true},
      {"plain", "[S]\nK=abc\n", "abc", -7, false},
      {"integer", "[S]\nK=42\n", "42", 42, false},
      {"negative", "[S]\nK=-12\n", "-12", -12, false},
      {"plus sign", "[S]\nK=+12\n", "+12", 12, false},
      {"above 16 bits", "[S]\nK=70000\n", "70000", 70000, false},
      {"int32 max", "[S]\nK=2147483647\n", "2147483647", 2147483647, false},
      {"int32 min", "[S]\nK=-2147483648\n", "-2147483648", INT32_MIN, false},
      {"too big", "[S]\nK=2147483648\n", "2147483648", -7, false},
      {"far too big", "[S]\nK=99999999999999999999999\n", "99999999999999999999999", -7, false},
      {"not a number", "[S]\nK=12a\n", "12a", -7, true},
      {"sign only", "[S]\nK=-\n", "-", -7, false},
      {"one", "[S]\nK=1\n", "1", 1, true},
      {"ten", "[S]\nK=10\n", "10", 10, true},
      {"true is false", "[S]\nK=true\n", "true", -7, false},
      {"zero", "[S]\nK=0\n", "0", 0, false},
      {"single quotes", "[S]\nK='smdr'\n", "smdr", -7, false},
      {"double quotes", "[S]\nK=\"smdr\"\n", "smdr", -7, false},
      {"quoted number", "[S]\nK=\"15\"\n", "15", 15, true},
      {"empty quotes", "[S]\nK=''\n", "", -7, true},
      {"one quote", "[S]\nK='\n", "'", -7, false},
      {"mixed quotes", "[S]\nK='smdr\"\n", "'smdr\"", -7, false},
      {"inner quotes kept", "[S]\nK=a'b'c\n", "a'b'c", -7, false},
      {"case of names", "[s]\nk=9\n", "9", 9, false},
      {"spaces around", "[ S ]\n  K  =  5  \n", "5", 5, false},
      {"CRLF", "[S]\r\nK=abc\r\n", "abc", -7, false},
      {"first duplicate wins", "[S]\nK=1\nK=2\n", "1", 1, true},
      {"section appears twice", "[S]\nA=1\n[T]\nK=5\n[S]\nK=3\n", "3", 3, false},
      {"value holds =", "[S]\nK=a=b\n", "a=b", -7, false},
      {"comment is not a key", "[S]\n;K=1\n#K=2\n", "def", -7, true},
      {"no final line end", "[S]\nK=8", "8", 8, false},
      {"byte-order mark", "\xEF\xBB\xBF[S]\r\nK=6\r\n", "6", 6, false},
      {"byte-order mark not at the start", "[T]\n\xEF\xBB\xBF[S]\nK=6\n", "def", -7, true},
      {"NUL in a value", std::string("[S]\nK=a\0b\n", 10), std::string("a\0b", 3), -7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IniFile ini = IniFile::Parse(c.text);
    EXPECT_EQ(ini.ReadString("S", "K", "def"), c.expectString);
    EXPECT_EQ(ini.ReadInteger("S", "K", -7), c.expectInt);
    EXPECT_EQ(ini.ReadBool("S", "K", true), c.expectBool);
  }
}

TEST(IniFileTest, RewriteKeepsUnknownLinesInPlace) {
  const std::string before =
      "; settings\n"
      "[A]\n"
      "Keep=1\n"
      "K=old\n"
      "# note\n"
      "garbage line\n"
      "\n"
      "[Other]\n"
      "X = y \n";
  IniFile ini = IniFile::Parse(before);
  ini.WriteString("a", "k", "new");  // other case: the file's spelling stays
  // A new key goes after the section's last line that is not blank, so Added lands below "garbage
  // line" and the blank line still separates [A] from [Other].
  ini.WriteInteger("A", "Added", -3);
  ini.WriteBool("Other", "B", true);
  ini.WriteString("New", "N", "v");
  // Only the changed value differs in an existing line: K keeps its capital and "X = y " keeps its
  // spaces. A section that did not exist is appended at the end after a blank line, and a boolean
  // is stored as 1.
  EXPECT_EQ(ini.Text(),
            "; settings\n"
            "[A]\n"
            "Keep=1\n"
            "K=new\n"
            "# note\n"
            "garbage line\n"
            "Added=-3\n"
            "\n"
            "[Other]\n"
            "X = y \n"
            "B=1\n"
            "\n"
            "[New]\n"
            "N=v\n");
}

TEST(IniFileTest, LeadingByteOrderMarksAreSkippedAndSurviveTheRewrite) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
    std::string expectAddr;  // ReadString("PBX", "PbxIPaddr", "def")
    std::string expectText;  // Text() before any change
  };
  // Text() ends every line with a bare LF, including a last line that had no ending, so the CRLF
  // row and the "sasa" row expect text slightly different from their input. The marks themselves
  // must come back in the same number.
  const Case cases[] = {
      {"one mark", bom + "[PBX]\nPbxIPaddr=a\n", "a", bom + "[PBX]\nPbxIPaddr=a\n"},
      {"two marks", bom + bom + "[PBX]\nPbxIPaddr=b\n", "b", bom + bom + "[PBX]\nPbxIPaddr=b\n"},
      {"three marks and CRLF", bom + bom + bom + "[PBX]\r\nPbxIPaddr=c\r\n", "c",
       bom + bom + bom + "[PBX]\nPbxIPaddr=c\n"},
      {"two marks before text", bom + bom + "sasa", "def", bom + bom + "sasa\n"},
      {"marks only", bom + bom, "def", bom + bom + "\n"},
      {"marks on a line of their own", bom + bom + "\n[PBX]\nPbxIPaddr=d\n", "d",
       bom + bom + "\n[PBX]\nPbxIPaddr=d\n"},
      {"a mark after the first line is text", "[T]\n" + bom + "[PBX]\nPbxIPaddr=e\n", "def",
       "[T]\n" + bom + "[PBX]\nPbxIPaddr=e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile ini = IniFile::Parse(c.text);
    EXPECT_EQ(ini.ReadString("PBX", "PbxIPaddr", "def"), c.expectAddr);
    EXPECT_EQ(ini.Text(), c.expectText);
    // What is written reads the same and is written the same again.
    const IniFile again = IniFile::Parse(ini.Text());
    EXPECT_EQ(again.ReadString("PBX", "PbxIPaddr", "def"), c.expectAddr);
    EXPECT_EQ(again.Text(), c.expectText);
    // A change leaves the start of the file as it was.
    ini.WriteString("PBX", "PbxIPport", "1234");
    const std::string changed = ini.Text();
    // Just the first line is compared, because the new key may add lines further down, or a whole
    // [PBX] section where none was recognised.
    EXPECT_EQ(changed.substr(0, c.expectText.find('\n')), c.expectText.substr(0, c.expectText.find('\n')));
    EXPECT_EQ(IniFile::Parse(changed).ReadString("PBX", "PbxIPport", "def"), "1234");
    // In the last row the marked [PBX] line is plain text, so PbxIPaddr=e belongs to [T]. Writing
    // the port creates a real [PBX] section, and the address must still read as def there.
    EXPECT_EQ(IniFile::Parse(changed).ReadString("PBX", "PbxIPaddr", "def"), c.expectAddr);
  }
}

TEST(IniFileTest, DeleteKeyRemovesEveryCopyAndOnlyInItsSection) {
  // Names match without regard to case, so both P=1 and p=3 go. Removing just the first would let
  // the later duplicate take effect, since reads use the first copy found.
  IniFile ini = IniFile::Parse("[A]\nP=1\nQ=2\np=3\n[B]\nP=4\n");
  ini.DeleteKey("A", "P");
  EXPECT_EQ(ini.Text(), "[A]\nQ=2\n[B]\nP=4\n");
}

TEST(IniFileTest, ValuesThatParsingWouldChangeReadBackUnchanged) {
  // Parsing trims outer spaces and strips paired quotes, so these values need protection when
  // written. The empty string must come back as empty, not as the default. The check goes through
  // a full write and parse and leaves the stored form open.
  const std::string values[] = {
      "", " lead", "trail ", "'q'", "\"dq\"", "'", "a=b", "x\ty", std::string("nul\0byte", 8), "\xff\xfe"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    IniFile ini;
    ini.WriteString("S", "K", v);
    EXPECT_EQ(IniFile::Parse(ini.Text()).ReadString("S", "K", "def"), v);
  }
}

TEST(IniFileTest, LineBreakInValueIsRefused) {
  IniFile ini;
  // Written as is, the break would end the line and the rest would be read as a section [X] with
  // its own key.
  EXPECT_THROW(ini.WriteString("S", "K", "a\n[X]\nPassword=p"), std::invalid_argument);
  EXPECT_THROW(ini.WriteString("S", "K", "a\rb"), std::invalid_argument);
  // The refusal has to come before any change: not even the [S] header may be left behind.
  EXPECT_EQ(ini.Text(), "");
}

TEST(IniFileTest, MissingFileReadsEmpty) {
  TempDir tmp;
  EXPECT_EQ(IniFile::ReadFrom((tmp.path() / "none.cfg").string()).Text(), "");
  WriteFile(tmp.path() / "plain", "x");
  // A path through a regular file cannot exist either.
  EXPECT_EQ(IniFile::ReadFrom((tmp.path() / "plain" / "none.cfg").string()).Text(), "");
}

TEST(IniFileTest, FileThatCannotBeReadIsAnErrorNamingIt) {
  TempDir tmp;
  const auto dir = tmp.path() / "a.cfg";
  // A directory stands in for an unreadable file because it fails for root too. On Linux opening
  // one for reading can succeed and only the read fails, so checking the open alone would make it
  // look like an empty file.
  std::filesystem::create_directory(dir);
  try {
    IniFile::ReadFrom(dir.string());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
  }
}

TEST(IniFileTest, FileWithoutReadRightsIsAnErrorNamingIt) {
  TempDir tmp;
  const auto file = tmp.path() / "a.cfg";
  WriteFile(file, "[S]\nK=1\n");
  ::chmod(file.c_str(), 0200);
  // Root may read a file whatever its mode bits, so mode 0200 proves something only under an
  // ordinary user. Where that cannot be arranged, the test is skipped with the reason.
  OrdinaryUser user(tmp.path());
  if (!user.Failure().empty()) GTEST_SKIP() << user.Failure();
  try {
    IniFile::ReadFrom(file.string());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  // The same file with read rights reads as before: only the rights made it fail.
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(IniFile::ReadFrom(file.string()).ReadInteger("S", "K", 0), 1);
}

TEST(IniFileTest, WriteReplacesOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const auto file = tmp.path() / "a.cfg";
  WriteFile(file, "old");
  ::chmod(file.c_str(), 0644);
  IniFile ini;
  ini.WriteString("S", "K", "v");
  ini.WriteTo(file.string());
  EXPECT_EQ(ReadFile(file), "[S]\nK=v\n");
  // The old file had mode 0644, and writing into it in place would have kept that. The settings
  // must end up readable by their owner alone, even when they replace a more open file.
  EXPECT_EQ(ModeOf(file), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  // The one entry is a.cfg itself; a second would be a leftover from the replacement.
  EXPECT_EQ(entries, 1);
}

TEST(IniFileTest, WriteIntoMissingFolderNamesTheFolder) {
  TempDir tmp;
  WriteFile(tmp.path() / "plain", "x");
  // Below a regular file no folder can be created, not even by root, so the write has to fail
  // however it treats missing folders.
  const auto folder = tmp.path() / "plain" / "sub";
  IniFile ini;
  try {
    ini.WriteTo((folder / "a.cfg").string());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
  }
}

TEST(IniFileTest, WriteIntoReadOnlyFolderFailsAndKeepsTheOldFile) {
  TempDir tmp;
  const auto folder = tmp.path() / "ro";
  std::filesystem::create_directory(folder);
  WriteFile(folder / "a.cfg", "old");
  ::chmod(folder.c_str(), 0500);
  IniFile ini;
  ini.WriteString("S", "K", "v");
  {
    // Mode 0500 lets the user list and enter the folder but not create or rename entries in it,
    // which replacing a file needs. Root would pass that barrier, hence the change of user.
    OrdinaryUser user(tmp.path());
    if (!user.Failure().empty()) GTEST_SKIP() << user.Failure();
    try {
      ini.WriteTo((folder / "a.cfg").string());
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    }
    // Given its write rights back, the same user replaces the file: only the rights made it fail.
    EXPECT_EQ(ReadFile(folder / "a.cfg"), "old");
    ::chmod(folder.c_str(), 0700);
    // The same object is written again, so the failed attempt must not have lost its contents.
    ini.WriteTo((folder / "a.cfg").string());
  }
  EXPECT_EQ(ReadFile(folder / "a.cfg"), "[S]\nK=v\n");
}

TEST(PathsTest, SettingsFolderFollowsTheEnvironment) {
  TempDir tmp;
  const std::string home = tmp.str() + "/home";
  ScopedEnv homeEnv("HOME", home);
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.str() + "/xdg");
    const Paths paths("prog");
    EXPECT_EQ(paths.SettingsFolder(), tmp.str() + "/xdg/prog/");
    EXPECT_EQ(paths.SettingsFile(), tmp.str() + "/xdg/prog/prog.cfg");
    EXPECT_EQ(paths.SecretFallbackFile(), tmp.str() + "/xdg/prog/prog.secret");
  }
  // An empty or relative value counts as if the variable were not set, so the folder comes from
  // HOME and does not depend on the current directory.
  for (const char* value : {"", "relative/xdg"}) {
    SCOPED_TRACE(value);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::string(value));
    EXPECT_EQ(Paths("prog").SettingsFolder(), home + "/.config/prog/");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(Paths("tarvex").SettingsFile(), home + "/.config/tarvex/tarvex.cfg");
}

TEST(PathsTest, ConfigFileGivesTheSettingsFolder) {
  TempDir tmp;
  // Set so that the test shows a settings file given by hand taking precedence over the
  // environment.
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.str() + "/xdg");
  const Paths paths("tarvex", tmp.str() + "/etc/../etc/my.ini");
  // The ".." is resolved although the test never creates these folders. The fallback file sits
  // beside the settings file with its extension replaced: my.ini gives my.secret.
  EXPECT_EQ(paths.SettingsFile(), tmp.str() + "/etc/my.ini");
  EXPECT_EQ(paths.SettingsFolder(), tmp.str() + "/etc/");
  EXPECT_EQ(paths.SecretFallbackFile(), tmp.str() + "/etc/my.secret");
  // A settings file named like the fallback file does not share it.
  EXPECT_EQ(Paths("tarvex", tmp.str() + "/x.secret").SecretFallbackFile(), tmp.str() + "/x.secret.secret");

  // A relative name is resolved against the current directory, so the folder is absolute.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(Paths("tarvex", "rel.cfg").SettingsFolder(), cwd + "/");
}

TEST(PathsTest, ProgramNameFromArgv0) {
  // The name is the last path component without a trailing .exe. An empty or null argv[0] falls
  // back to tarvex, and relay-2 shows that a renamed program gets its own name.
  const struct {
    const char* argv0;
    const char* name;
  } cases[] = {{"tarvex", "tarvex"}, {"/usr/bin/tarvex", "tarvex"}, {"./build/src/app/tarvex.exe", "tarvex"},
               {"", "tarvex"},       {nullptr, "tarvex"},           {"/opt/relay-2", "relay-2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
    EXPECT_EQ(Paths::ProgramNameFromArgv0(c.argv0), c.name);
  }
}

}  // namespace
}  // namespace tarvex
