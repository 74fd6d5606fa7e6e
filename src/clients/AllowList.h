#pragma once
// Who may connect to the client port: a list of IPv4 and IPv6 addresses and CIDR ranges
// ("192.168.10.0/24, 10.1.2.3, ::1"). An empty list allows everyone. IPv4 entries match
// IPv4 clients also when a dual-stack socket shows them as IPv4-mapped IPv6 addresses
// (::ffff:127.0.0.1 matches 127.0.0.1).
//
// Threads: a value; built on the main thread, then read by the client hub's loop only.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

class AllowList {
 public:
  // Allows everyone.
  AllowList() = default;
  // Entries are separated by commas, with blanks around them ignored; empty entries are
  // skipped. Throws std::invalid_argument naming the first entry that is no address or
  // range.
  static AllowList Parse(const std::string& text);

  bool AllowsEveryone() const { return ranges_.empty(); }
  // ip: a numeric address as the system gives it for a connection (IPv4 or IPv6, an
  // IPv6 zone such as %eth0 ignored). An address that cannot be read is refused unless
  // everyone is allowed.
  bool Allows(const std::string& ip) const;
  std::size_t Size() const { return ranges_.size(); }

 private:
  // Every address as 16 bytes of IPv6, IPv4 as ::ffff:a.b.c.d (a /n range then /96+n).
  using Bytes = std::array<std::uint8_t, 16>;
  struct Range {
    Bytes address{};
    int prefixBits = 128;
  };
  static bool ReadAddress(const std::string& text, Bytes& bytes, bool& isV4);

  std::vector<Range> ranges_;
};

}  // namespace tarvex
