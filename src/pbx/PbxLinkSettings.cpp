/*
 * Packs separate setting values into the one record from which the PBX reader takes its address,
 * login and pause lengths.
 */
#include "pbx/PbxLinkSettings.h"

namespace tarvex {
namespace {

constexpr size_t kMaxText = 255;

}  // namespace

PbxLinkSettings MakePbxLinkSettings(const std::string& pbxAddress, int32_t pbxPort, bool loginRequired,
                                    const std::string& login, const std::string& password, bool idleReconnect,
                                    int32_t idleReconnectMinutes) {
  PbxLinkSettings p;
  p.host = pbxAddress.substr(0, kMaxText);
  // Stored whole; the reader masks it with 0xFFFF when connecting, so 65537 becomes port 1.
  p.port = pbxPort;
  p.reconnectWhenIdle = idleReconnect;
  p.pauseMs = 3000;
  p.loginRequired = loginRequired;
  p.login = login.substr(0, kMaxText);
  p.password = password.substr(0, kMaxText);
  p.idleMinutes = static_cast<double>(idleReconnectMinutes);
  return p;
}

}  // namespace tarvex
