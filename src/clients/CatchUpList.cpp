/*
 * Turns a comma-separated list of client addresses and certificate names into canonical texts, and
 * tells under which of them a connection is listed. Parsing and lookups put their input through
 * the same two functions, Canonical and CertificateEntry, so comparing plain texts is enough to
 * match different spellings. Both kinds of entry share one vector, where the "cert:" prefix keeps
 * them apart: no canonical address begins with it.
 */
#include "clients/CatchUpList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "clients/AddressListText.h"

namespace tarvex {

namespace {

constexpr char kCertificatePrefix[] = "cert:";
// sizeof counts the closing NUL too, so one is taken off: 5 for "cert:".
constexpr std::size_t kCertificatePrefixSize = sizeof kCertificatePrefix - 1;
constexpr std::size_t kMostNameBytes = 253;

}  // namespace

std::optional<std::string> CatchUpList::CertificateEntry(const std::string& name) {
  if (name.empty() || name.size() > kMostNameBytes) return std::nullopt;
  std::string entry = kCertificatePrefix;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '_' || c == '*';
    if (!allowed) return std::nullopt;
    // Lower case makes names meet whatever their case: "PBX-1" becomes "cert:pbx-1". A '*' is kept
    // as an ordinary character, so "cert:*.lan" matches a certificate naming "*.lan", not one
    // naming "pbx.lan".
    entry += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return entry;
}

bool CatchUpList::HasCertificateEntries() const {
  return std::any_of(addresses_.begin(), addresses_.end(),
                     [](const std::string& entry) { return entry.starts_with(kCertificatePrefix); });
}

std::optional<std::string> CatchUpList::ListedAs(const std::string& ip,
                                                 const std::vector<std::string>& certificateNames) const {
  // The certificate's order decides, not the list's: names {b, a} against "cert:a, cert:b" give
  // "cert:b". A name CertificateEntry refuses is passed over.
  for (const std::string& name : certificateNames) {
    std::optional<std::string> entry = CertificateEntry(name);
    if (entry && std::find(addresses_.begin(), addresses_.end(), *entry) != addresses_.end()) return entry;
  }
  if (Contains(ip)) return Canonical(ip);
  return std::nullopt;
}

std::optional<std::string> CatchUpList::Canonical(const std::string& ip) {
  // The system reads up to a NUL; the whole text must be the address.
  if (ip.empty() || ip.find('\0') != std::string::npos) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  // A zone ("fe80::1%eth0") names the interface a link-local address was seen on, not
  // another machine: it is dropped. Only an IPv6 address has one, and it is not empty.
  std::string address = ip;
  const std::size_t percent = ip.find('%');
  if (percent != std::string::npos) {
    if (percent + 1 == ip.size()) return std::nullopt;
    address = ip.substr(0, percent);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // What a dual-stack socket shows for an IPv4 client: the IPv4 address it is.
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

CatchUpList CatchUpList::Parse(const std::string& text) {
  CatchUpList list;
  std::set<std::string> seen;
  for (const std::string& entry : SplitAddressList(text)) {
    if (entry.starts_with(kCertificatePrefix)) {
      const std::optional<std::string> certificate = CertificateEntry(entry.substr(kCertificatePrefixSize));
      if (!certificate)
        throw std::invalid_argument(ShownEntry(entry) +
                                    " is not a certificate's name (letters, digits, '-', '.', '_', '*')");
      if (seen.insert(*certificate).second) list.addresses_.push_back(*certificate);
      continue;
    }
    if (entry.find('/') != std::string::npos && Canonical(entry.substr(0, entry.find('/'))))
      throw std::invalid_argument(ShownEntry(entry) + " is an address range; list single addresses");
    const std::optional<std::string> address = Canonical(entry);
    if (!address) throw std::invalid_argument(ShownEntry(entry) + " is not an address");
    if (seen.insert(*address).second) list.addresses_.push_back(*address);
  }
  return list;
}

bool CatchUpList::Contains(const std::string& ip) const {
  const std::optional<std::string> address = Canonical(ip);
  // Text that is no address, a "cert:" entry included, is never contained.
  return address && std::find(addresses_.begin(), addresses_.end(), *address) != addresses_.end();
}

}  // namespace tarvex
