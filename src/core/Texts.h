#pragma once
// The texts of the application core that users see: the status line and the system-log
// lines of the PBX link (unchanged), and the lines of reloads, retention and the alarm.

namespace tarvex {

inline constexpr const char* kStatusLineFormat = "%s; Total clients: %d";
inline constexpr const char* kPbxConnected = "PBX connected";
inline constexpr const char* kPbxNotConnected = "PBX not connected";
inline constexpr const char* kPbxDisconnected = "PBX disconnected";
inline constexpr const char* kTryingToConnect = "Trying to connect to the PBX";
inline constexpr const char* kConnectionFailed = "Connection failed!";
inline constexpr const char* kPbxSuccessfullyConnected = "PBX successfully connected";

// Reloading the settings file (SIGHUP without windows).
inline constexpr const char* kSettingsReloaded = "Settings reloaded from %s";
inline constexpr const char* kSettingsNotReloaded = "Settings not reloaded, the running ones stay: %s";
inline constexpr const char* kDeletedOldLogFile = "Deleted old log file: %s";
inline constexpr const char* kCannotDeleteOldLogFile = "Cannot delete old log file: %s";
inline constexpr const char* kNoDataFromPbx = "No data from the PBX for %d minutes";
inline constexpr const char* kDataFromPbxAgain = "Data from the PBX again";
inline constexpr const char* kCannotListenOnNewPort = "Cannot listen on %s:%d: %s; clients still use %s:%d";

}  // namespace tarvex
