/*
 * Maps input kinds to and from their setting names, decides whether two parameter sets open the
 * link alike, and builds a set from plain setting values. The functions share no state.
 */
#include "pbx/PbxLinkSettings.h"

namespace tarvex {
namespace {

constexpr size_t kMaxText = 255;

}  // namespace

std::optional<PbxInputKind> ParsePbxInputKind(const std::string& text) {
  std::string kind = text;
  for (char& c : kind)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (kind == "connect") return PbxInputKind::kConnect;
  if (kind == "listen") return PbxInputKind::kListen;
  if (kind == "serial") return PbxInputKind::kSerial;
  // The match is exact apart from case, so a name with a blank around it ends here too.
  return std::nullopt;
}

bool OpensTheSame(const PbxLinkSettings& a, const PbxLinkSettings& b) {
  // A different pauseMs alone makes the two differ.
  return a.input == b.input && a.host == b.host && a.port == b.port && a.pauseMs == b.pauseMs &&
         a.loginRequired == b.loginRequired && a.login == b.login && a.password == b.password &&
         a.serialDevice == b.serialDevice && a.serialLine == b.serialLine &&
         (a.tls != nullptr) == (b.tls != nullptr);
}

const char* PbxInputKindName(PbxInputKind kind) {
  switch (kind) {
    case PbxInputKind::kListen:
      return "listen";
    case PbxInputKind::kSerial:
      return "serial";
    // Leaves the switch so that a value outside the enum also gets a name, never null.
    case PbxInputKind::kConnect:
      break;
  }
  return "connect";
}

PbxLinkSettings MakePbxLinkSettings(const std::string& pbxAddress, int32_t pbxPort, bool loginRequired,
                                    const std::string& login, const std::string& password, bool idleReconnect,
                                    int32_t idleReconnectMinutes) {
  // Fields not assigned below keep their defaults, so input stays kConnect and tls null. Port and
  // minutes are taken unchecked; PbxLink::Tick counts 0 minutes as 1.
  PbxLinkSettings p;
  p.host = pbxAddress.substr(0, kMaxText);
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
