#pragma once
// The texts of the application core that users see, unchanged: the status line and
// the system-log lines of the PBX link.

namespace tarvex {

inline constexpr const char* kStatusLineFormat = "%s; Total clients: %d";
inline constexpr const char* kPbxConnected = "PBX connected";
inline constexpr const char* kPbxNotConnected = "PBX not connected";
inline constexpr const char* kPbxDisconnected = "PBX disconnected";
inline constexpr const char* kTryingToConnect = "Trying to connect to the PBX";
inline constexpr const char* kConnectionFailed = "Connection failed!";
inline constexpr const char* kPbxSuccessfullyConnected = "PBX successfully connected";

}  // namespace tarvex
