#include "pbx/PbxLinkSettings.h"

namespace tarvex {
namespace {

constexpr size_t kMaxText = 255;

}  // namespace

PbxLinkSettings MakePbxLinkSettings(const std::string& pbxAddress, int32_t pbxPort, bool loginRequired,
                                    const std::string& login, const std::string& password, bool idleReconnect,
                                    int32_t idleReconnectMinutes) {
  PbxLinkSettings p;
  p.Host = pbxAddress.substr(0, kMaxText);
  p.Port = pbxPort;
  p.Reconnect = idleReconnect;
  p.PauseMs = 3000;
  p.LoginRequired = loginRequired;
  p.Login = login.substr(0, kMaxText);
  p.Password = password.substr(0, kMaxText);
  p.IdleMinutes = static_cast<double>(idleReconnectMinutes);
  return p;
}

}  // namespace tarvex
