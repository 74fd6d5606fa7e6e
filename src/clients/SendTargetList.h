#pragma once
// The programs the relay dials out to and sends the stream ([Clients] SendTo): a
// comma-separated list of HOST:PORT, the host an IPv4 address, an IPv6 address in
// brackets or a host name. Each target is known by its name, "host:port" with the host
// in one canonical spelling (a name in lower case, an address as the system writes it,
// IPv6 in brackets), which the cursor file and the system log use for it. An entry
// "tls://HOST:PORT" is dialled with TLS: the target's certificate is verified and must
// name the host; its name is "host:port" all the same.
//
// Threads: a value; built on the main thread, then read by the client hub's loop.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

struct SendTarget {
  std::string name;  // canonical "host:port"
  std::string host;  // as it is resolved: the name, or the address without brackets
  std::uint16_t port = 0;
  bool tls = false;  // dialled with TLS
  bool operator==(const SendTarget&) const = default;
};

class SendTargetList {
 public:
  SendTargetList() = default;
  // Entries as the other address lists take them; a target given twice is kept once.
  // Throws std::invalid_argument naming the first entry that is no HOST:PORT.
  static SendTargetList Parse(const std::string& text);
  // Whether text is a target's canonical name (as Parse makes them).
  static bool IsTargetName(const std::string& text);

  bool Empty() const { return targets_.empty(); }
  const std::vector<SendTarget>& Targets() const { return targets_; }

 private:
  std::vector<SendTarget> targets_;
};

}  // namespace tarvex
