/*
 * Turns the list's text into ranges in Parse and matches a client's address against them in
 * Allows. Both read addresses through ReadAddress, which gives IPv4 and IPv6 the same 16-byte
 * form, so one prefix comparison serves both families. One bad entry makes Parse throw, so no
 * partial list comes out.
 */
#include "clients/AllowList.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include "clients/AddressListText.h"

namespace tarvex {
namespace {

bool AllDigits(const std::string& text) {
  // Three digits are enough for 128 and keep std::stoi from overflowing.
  if (text.empty() || text.size() > 3) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool AllowList::ReadAddress(const std::string& text, Bytes& bytes, bool& isV4) {
  // The system reads up to a NUL; the whole text must be the address.
  if (text.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bytes.fill(0);
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    isV4 = true;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    isV4 = false;
    return true;
  }
  return false;
}

AllowList AllowList::Parse(const std::string& text) {
  AllowList list;
  for (const std::string& entry : SplitAddressList(text)) {
    const auto refuse = [&entry] {
      throw std::invalid_argument(ShownEntry(entry) + " is not an address or an address range");
    };
    const std::size_t slash = entry.find('/');
    Range range;
    bool isV4 = false;
    if (!ReadAddress(entry.substr(0, slash), range.address, isV4)) refuse();
    const int maxBits = isV4 ? 32 : 128;
    int bits = maxBits;
    if (slash != std::string::npos) {
      const std::string prefix = entry.substr(slash + 1);
      if (!AllDigits(prefix)) refuse();
      bits = std::stoi(prefix);
      if (bits > maxBits) refuse();
    }
    range.prefixBits = isV4 ? 96 + bits : bits;
    list.ranges_.push_back(range);
  }
  return list;
}

bool AllowList::Allows(const std::string& ip) const {
  if (ranges_.empty()) return true;
  Bytes client{};
  bool isV4 = false;
  if (!ReadAddress(ip.substr(0, ip.find('%')), client, isV4)) return false;
  for (const Range& range : ranges_) {
    const int whole = range.prefixBits / 8;
    if (std::memcmp(client.data(), range.address.data(), static_cast<std::size_t>(whole)) != 0) continue;
    const int rest = range.prefixBits % 8;
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      const auto i = static_cast<std::size_t>(whole);
      if ((client[i] & mask) != (range.address[i] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace tarvex
