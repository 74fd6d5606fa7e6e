#pragma once
// The states of the PBX link, as its reader reaches them and the main thread is told.

#include <cstdint>

namespace tarvex {

// Where a link stands, as onStateChanged tells the main thread.
enum class LinkState : std::int32_t {
  kClosed = 0,       // no reader runs; never told by a reader, only what a view shows
  kConnecting = 1,   // dialling the PBX, or opening its device
  kLoginFailed = 2,  // connected, and the login dialogue failed
  kConnected = 3,    // connected (and logged in, when a login is asked for)
  kWaiting = 4,      // listening for the exchange's own connection
};

}  // namespace tarvex
