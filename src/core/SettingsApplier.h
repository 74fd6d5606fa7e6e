#pragma once
// Hands a settings record to the running parts that take it, in one order for start-up, a
// reload and the settings dialog alike: the record itself, the clients' lists and limits,
// the raw log's folder and backlog, the cursor file's folder; and makes the values the PBX
// link opens with. What a path does before it (its checks, the raw log folder's lock, the
// client port) and after it (the serial output, the link, retention) is the application's.
//
// Threads: the main thread. An applier lives for one application of settings: the parts
// it is given are the ones built at that moment.

#include <memory>

#include "core/SettingsRules.h"
#include "pbx/PbxLinkSettings.h"

namespace tarvex {

class ClientHub;
class ClientReportFilter;
class CursorKeeper;
class RawLogWriter;
class Settings;

class SettingsApplier {
 public:
  // The parts that take settings; any of them may be absent (not built yet, or gone).
  struct Parts {
    ClientHub* hub = nullptr;
    RawLogWriter* rawLog = nullptr;
    CursorKeeper* cursors = nullptr;
    ClientReportFilter* clientReports = nullptr;
  };
  explicit SettingsApplier(const Parts& parts) : parts_(parts) {}

  // running takes fresh, and the parts take its values; lists are fresh's, checked.
  // Returns whether fresh lists clients for catch-up.
  bool Apply(Settings& running, const Settings& fresh, CheckedLists lists) const;
  // The raw log's folder and backlog, and the cursors' folder (the raw log's, as it
  // names it).
  void ApplyRawLog(const Settings& settings) const;
  // The clients' allow list, backlog limit, half-closed clients, catch-up list (also to the
  // report filter, which tells listed clients apart) and send targets with their TLS
  // credentials (the TLS client port is the application's, as the client port is). Returns whether
  // clients are listed for catch-up.
  bool ApplyClients(const Settings& settings, CheckedLists lists) const;

  // The values the PBX link opens with, the listening input speaking TLS with pbxTls when
  // it is set. The input was checked when settings were read.
  static PbxLinkSettings LinkSettings(const Settings& settings, std::shared_ptr<const TlsCredentials> pbxTls);
  // Whether fresh has clients connect at another address or port than running.
  static bool MovesClientPort(const Settings& running, const Settings& fresh);

 private:
  Parts parts_;
};

}  // namespace tarvex
