/*
 * Turns the configured list of dial-out targets into checked entries with one spelling each. Parse
 * splits the text, takes off a TLS scheme and hands the rest to ReadTarget, which rebuilds the
 * name from the parts it has checked. Duplicates are found by comparing those rebuilt names, and
 * IsTargetName relies on the same round trip. Nothing is resolved or connected here.
 */
#include "clients/SendTargetList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "clients/AddressListText.h"

namespace tarvex {
namespace {

constexpr std::size_t kMaxHostName = 253;

// A leading zero is refused so that a port has one spelling: "080" is no port, not another 80. At
// most five digits keep the sum at 99999 or below, so it cannot overflow before the range test
// refuses 65536 and up.
std::optional<std::uint16_t> ReadPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host name as DNS writes them: labels of letters, digits and hyphens, not starting or
// ending with a hyphen.
bool HostName(const std::string& text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  std::size_t labelStart = 0;
  // The index runs one past the last character so that the final label is checked too; "a..b" and
  // "a." both fail on a label of length 0.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::size_t length = i - labelStart;
      if (length == 0 || length > 63) return false;
      if (text[labelStart] == '-' || text[i - 1] == '-') return false;
      labelStart = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

// The target an entry names, or nothing when it names none.
std::optional<SendTarget> ReadTarget(const std::string& entry) {
  // inet_pton reads a C string and would stop at an embedded NUL, leaving the tail of the address
  // unchecked.
  if (entry.find('\0') != std::string::npos) return std::nullopt;
  SendTarget target;
  std::string portText;
  if (!entry.empty() && entry[0] == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string::npos || close + 1 >= entry.size() || entry[close + 1] != ':')
      return std::nullopt;
    const std::string address = entry.substr(1, close - 1);
    in6_addr bytes{};
    if (::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &bytes, text, sizeof text) == nullptr) return std::nullopt;
    target.host = text;
    portText = entry.substr(close + 2);
    const auto port = ReadPort(portText);
    if (!port) return std::nullopt;
    target.port = *port;
    target.name = "[" + target.host + "]:" + std::to_string(target.port);
    return target;
  }
  const std::size_t colon = entry.rfind(':');
  // Exactly one colon is allowed, so an IPv6 address without brackets is refused instead of having
  // its last group read as a port.
  if (colon == std::string::npos || entry.find(':') != colon) return std::nullopt;
  const auto port = ReadPort(entry.substr(colon + 1));
  if (!port) return std::nullopt;
  target.port = *port;
  std::string host = entry.substr(0, colon);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return std::nullopt;
    target.host = text;
  } else {
    if (!HostName(host)) return std::nullopt;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    target.host = host;
  }
  target.name = target.host + ":" + std::to_string(target.port);
  return target;
}

}  // namespace

SendTargetList SendTargetList::Parse(const std::string& text) {
  SendTargetList list;
  std::set<std::string> seen;
  for (const std::string& entry : SplitAddressList(text)) {
    constexpr std::string_view kTlsScheme = "tls://";
    // The entry must be longer than the scheme, which also keeps the comparison from reading past
    // its end.
    const bool tls = entry.size() > kTlsScheme.size() &&
                     std::equal(kTlsScheme.begin(), kTlsScheme.end(), entry.begin(), [](char a, char b) {
                       return a == std::tolower(static_cast<unsigned char>(b));
                     });
    const std::string hostAndPort = tls ? entry.substr(kTlsScheme.size()) : entry;
    if (hostAndPort.find("://") != std::string::npos)
      throw std::invalid_argument(ShownEntry(entry) + " names a scheme; give HOST:PORT or tls://HOST:PORT");
    auto target = ReadTarget(hostAndPort);
    if (!target) throw std::invalid_argument(ShownEntry(entry) + " is not HOST:PORT");
    target->tls = tls;
    if (seen.insert(target->name).second) list.targets_.push_back(*target);
  }
  return list;
}

bool SendTargetList::IsTargetName(const std::string& text) {
  const auto target = ReadTarget(text);
  // "Host:80" is read as a target but rebuilt as "host:80", so it is not a canonical name.
  return target && target->name == text;
}

}  // namespace tarvex
