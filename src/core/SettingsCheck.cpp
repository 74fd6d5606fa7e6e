#include "core/SettingsCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/SettingsRules.h"
#include "core/Texts.h"
#include "display/Report.h"
#include "platform/LocalAddresses.h"
#include "platform/Paths.h"
#include "platform/SystemReason.h"
#include "platform/TextFormat.h"
#include "platform/UniqueFd.h"
#include "settings/Settings.h"

namespace tarvex {

SettingsFileCheck CheckSettingsFile(const Paths& paths, SecretStore& secrets) {
  SettingsFileCheck check;
  const std::string file = paths.SettingsFile();
  struct stat st {};
  // Loading a missing file would make its folder; start-up would run on the defaults.
  // A start-up would run on the defaults, but a check of a file that is not there was
  // most likely asked about the wrong name.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
    check.passed = false;
    check.lines.emplace_back(ReportKind::kError, FormatText(kNoSettingsFile, file.c_str()));
    return check;
  }
  Settings settings(paths, secrets);
  settings.onReport = [&check](ReportKind kind, const std::string& text) {
    check.lines.emplace_back(kind, text);
  };
  try {
    settings.Load();
    CheckSettings(settings);
  } catch (const std::exception& e) {
    check.passed = false;
    check.lines.emplace_back(ReportKind::kError, e.what());
    return check;
  }
  // Start-up goes on without them, but a check is asked to find them.
  if (!settings.UnknownNames().empty()) {
    check.passed = false;
    check.lines.emplace_back(
        ReportKind::kError,
        FormatText(kSettingsNameNoSetting, static_cast<int>(settings.UnknownNames().size()), file.c_str()));
  }
  // Start-up would stop (a reload would be refused) at the bind.
  if (!settings.clientListenAddress.empty()) {
    if (const auto why = NotAnAddressOfThisHost(settings.clientListenAddress)) {
      check.passed = false;
      check.lines.emplace_back(ReportKind::kError,
                               "Settings: [Clients] ForceClientIPaddr=" + settings.clientListenAddress + " " +
                                   *why + ", so no client could connect");
    }
  }
  return check;
}

std::optional<std::string> RawLogFolderRefusal(const std::string& folder) {
  if (folder.empty()) return std::string("no folder is named");
  std::error_code error;
  const std::filesystem::path path(folder);
  if (std::filesystem::exists(path, error) && !std::filesystem::is_directory(path, error))
    return folder + " is not a folder";
  std::filesystem::create_directories(path, error);
  if (error) return "cannot make " + folder + ": " + error.message();
  std::string probe = (path / ".tarvex-probe-XXXXXX").string();
  std::vector<char> name(probe.begin(), probe.end());
  name.push_back('\0');
  const UniqueFd created(::mkstemp(name.data()));
  if (!created.IsOpen()) return "cannot write in " + folder + ": " + SystemReason(errno);
  ::unlink(name.data());
  return std::nullopt;
}

}  // namespace tarvex
