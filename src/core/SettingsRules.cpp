#include "core/SettingsRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "admin/AdminServices.h"
#include "core/Texts.h"
#include "platform/TextFormat.h"
#include "settings/Settings.h"
#include "tls/TlsCredentials.h"

namespace tarvex {

AllowList ReadAllowList(const std::string& text) {
  try {
    return AllowList::Parse(text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("Settings: [Clients] AllowClients: ") + e.what());
  }
}

CatchUpList ReadCatchUpList(const std::string& text) {
  try {
    return CatchUpList::Parse(text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(FormatText(kCatchUpClientsRefused, e.what()));
  }
}

CatchUpList CheckedCatchUpList(const Settings& settings) {
  CatchUpList list = ReadCatchUpList(settings.catchUpClients);
  if (!list.Empty() && !settings.rawLogEnabled.load()) throw std::runtime_error(kCatchUpNeedsRawLog);
  if (list.HasCertificateEntries() && (settings.tlsClientPort.empty() || settings.tlsClientCA.empty()))
    throw std::runtime_error(kCatchUpNeedsClientCa);
  return list;
}

std::shared_ptr<const TlsCredentials> LoadClientTls(const Settings& settings) {
  if (!settings.TlsClientPort()) return nullptr;
  try {
    return TlsCredentials::Load({settings.tlsCertificate, settings.tlsKey, settings.tlsClientCA});
  } catch (const TlsError& e) {
    throw std::runtime_error(FormatText(kTlsPortRefused, e.what()));
  }
}

std::shared_ptr<const TlsCredentials> LoadTargetTls(const Settings& settings, const SendTargetList& targets) {
  const auto& all = targets.Targets();
  if (std::none_of(all.begin(), all.end(), [](const SendTarget& target) { return target.tls; }))
    return nullptr;
  try {
    return TlsCredentials::Load({settings.tlsCertificate, settings.tlsKey, settings.tlsCA, true});
  } catch (const TlsError& e) {
    throw std::runtime_error(FormatText(kSendToRefused, e.what()));
  }
}

std::shared_ptr<const TlsCredentials> LoadPbxTls(const Settings& settings) {
  if (!settings.pbxTls) return nullptr;
  if (settings.PbxInput() != PbxInputKind::kListen)
    throw std::runtime_error(
        FormatText(kPbxTlsRefused, "needs PbxInput=listen: TLS is spoken by the listening input"));
  if (settings.pbxTlsCertificate.empty() || settings.pbxTlsKey.empty())
    throw std::runtime_error(
        FormatText(kPbxTlsRefused, "needs PbxTlsCertificate and PbxTlsKey: name the PEM files"));
  try {
    return TlsCredentials::Load({settings.pbxTlsCertificate, settings.pbxTlsKey, settings.pbxTlsClientCA});
  } catch (const TlsError& e) {
    throw std::runtime_error(FormatText(kPbxTlsRefused, e.what()));
  }
}

SendTargetList ReadSendTargets(const Settings& settings) {
  SendTargetList list;
  try {
    list = SendTargetList::Parse(settings.sendTo);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(FormatText(kSendToRefused, e.what()));
  }
  std::optional<int32_t> tlsPort;
  try {
    tlsPort = settings.TlsClientPort();
  } catch (const std::runtime_error&) {
    // Told where the TLS port is checked; no port of its own to compare with here.
  }
  for (const SendTarget& target : list.Targets()) {
    if (target.port != settings.clientPort && (!tlsPort || target.port != *tlsPort)) continue;
    in_addr v4{};
    const bool loopback =
        target.host == "localhost" || target.host == "::1" ||
        (::inet_pton(AF_INET, target.host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
    const bool ownAddress =
        !settings.clientListenAddress.empty() && target.host == settings.clientListenAddress;
    if (loopback || ownAddress)
      throw std::runtime_error(
          FormatText(kSendToRefused, FormatText(kSendToOwnPort, target.name.c_str()).c_str()));
  }
  return list;
}

CheckedLists CheckSettings(const Settings& settings) {
  CheckedLists lists;
  lists.allowList = ReadAllowList(settings.allowClients);
  lists.catchUpList = CheckedCatchUpList(settings);
  lists.sendTargets = ReadSendTargets(settings);
  // The certificates, keys and authorities are read anew each time.
  lists.targetTls = LoadTargetTls(settings, lists.sendTargets);
  lists.clientTls = LoadClientTls(settings);
  lists.pbxTls = LoadPbxTls(settings);
  CheckMetricsAddress(settings.metricsAddress);
  return lists;
}

}  // namespace tarvex
