#include "clients/CatchUpList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "clients/AddressListText.h"

namespace tarvex {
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
  return address && std::find(addresses_.begin(), addresses_.end(), *address) != addresses_.end();
}

}  // namespace tarvex
