#pragma once
// The PBX link's connection parameters, built from the settings.

#include <cstdint>
#include <string>

namespace tarvex {

struct PbxLinkSettings {
  std::string Host;  // at most 255 bytes
  int32_t Port = 0;  // the connection uses its low 16 bits
  bool Reconnect = false;
  int32_t PauseMs = 0;  // 3000: between failed attempts, after a drop, the reply window, the idle cycle
  bool LoginRequired = false;
  std::string Login;     // at most 255 bytes
  std::string Password;  // at most 255 bytes
  double IdleMinutes = 0;
};

// Texts are cut to their first 255 bytes; PauseMs is 3000.
PbxLinkSettings MakePbxLinkSettings(const std::string& pbxAddress, int32_t pbxPort, bool loginRequired,
                                    const std::string& login, const std::string& password, bool idleReconnect,
                                    int32_t idleReconnectMinutes);

}  // namespace tarvex
