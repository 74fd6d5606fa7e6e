#pragma once
// The checks a settings record passes before any part takes it: the lists of the clients
// section read into their values, and what start-up refuses of them. Start-up, a reload,
// the settings dialog and `--check-config` use the same checks, so none of them accepts a
// file another would refuse.
//
// Threads: any; each call touches only its arguments.

#include <string>

#include "clients/AllowList.h"
#include "clients/CatchUpList.h"
#include "clients/SendTargetList.h"

namespace tarvex {

class Settings;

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

// The values of a settings record's lists, checked.
struct CheckedLists {
  AllowList allowList;
  CatchUpList catchUpList;
  SendTargetList sendTargets;
};
// Every check a settings record must pass to be taken: the allow list, the catch-up list
// and its need of the raw log, the send targets and the metrics address. Throws
// std::runtime_error with the first refusal's text.
CheckedLists CheckSettings(const Settings& settings);

}  // namespace tarvex
