#include "app/CheckConfig.h"

#include <cstdlib>
#include <optional>

#include "core/LogLinePrinter.h"
#include "core/SettingsCheck.h"
#include "display/Report.h"
#include "platform/Paths.h"
#include "settings/SecretStore.h"

namespace tarvex {

namespace {

// The password is no part of the file's check: the keyring is not asked (it may not
// answer a service's reload at all), and a Password key in the file is read as usual.
class NoSecretStore final : public SecretStore {
 public:
  std::optional<std::string> LoadPassword() override { return std::nullopt; }
  void StorePassword(const std::string&) override {}
  std::string Where() const override { return "nowhere"; }
};

}  // namespace

int RunCheckConfig(const std::string& programName, const std::string& configFile, std::FILE* err) {
  const Paths paths(programName, configFile);
  NoSecretStore secrets;
  const SettingsFileCheck check = CheckSettingsFile(paths, secrets);
  // Run by a unit's ExecReload, standard error is the journal: each line carries its
  // priority, so the reason a reload failed is an error there, not an information.
  const bool journal = LogLinePrinter::IsJournalStream(std::getenv("JOURNAL_STREAM"), ::fileno(err));
  for (const auto& [kind, text] : check.lines)
    std::fprintf(err, "%s%s: %s\n", journal ? (kind == ReportKind::kError ? "<3>" : "<6>") : "",
                 programName.c_str(), text.c_str());
  std::fflush(err);
  return check.passed ? 0 : 1;
}

}  // namespace tarvex
