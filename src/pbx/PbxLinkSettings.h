#pragma once
// The PBX link's connection parameters, built from the settings.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pbx/PbxLogin.h"
#include "platform/SerialLine.h"
#include "tls/TlsCredentials.h"

namespace tarvex {

// How the exchange hands out its records: the link dials its TCP port, the exchange
// connects to the link's port and pushes, or a serial line.
enum class PbxInputKind { kConnect, kListen, kSerial };

// "connect", "listen" or "serial" (either letter case).
std::optional<PbxInputKind> ParsePbxInputKind(const std::string& text);
const char* PbxInputKindName(PbxInputKind kind);

struct PbxLinkSettings {
  PbxInputKind input = PbxInputKind::kConnect;
  std::string host;  // at most 255 bytes
  int32_t port = 0;  // the connection uses its low 16 bits
  bool reconnectWhenIdle = false;
  int32_t pauseMs = 0;  // 3000: between failed attempts, after a drop, the reply window, the idle cycle
  bool loginRequired = false;
  std::string login;     // at most 255 bytes
  std::string password;  // at most 255 bytes
  // The words that refuse the login when the PBX's reply holds one (ParseLoginRefusedWords).
  std::vector<std::string> loginRefusedWords = ParseLoginRefusedWords(kDefaultLoginRefusedWords);
  double idleMinutes = 0;
  std::string serialDevice;  // the device's path, opened afresh at each attempt
  SerialLine serialLine;
  // The listening input speaks TLS with these (its certificate, and the authorities a
  // pushing peer's certificate must come from) when set; null: plain TCP.
  std::shared_ptr<const TlsCredentials> tls;
  bool operator==(const PbxLinkSettings&) const = default;
};

// Whether a link opened with a is opened the same way with b (input, address, port,
// login, serial line, whether it speaks TLS); the idle settings and the refusal words (taken at the next
// attempt) do not count, nor do credentials read again (taken at the next opening).
bool OpensTheSame(const PbxLinkSettings& a, const PbxLinkSettings& b);

// Texts are cut to their first 255 bytes; pauseMs is 3000.
PbxLinkSettings MakePbxLinkSettings(const std::string& pbxAddress, int32_t pbxPort, bool loginRequired,
                                    const std::string& login, const std::string& password, bool idleReconnect,
                                    int32_t idleReconnectMinutes);

}  // namespace tarvex
