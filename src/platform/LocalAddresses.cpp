/*
 * Resolves a host name and compares the raw bytes of each address found with those of this host's
 * network interfaces. One match or one wildcard among the results is enough to raise no objection.
 * If the interfaces cannot be listed, it raises none either, while a failed lookup is returned as
 * the reason.
 */
#include "platform/LocalAddresses.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tarvex {

namespace {

// The address bytes of an IPv4 or IPv6 socket address, without port or zone.
std::string AddressBytes(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  // Interface lists can also hold other families, such as link-layer addresses; these become an
  // empty string, which both callers must rule out.
  return {};
}

bool IsWildcard(const sockaddr* address) {
  const std::string bytes = AddressBytes(address);
  // The empty check matters: a search in an empty string also returns npos, so an unknown family
  // would pass as a wildcard.
  return !bytes.empty() && bytes.find_first_not_of('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> NotAnAddressOfThisHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return "does not resolve (" + std::string(::gai_strerror(rc)) + ")";
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> resolved(found, &::freeaddrinfo);

  std::vector<std::string> local;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return std::nullopt;  // cannot tell: the bind will
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(interfaces, &::freeifaddrs);
  // ifa_addr is null for an interface without an address.
  for (const ifaddrs* i = interfaces; i; i = i->ifa_next)
    if (i->ifa_addr) local.push_back(AddressBytes(i->ifa_addr));

  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (IsWildcard(a->ai_addr)) return std::nullopt;
    const std::string bytes = AddressBytes(a->ai_addr);
    for (const std::string& mine : local)
      if (!bytes.empty() && bytes == mine) return std::nullopt;
  }
  return std::string("is not an address of this host");
}

}  // namespace tarvex
