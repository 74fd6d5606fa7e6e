#pragma once
// `tarvex --check-config`: the settings file read as start-up reads it, with every check
// start-up makes of it before it binds, connects or writes anything, so a service manager
// can refuse a reload of a file the relay would refuse.
//
// Threads: any; it touches nothing but the settings file (and the password store it is given).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/Report.h"

namespace tarvex {

class Paths;
class SecretStore;

struct SettingsFileCheck {
  // Whether start-up would go on with this file.
  bool passed = true;
  // The lines start-up would report about it, in order, with their kind (logs/Report.h);
  // when it did not pass, the last line says why.
  std::vector<std::pair<ReportKind, std::string>> lines;
};

// Reads paths' settings file as Application::Start does: the values (Settings::Load,
// which refuses an unreadable file or client port), the allow list, the catch-up list
// and its need of the raw log. A check is stricter than start-up where start-up would go
// on with less than the file means: a missing file (start-up takes the defaults), lines
// that name no setting (Settings::FindUnknownNames), and a ForceClientIPaddr that is no
// address of this host fail it, each with a line. Makes no folder and binds nothing.
SettingsFileCheck CheckSettingsFile(const Paths& paths, SecretStore& secrets);

// Why the raw log could not be written into folder, or nothing when it can: the folder
// is made with its missing parents when it does not exist yet, and a probe file is
// created in it and removed again, so a read-only place or one where this user may not
// write is found before the first record is lost. The reason names the folder and gives
// the system's words ("cannot make /proc/x: No such file or directory").
std::optional<std::string> RawLogFolderRefusal(const std::string& folder);

}  // namespace tarvex
