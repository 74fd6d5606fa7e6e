#pragma once
// The client addresses whose stream is caught up after an absence ([Clients]
// CatchUpClients): single IPv4 and IPv6 addresses, no ranges, as call-accounting servers
// have fixed addresses. Each is kept in one canonical text, so the spellings of one
// address meet: "::ffff:10.0.0.2" is "10.0.0.2", "2001:DB8:0::1%eth0" is "2001:db8::1".
// An entry "cert:NAME" lists the TLS client whose verified certificate names NAME (a DNS
// subject alternative name, else its common name), whatever its address; it is kept as
// "cert:" and the name in lower case, and its cursor is kept under that text.
//
// Threads: a value; built on the main thread, then read by the client hub's loop only.

#include <optional>
#include <string>
#include <vector>

namespace tarvex {

class CatchUpList {
 public:
  CatchUpList() = default;
  // Entries are separated by commas, blanks around them ignored, empty ones skipped;
  // duplicates are kept once. Throws std::invalid_argument naming the first entry that is
  // not a single address.
  static CatchUpList Parse(const std::string& text);
  // The canonical text of a numeric address (an IPv4-mapped IPv6 address becomes IPv4, an
  // IPv6 zone is dropped), or nothing when it is no address.
  static std::optional<std::string> Canonical(const std::string& ip);

  // The canonical "cert:NAME" entry of a certificate name, or nothing when the name is
  // not one the list takes (letters, digits, '-', '.', '_' and '*', at most 253).
  static std::optional<std::string> CertificateEntry(const std::string& name);

  bool Empty() const { return addresses_.empty(); }
  // Whether some entry is a certificate's name.
  bool HasCertificateEntries() const;
  // The entry a connection is listed as: the first cert: entry one of its verified
  // certificate's names matches, else its address's entry; nothing when neither is listed.
  std::optional<std::string> ListedAs(const std::string& ip,
                                      const std::vector<std::string>& certificateNames) const;
  // ip as the system gives it for a connection, in any spelling Canonical reads.
  bool Contains(const std::string& ip) const;
  // The canonical addresses, in the order first given.
  const std::vector<std::string>& Addresses() const { return addresses_; }

 private:
  std::vector<std::string> addresses_;
};

}  // namespace tarvex
