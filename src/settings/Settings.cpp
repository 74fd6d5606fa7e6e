#include "settings/Settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "settings/SecretStore.h"

namespace tarvex {

namespace {

constexpr const char* kPbx = "PBX";
constexpr const char* kClients = "Clients";
constexpr const char* kSystem = "System";

// One setting in the file: where it lives, which field holds it, and the value used
// when the file has none. Load and Save both walk this table, so a new setting is one row.
struct TextField {
  std::string Settings::*field;
  const char* fallback;
};
// Which numbers a number setting takes; others are unreadable and give the fallback.
enum class Range {
  kAny,         // any 32-bit number
  kPort,        // 1..65535
  kListenPort,  // 1..65535, or 0: the system picks a free port (reported as it listens)
  kCount,       // 0 and up
};
enum class Unreadable { kFallBack, kRefusesTheFile };
struct NumberField {
  int32_t Settings::*field;
  int32_t fallback;
  Range range = Range::kAny;
  // What a value that cannot be read does: gives the fallback, or refuses the whole file.
  Unreadable unreadable = Unreadable::kFallBack;
  // A larger value is read as this one, with a problem line (a duration whose
  // arithmetic would overflow).
  int32_t most = INT32_MAX;
};
struct SwitchField {
  bool Settings::*field;
  bool fallback;
};
struct SharedSwitchField {
  std::atomic<bool> Settings::*field;
  bool fallback;
};
struct SettingRow {
  const char* section;
  const char* key;
  std::variant<TextField, NumberField, SwitchField, SharedSwitchField> value;
};

// The password is not in the table: it lives in the protected storage (see Load and Save).
const SettingRow kSettingRows[] = {
    {kPbx, "PbxIPaddr", TextField{&Settings::pbxAddress, "127.0.0.1"}},
    {kPbx, "PbxIPport", NumberField{&Settings::pbxPort, 23, Range::kPort}},
    {kPbx, "LoginRequired", SwitchField{&Settings::loginRequired, false}},
    {kPbx, "Login", TextField{&Settings::login, "SMDR"}},
    {kPbx, "IPreconnect", SwitchField{&Settings::reconnectWhenIdle, true}},
    {kPbx, "IPreconnectDelay",
     NumberField{&Settings::idleMinutesBeforeReconnect, 15, Range::kAny, Unreadable::kFallBack,
                 Settings::kMaxMinutes}},
    {kPbx, "StayConnected", SwitchField{&Settings::stayConnected, false}},
    {kPbx, "NoDataAlarmMinutes",
     NumberField{&Settings::noDataAlarmMinutes, 0, Range::kCount, Unreadable::kFallBack,
                 Settings::kMaxMinutes}},
    {kPbx, "PbxInput", TextField{&Settings::pbxInput, "connect"}},
    {kPbx, "SerialDevice", TextField{&Settings::serialDevice, ""}},
    {kPbx, "SerialSpeed", TextField{&Settings::serialSpeed, "9600"}},
    {kPbx, "SerialFormat", TextField{&Settings::serialFormat, "8N1"}},
    {kPbx, "SerialFlow", TextField{&Settings::serialFlow, "none"}},
    {kPbx, "PbxTls", SwitchField{&Settings::pbxTls, false}},
    {kPbx, "PbxTlsCertificate", TextField{&Settings::pbxTlsCertificate, ""}},
    {kPbx, "PbxTlsKey", TextField{&Settings::pbxTlsKey, ""}},
    {kPbx, "PbxTlsClientCA", TextField{&Settings::pbxTlsClientCA, ""}},
    {kPbx, "LoginRefusedWords", TextField{&Settings::loginRefusedWords, kDefaultLoginRefusedWords}},
    {kClients, "ForceClientIPaddr", TextField{&Settings::clientListenAddress, ""}},
    // Listening on the fallback would serve where no client looks (or take another
    // program's port), so a port that cannot be read stops start-up and a reload.
    {kClients, "ClientIPport",
     NumberField{&Settings::clientPort, 4000, Range::kListenPort, Unreadable::kRefusesTheFile}},
    {kClients, "AllowClients", TextField{&Settings::allowClients, ""}},
    {kClients, "CatchUpClients", TextField{&Settings::catchUpClients, ""}},
    {kClients, "SendTo", TextField{&Settings::sendTo, ""}},
    {kClients, "MaxClientBacklogKB",
     NumberField{&Settings::maxClientBacklogKB, Settings::kDefaultMaxClientBacklogKB}},
    {kClients, "TlsIPport", TextField{&Settings::tlsClientPort, ""}},
    {kClients, "TlsCertificate", TextField{&Settings::tlsCertificate, ""}},
    {kClients, "TlsKey", TextField{&Settings::tlsKey, ""}},
    {kClients, "TlsClientCA", TextField{&Settings::tlsClientCA, ""}},
    {kClients, "TlsCA", TextField{&Settings::tlsCA, ""}},
    {kClients, "KeepHalfClosedClients", SwitchField{&Settings::keepHalfClosedClients, false}},
    {kClients, "SerialOut", TextField{&Settings::serialOut, ""}},
    {kClients, "SerialOutSpeed", TextField{&Settings::serialOutSpeed, "9600"}},
    {kClients, "SerialOutFormat", TextField{&Settings::serialOutFormat, "8N1"}},
    {kClients, "SerialOutFlow", TextField{&Settings::serialOutFlow, "none"}},
    {kSystem, "RawLogEnabled", SharedSwitchField{&Settings::rawLogEnabled, false}},
    {kSystem, "RawLogFolder", TextField{&Settings::rawLogFolder, ""}},
    {kSystem, "RawLogKeepDays", NumberField{&Settings::rawLogKeepDays, 0, Range::kCount}},
    {kSystem, "RawLogBacklogMB", NumberField{&Settings::rawLogBacklogMB, Settings::kDefaultRawLogBacklogMB}},
    {kSystem, "MetricsAddress", TextField{&Settings::metricsAddress, ""}},
    {kSystem, "AskBeforeExit", SwitchField{&Settings::askBeforeExit, true}},
    {kSystem, "CloseToTray", SwitchField{&Settings::closeToTray, false}},
    {kSystem, "NotifyWhenHidden", SwitchField{&Settings::notifyWhenHidden, true}},
    {kSystem, "WindowGeometry", TextField{&Settings::windowGeometry, ""}},
};

// Helper for std::visit over the row kinds.
template <class... Kinds>
struct Overloaded : Kinds... {
  using Kinds::operator()...;
};
template <class... Kinds>
Overloaded(Kinds...) -> Overloaded<Kinds...>;  // clang before 17 deduces no aggregates

// Why a number does not fit its range, or nothing when it does.
const char* OutOfRange(int32_t value, Range range) {
  switch (range) {
    case Range::kPort:
      return value >= 1 && value <= 65535 ? nullptr : "is not a port";
    case Range::kListenPort:
      return value >= 0 && value <= 65535 ? nullptr : "is not a port";
    case Range::kCount:
      return value >= 0 ? nullptr : "is below 0";
    case Range::kAny:
      break;
  }
  return nullptr;
}

// A value as a system-log line shows it: cut short, without control bytes, so a line of
// junk stays one readable line.
std::string Shown(const std::string& text) {
  std::string shown;
  for (const char c : text.substr(0, 64)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (text.size() > 64) shown += "...";
  return shown;
}

[[noreturn]] void RefuseClientsSetting(const char* key, const std::string& value, const char* takes) {
  throw std::runtime_error("Settings: [Clients] " + std::string(key) + "=" + Shown(value) + " " + takes);
}

[[noreturn]] void RefusePbxSetting(const char* key, const std::string& value, const char* takes) {
  throw std::runtime_error(std::string("Settings: [PBX] ") + key + "=" + Shown(value) + " " + takes);
}

// A number setting: a missing or empty value gives the fallback quietly; a value that is
// no number, or a number out of the setting's range, gives the fallback with a problem
// line that names section, key, value and the value used; a number above the setting's
// most gives the most, with such a line.
int32_t ReadNumber(const IniFile& ini, const SettingRow& row, const NumberField& f,
                   std::vector<std::string>& problems) {
  const std::string text = ini.ReadString(row.section, row.key, "");
  if (text.empty()) return f.fallback;
  const std::optional<int32_t> value = ParseInteger(text);
  const char* why = value ? OutOfRange(*value, f.range) : "is not a number";
  if (why == nullptr && *value > f.most) {
    problems.push_back(std::string("Settings: [") + row.section + "] " + row.key + "=" + Shown(text) +
                       " is above " + std::to_string(f.most) + "; using " + std::to_string(f.most));
    return f.most;
  }
  if (why == nullptr) return *value;
  std::string problem =
      std::string("Settings: [") + row.section + "] " + row.key + "=" + Shown(text) + " " + why;
  if (f.unreadable == Unreadable::kFallBack) problem += "; using " + std::to_string(f.fallback);
  problems.push_back(std::move(problem));
  return f.fallback;
}

void ReadRow(const IniFile& ini, const SettingRow& row, Settings& settings,
             std::vector<std::string>& problems) {
  std::visit(
      Overloaded{
          [&](const TextField& f) { settings.*f.field = ini.ReadString(row.section, row.key, f.fallback); },
          [&](const NumberField& f) { settings.*f.field = ReadNumber(ini, row, f, problems); },
          [&](const SwitchField& f) { settings.*f.field = ini.ReadBool(row.section, row.key, f.fallback); },
          [&](const SharedSwitchField& f) {
            (settings.*f.field).store(ini.ReadBool(row.section, row.key, f.fallback));
          },
      },
      row.value);
}

void WriteRow(IniFile& ini, const SettingRow& row, const Settings& settings) {
  std::visit(Overloaded{
                 [&](const TextField& f) { ini.WriteString(row.section, row.key, settings.*f.field); },
                 [&](const NumberField& f) { ini.WriteInteger(row.section, row.key, settings.*f.field); },
                 [&](const SwitchField& f) { ini.WriteBool(row.section, row.key, settings.*f.field); },
                 [&](const SharedSwitchField& f) {
                   ini.WriteBool(row.section, row.key, (settings.*f.field).load());
                 },
             },
             row.value);
}

// How many single-letter edits turn a into b, without regard to ASCII case.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Whether a name that far from a known one is taken for a typo of it.
bool Near(const std::string& name, std::size_t distance) {
  return distance <= std::max<std::size_t>(2, name.size() / 3);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && EditDistance(a, b) == 0;
}

// The settings every file may hold, by section; the password only as an older file has it.
struct KnownKey {
  const char* section;
  const char* key;
};
std::vector<KnownKey> KnownKeys() {
  std::vector<KnownKey> keys;
  for (const SettingRow& row : kSettingRows) keys.push_back({row.section, row.key});
  keys.push_back({kPbx, "Password"});
  return keys;
}

std::vector<std::string> KnownSections() {
  std::vector<std::string> sections;
  for (const SettingRow& row : kSettingRows)
    if (std::find(sections.begin(), sections.end(), row.section) == sections.end())
      sections.emplace_back(row.section);
  return sections;
}

// The known key nearest to key: in section when one is near there, else in any section
// (with its section named); "" when none is near.
std::string NearestKey(const std::string& section, const std::string& key) {
  std::string best;
  std::size_t bestDistance = 0;
  bool bestHere = false;
  for (const KnownKey& known : KnownKeys()) {
    const std::size_t distance = EditDistance(key, known.key);
    if (!Near(key, distance)) continue;
    const bool here = SameName(section, known.section);
    if (best.empty() || (here && !bestHere) || (here == bestHere && distance < bestDistance)) {
      best = here ? std::string(known.key) : "[" + std::string(known.section) + "] " + known.key;
      bestDistance = distance;
      bestHere = here;
    }
  }
  return best;
}

// Creates the folder with every missing parent, owner-only; throws naming the folder.
void CreateFolder(const std::string& folder) {
  const std::string failure = CreateOwnerOnlyFolders(folder);
  if (!failure.empty()) throw std::runtime_error("Cannot create settings folder " + folder + ": " + failure);
}

}  // namespace

Settings::Settings(const Paths& paths, SecretStore& secrets) : paths_(paths), secrets_(secrets) {}

std::vector<std::string> Settings::FindUnknownNames(const IniFile& ini) {
  const std::vector<std::string> sections = KnownSections();
  const auto known = [&](const std::string& section) {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const std::string& s) { return SameName(s, section); });
  };
  std::string list;
  for (std::size_t i = 0; i < sections.size(); ++i)
    list += (i == 0 ? "[" : i + 1 == sections.size() ? " and [" : ", [") + sections[i] + "]";
  std::vector<std::string> lines;
  for (const IniFile::Entry& entry : ini.Entries()) {
    const std::string where = "Settings: line " + std::to_string(entry.line) + ": ";
    const std::string name = Shown(entry.name);
    switch (entry.what) {
      case IniFile::Entry::What::kSection: {
        if (known(entry.name)) break;
        std::string nearest;
        std::size_t nearestDistance = 0;
        for (const std::string& s : sections) {
          const std::size_t distance = EditDistance(entry.name, s);
          if (Near(entry.name, distance) && (nearest.empty() || distance < nearestDistance)) {
            nearest = s;
            nearestDistance = distance;
          }
        }
        std::string line = where;
        line += "[" + name + "] is not a section; ";
        line += nearest.empty() ? "the sections are " + list : "did you mean [" + nearest + "]?";
        lines.push_back(std::move(line));
        break;
      }
      case IniFile::Entry::What::kKey: {
        // The keys of an unknown section are told with their section.
        if (!entry.section.empty() && !known(entry.section)) break;
        const std::string nearest = NearestKey(entry.section, entry.name);
        if (entry.section.empty()) {
          lines.push_back(where + name + " stands above every section, where no setting is read" +
                          (nearest.empty() ? std::string() : "; did you mean " + nearest + "?"));
          break;
        }
        if (!nearest.empty() && SameName(nearest, entry.name)) break;  // a known key
        std::string line = where;
        line += "[" + Shown(entry.section) + "] ";
        line += name + " is not a setting";
        if (!nearest.empty()) line += "; did you mean " + nearest + "?";
        lines.push_back(std::move(line));
        break;
      }
      case IniFile::Entry::What::kUnreadable:
        if (entry.name.front() == '[')
          lines.push_back(where + name +
                          " is not a section header (it lacks its ']'); the keys below it are " +
                          (entry.section.empty() ? std::string("above every section")
                                                 : "read as [" + Shown(entry.section) + "]'s"));
        else
          lines.push_back(where + name + " is neither a section header nor a setting (KEY=VALUE)");
        break;
    }
  }
  return lines;
}

std::string Settings::SettingsFileName() {
  std::string file = paths_.SettingsFile();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // Best effort: Load works without the folder, and Save reports it when it is still missing.
    CreateOwnerOnlyFolders(paths_.SettingsFolder());
  }
  return file;
}

void Settings::Load() {
  const std::string file = SettingsFileName();
  const IniFile ini = IniFile::ReadFrom(file);  // throws, naming the file, before any field changes
  for (const SettingRow& row : kSettingRows) {
    const auto* number = std::get_if<NumberField>(&row.value);
    if (number == nullptr || number->unreadable != Unreadable::kRefusesTheFile) continue;
    std::vector<std::string> refusal;
    ReadNumber(ini, row, *number, refusal);
    if (!refusal.empty()) throw std::runtime_error(refusal.front());
  }

  // The stored password wins; an older file may still hold one in the clear.
  std::optional<std::string> stored;
  try {
    stored = secrets_.LoadPassword();
  } catch (const std::exception& e) {
    if (onReport)
      onReport(ReportKind::kError, std::string("Cannot read the stored PBX password: ") + e.what());
  }
  // Where it came from, once per run (not at every reload or OK of the dialog).
  if (stored && onReport)
    if (const std::optional<std::string> notice = secrets_.TakeNotice(SecretStore::PasswordMove::kLoaded))
      onReport(ReportKind::kMessage, *notice);

  // A typo costs its setting (AllowClient= allows everyone): each is named, and start-up
  // goes on, as it always took the keys it knows.
  unknownNames_ = FindUnknownNames(ini);
  std::vector<std::string> problems = unknownNames_;
  for (const SettingRow& row : kSettingRows) ReadRow(ini, row, *this, problems);
  password = stored ? *stored : ini.ReadString(kPbx, "Password", "");
  if (maxClientBacklogKB < kMinClientBacklogKB)
    problems.push_back("Settings: [Clients] MaxClientBacklogKB=" + std::to_string(maxClientBacklogKB) +
                       " is below " + std::to_string(kMinClientBacklogKB) + "; using " +
                       std::to_string(kMinClientBacklogKB));
  maxClientBacklogKB = std::max(maxClientBacklogKB, kMinClientBacklogKB);
  rawLogBacklogMB = std::max(rawLogBacklogMB, 1);
  // The state folder is each service instance's own (systemd's StateDirectory), so two
  // instances never share a raw log by default; without one it is the settings folder.
  if (rawLogFolder.empty()) rawLogFolder = paths_.StateFolder();
  if (onReport)
    for (const std::string& problem : problems) onReport(ReportKind::kError, problem);
  PbxInput();
  SerialOut();
  TlsClientPort();
}

PbxInputKind Settings::PbxInput(SerialLine* line) const {
  // An empty value is the default, as a missing one is.
  const std::optional<PbxInputKind> kind = ParsePbxInputKind(pbxInput.empty() ? "connect" : pbxInput);
  if (!kind) RefusePbxSetting("PbxInput", pbxInput, "is not one of connect, listen, serial");
  if (*kind != PbxInputKind::kSerial) return *kind;
  SerialLine parsed;
  if (serialDevice.empty())
    RefusePbxSetting("SerialDevice", serialDevice, "is empty: name the serial device");
  const std::optional<int> speed = ParseSerialSpeed(serialSpeed.empty() ? "9600" : serialSpeed);
  if (!speed)
    RefusePbxSetting("SerialSpeed", serialSpeed,
                     "is not a line speed this system supports (bits per second, 50 to 4000000, e.g. 9600)");
  parsed.speed = *speed;
  if (!serialFormat.empty() && !ParseSerialFormat(serialFormat, parsed))
    RefusePbxSetting("SerialFormat", serialFormat,
                     "is not a format: data bits 5-8, parity N, E or O, stop bits 1-2, e.g. 8N1");
  const std::optional<SerialFlow> flow = ParseSerialFlow(serialFlow.empty() ? "none" : serialFlow);
  if (!flow) RefusePbxSetting("SerialFlow", serialFlow, "is not one of none, xonxoff, rtscts");
  parsed.flow = *flow;
  if (line) *line = parsed;
  return *kind;
}

std::optional<int32_t> Settings::TlsClientPort() const {
  if (tlsClientPort.empty()) return std::nullopt;
  const auto refuse = [this] {
    throw std::runtime_error("Settings: [Clients] TlsIPport=" + Shown(tlsClientPort) +
                             " is not a port (1-65535, 0 for one the system picks, or empty for none)");
  };
  if (tlsClientPort.size() > 5 || tlsClientPort.find_first_not_of("0123456789") != std::string::npos)
    refuse();
  const int32_t port = std::stoi(tlsClientPort);
  if (port > 65535) refuse();
  if (tlsCertificate.empty() || tlsKey.empty())
    throw std::runtime_error("Settings: [Clients] TlsIPport=" + tlsClientPort +
                             " needs TlsCertificate and TlsKey: name the PEM files");
  return port;
}

std::optional<SerialOutTarget> Settings::SerialOut() const {
  const std::string& target = serialOut;
  const std::string& speed = serialOutSpeed;
  const std::string& format = serialOutFormat;
  const std::string& flow = serialOutFlow;
  if (target.empty()) return std::nullopt;
  SerialOutTarget parsed;
  parsed.pseudoTerminal = target.rfind("pty:", 0) == 0;
  parsed.path = parsed.pseudoTerminal ? target.substr(4) : target;
  if (parsed.path.empty() || parsed.path.front() != '/')
    RefuseClientsSetting("SerialOut", target,
                         "is not a device's path nor pty: with an absolute path for the link");
  const std::optional<int> bitsPerSecond = ParseSerialSpeed(speed.empty() ? "9600" : speed);
  if (!bitsPerSecond)
    RefuseClientsSetting(
        "SerialOutSpeed", speed,
        "is not a line speed this system supports (bits per second, 50 to 4000000, e.g. 9600)");
  parsed.line.speed = *bitsPerSecond;
  if (!format.empty() && !ParseSerialFormat(format, parsed.line))
    RefuseClientsSetting("SerialOutFormat", format,
                         "is not a format: data bits 5-8, parity N, E or O, stop bits 1-2, e.g. 8N1");
  const std::optional<SerialFlow> flowControl = ParseSerialFlow(flow.empty() ? "none" : flow);
  if (!flowControl) RefuseClientsSetting("SerialOutFlow", flow, "is not one of none, xonxoff, rtscts");
  parsed.line.flow = *flowControl;
  return parsed;
}

std::vector<std::string> Settings::LoginRefusedWords() const {
  std::vector<std::string> words = ParseLoginRefusedWords(loginRefusedWords);
  return words.empty() ? ParseLoginRefusedWords(kDefaultLoginRefusedWords) : words;
}

void Settings::Assign(const Settings& other) {
  for (const SettingRow& row : kSettingRows) {
    std::visit(Overloaded{
                   [&](const TextField& f) { this->*f.field = other.*f.field; },
                   [&](const NumberField& f) { this->*f.field = other.*f.field; },
                   [&](const SwitchField& f) { this->*f.field = other.*f.field; },
                   [&](const SharedSwitchField& f) { (this->*f.field).store((other.*f.field).load()); },
               },
               row.value);
  }
  password = other.password;
}

void Settings::SaveAskBeforeExit() {
  const std::string file = SettingsFileName();
  CreateFolder(paths_.SettingsFolder());
  IniFile ini = IniFile::ReadFrom(file);
  ini.WriteBool(kSystem, "AskBeforeExit", askBeforeExit);
  ini.WriteTo(file);
}

void Settings::SaveWindowGeometry() {
  const std::string file = SettingsFileName();
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return;
  IniFile ini = IniFile::ReadFrom(file);
  ini.WriteString(kSystem, "WindowGeometry", windowGeometry);
  ini.WriteTo(file);
}

void Settings::Save() {
  const std::string file = SettingsFileName();
  CreateFolder(paths_.SettingsFolder());
  // Rewrite what is there, so that keys, sections and comments we do not know stay;
  // a file that exists but cannot be read stops the save, and is never replaced.
  IniFile ini = IniFile::ReadFrom(file);
  // An unset raw log folder is the state folder of each run (a service instance's own),
  // worked out at each start: the place this run uses is never written into the file.
  const bool keepFolderUnset =
      ini.ReadString(kSystem, "RawLogFolder", "").empty() && rawLogFolder == paths_.StateFolder();
  try {
    for (const SettingRow& row : kSettingRows) {
      if (keepFolderUnset && std::string_view(row.key) == "RawLogFolder")
        ini.WriteString(row.section, row.key, "");
      else
        WriteRow(ini, row, *this);
    }
    ini.DeleteKey(kPbx, "Password");
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("Cannot save the settings to " + file + ": " + e.what());
  }

  // The password first: if it cannot be stored, the file keeps an older clear copy
  // rather than losing the password altogether.
  secrets_.StorePassword(password);
  if (onReport)
    if (const std::optional<std::string> notice = secrets_.TakeNotice(SecretStore::PasswordMove::kStored))
      onReport(ReportKind::kMessage, *notice);
  ini.WriteTo(file);
}

}  // namespace tarvex
