#pragma once
// The TCP client socket of the PBX link: name resolution, a connect that waits as
// long as the system's own time-out allows (or until the caller asks it to stop),
// single receive calls, whole sends and a readiness wait. Move-only; closes itself.
//
// Threads: one owner thread uses the socket; Shutdown may be called from another
// thread while the owner is blocked in a call (the owner still closes it).

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace tarvex {

// Turns on TCP keep-alive for a PBX connection (first probe after 60 s idle, then every
// 10 s, six unanswered end it), so an exchange that vanished without a word is noticed.
void EnableKeepAlive(int fd);

class InetSocket {
 public:
  InetSocket() = default;
  InetSocket(InetSocket&& other) noexcept = default;
  InetSocket& operator=(InetSocket&& other) noexcept = default;
  InetSocket(const InetSocket&) = delete;
  InetSocket& operator=(const InetSocket&) = delete;

  // Resolves host (an IPv4 address in dotted form or a host name; IPv4 results are
  // tried first) and connects to port. The connect has no time-out of its own: it
  // ends when the system gives up, or early when shouldStop (tested every 100 ms)
  // returns true. On failure returns a socket that is not open and fills error.
  // TCP keep-alive is on: first probe after 60 s without traffic.
  static InetSocket Connect(const std::string& host, int port, const std::function<bool()>& shouldStop = {},
                            std::string* error = nullptr);

  bool IsOpen() const { return fd_.IsOpen(); }
  int Handle() const { return fd_.Get(); }

  // One receive call: bytes read, 0 at the end of the stream, -1 on failure.
  ssize_t Recv(char* buffer, size_t size);
  // Sends all bytes (without SIGPIPE); the count sent, which is less than size on failure.
  size_t SendAll(const char* data, size_t size);
  // Ends both directions so that a call blocked on another thread returns.
  void Shutdown();
  void Close();

 private:
  explicit InetSocket(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace tarvex
