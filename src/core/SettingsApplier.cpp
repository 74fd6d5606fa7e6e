#include "core/SettingsApplier.h"

#include <cstddef>
#include <utility>

#include "clients/ClientHub.h"
#include "core/ClientReportFilter.h"
#include "rawlog/CursorKeeper.h"
#include "rawlog/RawLogWriter.h"
#include "settings/Settings.h"

namespace tarvex {

bool SettingsApplier::Apply(Settings& running, const Settings& fresh, CheckedLists lists) const {
  running.Assign(fresh);
  const bool listed = ApplyClients(running, std::move(lists));
  ApplyRawLog(running);
  return listed;
}

void SettingsApplier::ApplyRawLog(const Settings& settings) const {
  if (!parts_.rawLog) return;
  parts_.rawLog->SetFolder(settings.rawLogFolder);
  parts_.rawLog->SetBacklogLimit(static_cast<std::size_t>(settings.rawLogBacklogMB) << 20);
  if (parts_.cursors) parts_.cursors->SetFolder(parts_.rawLog->Folder());
}

bool SettingsApplier::ApplyClients(const Settings& settings, CheckedLists lists) const {
  const bool listed = !lists.catchUpList.Empty();
  if (parts_.clientReports) parts_.clientReports->SetListed(lists.catchUpList);
  if (!parts_.hub) return listed;
  parts_.hub->SetAllowList(std::move(lists.allowList));
  parts_.hub->SetMaxBacklogBytes(static_cast<std::size_t>(settings.maxClientBacklogKB) * 1024);
  parts_.hub->SetKeepHalfClosedClients(settings.keepHalfClosedClients);
  parts_.hub->SetCatchUpList(std::move(lists.catchUpList));
  parts_.hub->SetTargetCredentials(std::move(lists.targetTls));
  parts_.hub->SetSendTargets(std::move(lists.sendTargets), settings.rawLogEnabled.load());
  return listed;
}

PbxLinkSettings SettingsApplier::LinkSettings(const Settings& settings,
                                              std::shared_ptr<const TlsCredentials> pbxTls) {
  PbxLinkSettings params =
      MakePbxLinkSettings(settings.pbxAddress, settings.pbxPort, settings.loginRequired, settings.login,
                          settings.password, settings.reconnectWhenIdle, settings.idleMinutesBeforeReconnect);
  params.input = settings.PbxInput(&params.serialLine);
  params.serialDevice = settings.serialDevice;
  params.loginRefusedWords = settings.LoginRefusedWords();
  if (params.input == PbxInputKind::kListen) params.tls = std::move(pbxTls);
  return params;
}

bool SettingsApplier::MovesClientPort(const Settings& running, const Settings& fresh) {
  return fresh.clientPort != running.clientPort || fresh.clientListenAddress != running.clientListenAddress;
}

}  // namespace tarvex
