#pragma once
// How many data bytes the peer of a TCP connection has acknowledged so far, as the
// system counts them (tcpi_bytes_acked). It keeps counting after a reset, when the
// socket's queue of unacknowledged bytes is gone.
//
// Threads: any.

#include <cstdint>
#include <optional>

namespace tarvex {

// Nothing when the socket cannot say (not TCP, or a system too old to count).
std::optional<std::uint64_t> TcpBytesAcknowledged(int socket);

}  // namespace tarvex
