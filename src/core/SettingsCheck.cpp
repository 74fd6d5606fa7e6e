#include "core/SettingsCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "clients/AllowList.h"
#include "clients/CatchUpList.h"
#include "core/AdminServices.h"
#include "core/Application.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "logs/Report.h"
#include "platform/Paths.h"
#include "platform/TextFormat.h"

namespace tarvex {

SettingsFileCheck CheckSettingsFile(const Paths& paths, SecretStore& secrets) {
  SettingsFileCheck check;
  const std::string file = paths.SettingsFile();
  struct stat st {};
  // Loading a missing file would make its folder; start-up would run on the defaults.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
    check.lines.emplace_back(kReportMessage, FormatText(kNoSettingsFile, file.c_str()));
    return check;
  }
  Settings settings(paths, secrets);
  settings.onReport = [&check](int32_t kind, const std::string& text) {
    check.lines.emplace_back(kind, text);
  };
  try {
    settings.Load();
    ReadAllowList(settings.allowClients);
    CheckedCatchUpList(settings);
    CheckMetricsAddress(settings.metricsAddress);
  } catch (const std::exception& e) {
    check.passed = false;
    check.lines.emplace_back(kReportError, e.what());
  }
  return check;
}

}  // namespace tarvex
