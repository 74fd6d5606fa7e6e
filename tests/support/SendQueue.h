#pragma once
// The bytes a loopback TCP connection has sent and the peer not yet acknowledged (/proc/net/tcp).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvex::test {

// The bytes the relay's socket of one client connection holds that the client has not
// acknowledged (its send queue, as /proc/net/tcp shows it), or -1 when it is not listed.
inline long RelaySendQueue(int relayPort, const std::string& clientIp, int clientPort) {
  const auto key = [](const std::string& ip, int port) {
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", a.s_addr, port);
    return std::string(text);
  };
  const std::string local = key("127.0.0.1", relayPort);
  const std::string remote = key(clientIp, clientPort);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    fields >> slot >> l >> r >> state >> queues;
    if (l == local && r == remote) return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

}  // namespace tarvex::test
