#pragma once
// The PBX link's connection parameters, built from the settings.

#include <cstdint>
#include <string>

namespace tarvex {

struct PbxLinkSettings {
  std::string host;  // at most 255 bytes
  int32_t port = 0;  // the connection uses its low 16 bits
  bool reconnectWhenIdle = false;
  int32_t pauseMs = 0;  // 3000: between failed attempts, after a drop, the reply window, the idle cycle
  bool loginRequired = false;
  std::string login;     // at most 255 bytes
  std::string password;  // at most 255 bytes
  double idleMinutes = 0;
};

// Texts are cut to their first 255 bytes; pauseMs is 3000.
PbxLinkSettings MakePbxLinkSettings(const std::string& pbxAddress, int32_t pbxPort, bool loginRequired,
                                    const std::string& login, const std::string& password, bool idleReconnect,
                                    int32_t idleReconnectMinutes);

}  // namespace tarvex
