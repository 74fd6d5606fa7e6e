#pragma once
// The checks a settings record passes before any part takes it: the lists of the clients
// section read into their values, and what start-up refuses of them. Start-up, a reload,
// the settings dialog and `--check-config` use the same checks, so none of them accepts a
// file another would refuse.
//
// Threads: any; each call touches only its arguments.

#include <memory>
#include <string>

#include "clients/AllowList.h"
#include "clients/CatchUpList.h"
#include "clients/SendTargetList.h"

namespace tarvex {

class Settings;
class TlsCredentials;

// The allow list of [Clients] AllowClients; throws std::runtime_error naming the setting
// and the entry that is no address or range.
AllowList ReadAllowList(const std::string& text);
// The catch-up list of [Clients] CatchUpClients; throws std::runtime_error naming the
// setting and the entry that is not a single address.
CatchUpList ReadCatchUpList(const std::string& text);
// The catch-up list of settings, which catches clients up from the raw log: a list with
// raw logging off is refused (start-up stops) instead of turning either on or off quietly.
CatchUpList CheckedCatchUpList(const Settings& settings);
// The send targets of [Clients] SendTo; throws std::runtime_error naming the setting and
// the entry that is no HOST:PORT, or that plainly names the client port of these settings
// (a loopback address, localhost or the client address with ClientIPport). A target that
// reaches the relay's own port by another name is refused when its connection is made.
SendTargetList ReadSendTargets(const Settings& settings);
// The TLS client port's credentials ([Clients] TlsCertificate, TlsKey, TlsClientCA), or
// nullptr when there is no TLS port. Throws std::runtime_error naming the setting and
// the file's fault.
std::shared_ptr<const TlsCredentials> LoadClientTls(const Settings& settings);
// What a tls:// send target is shown and verified with ([Clients] TlsCertificate and
// TlsKey as the client's certificate, TlsCA or else the system's authorities), or nullptr
// when no target is dialled with TLS. Throws std::runtime_error naming the setting.
std::shared_ptr<const TlsCredentials> LoadTargetTls(const Settings& settings, const SendTargetList& targets);
// The listening input's credentials ([PBX] PbxTlsCertificate, PbxTlsKey, PbxTlsClientCA),
// or nullptr when PbxTls is off. Throws std::runtime_error naming the setting and the
// fault (no certificate or key named, an input other than listen, a file's fault).
std::shared_ptr<const TlsCredentials> LoadPbxTls(const Settings& settings);

// The values of a settings record's lists, checked.
struct CheckedLists {
  AllowList allowList;
  CatchUpList catchUpList;
  SendTargetList sendTargets;
  // The TLS credentials of the send targets and of the TLS client port; null where none.
  std::shared_ptr<const TlsCredentials> targetTls;
  std::shared_ptr<const TlsCredentials> clientTls;
  // The listening input's TLS credentials (PbxTls=1); null where none.
  std::shared_ptr<const TlsCredentials> pbxTls;
};
// Every check a settings record must pass to be taken: the allow list, the catch-up list
// and its need of the raw log, the send targets, the TLS credentials (read from their
// files) and the metrics address. Throws
// std::runtime_error with the first refusal's text.
CheckedLists CheckSettings(const Settings& settings);

}  // namespace tarvex
