#pragma once
// The texts the client hub tells a client's arrival, departure, drop and refusal with.
// The core's report filter reads the address back out of them, so both take them from here.

namespace tarvex {

inline constexpr char kNewClient[] = "New client: %s";
inline constexpr char kClientGone[] = "Client %s disconnected";
inline constexpr char kClientDropped[] = "Client %s dropped: %d KB not read";
// The same form: the core's filter reads it as a drop.
inline constexpr char kClientDroppedForMemory[] = "Client %s dropped: %d KB not read, out of memory";
inline constexpr char kClientRefused[] = "Client %s refused";
// A refusal with its reason (a TLS handshake that failed, a TLS client on the plain port).
inline constexpr char kClientRefusedBecause[] = "Client %s refused: %s";

}  // namespace tarvex
