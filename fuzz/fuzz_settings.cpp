// Fuzzes the settings file: the input is written as the settings file in a temp
// folder (XDG_CONFIG_HOME points there) and loaded; then the INI layer's rewrite
// must keep every line it does not change and read back what it wrote, and the
// settings record must survive a save and a second load unchanged.
//
// The password store is an in-memory one here: the file, not the keyring, is
// under test.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/ScratchFolder.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "settings/SecretStore.h"
#include "settings/Settings.h"

namespace {

using tarvex::IniFile;
using tarvex::fuzz::ScratchFolder;
using tarvex::fuzz::Show;

class MemorySecretStore final : public tarvex::SecretStore {
 public:
  std::optional<std::string> LoadPassword() override { return password_; }
  void StorePassword(const std::string& password) override {
    if (password.empty())
      password_.reset();
    else
      password_ = password;
  }
  std::string Where() const override { return "memory"; }

 private:
  std::optional<std::string> password_;
};

// The folder of the settings (XDG_CONFIG_HOME points there).
const ScratchFolder& Scratch() {
  static const ScratchFolder folder("settings");
  static const bool pointed = ::setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1) == 0;
  (void)pointed;
  return folder;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The text with CRs at the ends of its lines removed.
std::string WithoutEndCRs(const std::string& text) {
  std::string out;
  for (std::string line : SplitLines(text)) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    out += line + "\n";
  }
  return out;
}

struct Key {
  const char* section;
  const char* name;
};
constexpr Key kKeys[] = {{"PBX", "PbxIPaddr"},
                         {"PBX", "PbxIPport"},
                         {"PBX", "LoginRequired"},
                         {"PBX", "Login"},
                         {"PBX", "Password"},
                         {"PBX", "IPreconnect"},
                         {"PBX", "IPreconnectDelay"},
                         {"Clients", "ForceClientIPaddr"},
                         {"Clients", "ClientIPport"},
                         {"System", "RawLogEnabled"},
                         {"System", "RawLogFolder"},
                         {"pbx", "LOGIN"},
                         {"Other", "Key"}};

// Parse, write out, parse again: the same text and the same values.
void CheckReparse(const std::string& input) {
  const IniFile first = IniFile::Parse(input);
  const std::string text = first.Text();
  const IniFile second = IniFile::Parse(text);
  // A line that ends in several CRs loses one per rewrite (the one taken for the
  // CR LF line end); such CRs are white space around a value and carry nothing.
  FUZZ_CHECK(WithoutEndCRs(second.Text()) == WithoutEndCRs(text), "rewrite changed: " + Show(text));
  for (const Key& k : kKeys) {
    FUZZ_CHECK(first.ReadValue(k.section, k.name) == second.ReadValue(k.section, k.name), k.name);
    FUZZ_CHECK(first.SectionExists(k.section) == second.SectionExists(k.section), k.section);
  }
}

// Writes a value to some keys: those read back exactly, the others unchanged, and
// every line of the file that was not one of the written keys stays, in order.
void CheckRewrite(const std::string& input) {
  static const std::string kMark = "\x01fuzz-written\x01";
  if (input.find(kMark) != std::string::npos) return;
  IniFile ini = IniFile::Parse(input);
  const std::vector<std::string> before = SplitLines(ini.Text());
  constexpr size_t kWritten = 4;  // the first four keys of kKeys
  std::vector<std::optional<std::string>> others;
  for (size_t i = kWritten; i < std::size(kKeys); ++i)
    others.push_back(ini.ReadValue(kKeys[i].section, kKeys[i].name));

  // Values with white space or quotes at the ends must come back as written.
  const std::string values[kWritten] = {kMark + "0", " " + kMark + "1 ", "'" + kMark + "2'", "\"" + kMark};
  for (size_t i = 0; i < kWritten; ++i) ini.WriteString(kKeys[i].section, kKeys[i].name, values[i]);

  const IniFile again = IniFile::Parse(ini.Text());
  for (size_t i = 0; i < kWritten; ++i)
    FUZZ_CHECK(again.ReadString(kKeys[i].section, kKeys[i].name, "") == values[i], kKeys[i].name);
  for (size_t i = kWritten; i < std::size(kKeys); ++i) {
    // Writing PBX/Login changes pbx/LOGIN, the same key in another spelling.
    if (std::string(kKeys[i].name) == "LOGIN") continue;
    FUZZ_CHECK(again.ReadValue(kKeys[i].section, kKeys[i].name) == others[i - kWritten], kKeys[i].name);
  }

  // The lines without a written value must be the old lines, with at most one
  // old line per written key replaced, and only blank lines and section headers added at the end.
  std::vector<std::string> kept;
  for (const std::string& line : SplitLines(ini.Text()))
    if (line.find(kMark) == std::string::npos) kept.push_back(line);
  size_t j = 0, replaced = 0;
  for (const std::string& line : kept) {
    while (j < before.size() && before[j] != line) {
      ++replaced;
      ++j;
    }
    if (j < before.size()) {
      ++j;
      continue;
    }
    FUZZ_CHECK(line.empty() || line[0] == '[', "added line " + Show(line));
  }
  replaced += before.size() - j;
  FUZZ_CHECK(replaced <= kWritten, std::to_string(replaced) + " old lines lost from " + Show(input));
}

void CheckLoadSaveLoad(const std::string& input) {
  const ScratchFolder& scratch = Scratch();
  (void)scratch;
  tarvex::Paths paths("tarvex");
  std::filesystem::create_directories(paths.SettingsFolder());
  tarvex::WriteFileAtomically(paths.SettingsFile(), input);

  MemorySecretStore secrets;
  tarvex::Settings first(paths, secrets);
  try {
    first.Load();
  } catch (const std::runtime_error& e) {
    // Only a client port that cannot be read refuses a file that can be read.
    FUZZ_CHECK(std::string(e.what()).rfind("Settings: [Clients] ClientIPport=", 0) == 0, e.what());
    return;
  }
  FUZZ_CHECK(!first.rawLogFolder.empty(), "empty raw log folder after loading");
  const IniFile ini = IniFile::Parse(input);
  FUZZ_CHECK(first.password == ini.ReadString("PBX", "Password", ""), "password from the file");

  try {
    first.Save();
  } catch (const std::runtime_error&) {
    // A loaded value that holds a line break (a CR inside a line) cannot be
    // written back as one line; Save refuses it, naming the file.
    const std::string fields[] = {first.pbxAddress, first.login, first.clientListenAddress,
                                  first.rawLogFolder};
    bool lineBreak = false;
    for (const std::string& f : fields) lineBreak |= f.find_first_of("\r\n") != std::string::npos;
    FUZZ_CHECK(lineBreak, "save failed without a line break in a value");
    return;
  }
  const IniFile saved = IniFile::ReadFrom(paths.SettingsFile());
  FUZZ_CHECK(!saved.ReadValue("PBX", "Password"), "password left in the file");

  tarvex::Settings second(paths, secrets);
  second.Load();
  FUZZ_CHECK(second.pbxAddress == first.pbxAddress,
             Show(first.pbxAddress) + " -> " + Show(second.pbxAddress));
  FUZZ_CHECK(second.pbxPort == first.pbxPort, "PbxIPport");
  FUZZ_CHECK(second.loginRequired == first.loginRequired, "LoginRequired");
  FUZZ_CHECK(second.login == first.login, Show(first.login) + " -> " + Show(second.login));
  FUZZ_CHECK(second.password == first.password, "Password");
  FUZZ_CHECK(second.reconnectWhenIdle == first.reconnectWhenIdle, "IPreconnect");
  FUZZ_CHECK(second.idleMinutesBeforeReconnect == first.idleMinutesBeforeReconnect, "IPreconnectDelay");
  FUZZ_CHECK(second.clientListenAddress == first.clientListenAddress, Show(first.clientListenAddress));
  FUZZ_CHECK(second.clientPort == first.clientPort, "ClientIPport");
  FUZZ_CHECK(second.rawLogEnabled == first.rawLogEnabled, "RawLogEnabled");
  FUZZ_CHECK(second.rawLogFolder == first.rawLogFolder, Show(first.rawLogFolder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckReparse(input);
  CheckRewrite(input);
  CheckLoadSaveLoad(input);
  return 0;
}
