#pragma once
// The texts that users see, as named constants: the status line, the system-log lines
// of the PBX link, of reloads, retention and the alarm, the settings dialog's refusals and the
// catch-up list's.

namespace tarvex {

inline constexpr const char* kStatusLineFormat = "%s; Total clients: %d";
inline constexpr const char* kPbxConnected = "PBX connected";
inline constexpr const char* kPbxNotConnected = "PBX not connected";
inline constexpr const char* kPbxDisconnected = "PBX disconnected";
inline constexpr const char* kTryingToConnect = "Trying to connect to the PBX";
// While the PBX stays unreachable, at most once an hour: since when (the local date and
// time) and how many attempts so far.
inline constexpr const char* kStillTryingToConnect =
    "Still trying to connect to the PBX since %s (%d attempts)";
inline constexpr const char* kWaitingForPbx = "Waiting for the PBX to connect";
inline constexpr const char* kConnectionFailed = "Connection failed!";
inline constexpr const char* kPbxSuccessfullyConnected = "PBX successfully connected";
// The status line's first part while the client port is not bound.
inline constexpr const char* kNotAcceptingClients = "Not accepting clients";
// After "Connection failed!": the address and port tried and the system's reason.
inline constexpr const char* kPbxFailureFormat = "PBX %s:%d: %s";
// The same for what has no port: a setting and its value, or the reason alone.
inline constexpr const char* kPbxInputFailureFormat = "PBX %s: %s";
inline constexpr const char* kPbxReasonFormat = "PBX %s";
// The exchange ended a connection by itself; with the system's reason when it failed.
inline constexpr const char* kPbxClosedConnection = "PBX closed the connection";
inline constexpr const char* kPbxConnectionLost = "PBX connection lost: %s";
// The exchange answered the password with a refusal: its reply, printable and bounded.
inline constexpr const char* kPbxRefusedLogin = "PBX refused the login: %s";
// A prompt of the login dialogue did not come: its name ("login", "password") and the
// window's seconds, or the bytes the step took before it gave up.
inline constexpr const char* kPbxNoPromptInTime = "No %s prompt from the PBX within %d s";
inline constexpr const char* kPbxNoPromptInBytes =
    "No %s prompt from the PBX in the first %d bytes it sent; what follows them is passed on";
// The reply to the password came without its line end (the login is judged by what came).
inline constexpr const char* kPbxReplyTooLong =
    "The PBX's reply to the login has no line end in its first %d bytes (%s); what follows them is passed on";
inline constexpr const char* kPbxReplyUnended = "The PBX's reply to the login did not end within %d s (%s)";
// A PBX setting changed by a reload or the dialog while the link runs.
inline constexpr const char* kPbxSettingsChanged = "PBX settings changed: reopening the link";

// A first start (no settings file yet) says what to do, and the first OK what follows.
inline constexpr const char* kNoPbxSetYet = "No PBX is set yet: File > Settings";
inline constexpr const char* kSettingsSavedDialLater =
    "Settings saved; the PBX at %s:%d is dialled when the first client connects";
inline constexpr const char* kSettingsSavedDialNow = "Settings saved; the PBX at %s:%d is dialled now";
inline constexpr const char* kSettingsSavedListen = "Settings saved; waiting for the PBX at %s to connect";
inline constexpr const char* kSettingsSavedSerial = "Settings saved; the PBX's serial line %s is opened now";

// One copy per settings file.
inline constexpr const char* kAlreadyRunningFormat = "Tarvex is already running with %s";
inline constexpr const char* kLockUnusableFormat =
    "Cannot lock %s (%s): another copy of Tarvex could start with the same settings";
inline constexpr const char* kLockRemadeFormat = "The lock file %s was removed and is made again";
inline constexpr const char* kLockTakenFormat =
    "The lock file %s was removed, and another copy of Tarvex started with the same settings";

// One copy per raw log folder: the lock file in it, and what a second copy is told.
inline constexpr const char* kRawLogLockName = "tarvex-raw-log.lock";
inline constexpr const char* kRawLogFolderTakenFormat =
    "The raw log folder %s is already written by the Tarvex running with %s";
inline constexpr const char* kRawLogHolderUnknown = "other settings";
// The status line's part while the raw log is on and cannot be written.
inline constexpr const char* kRawLogNotWritten = "Raw log not written: %s";
inline constexpr const char* kRawLogLockUnusableFormat =
    "Cannot lock %s (%s): another copy of Tarvex could write the same raw log";

// The settings dialog refuses OK while a field holds one of these faults.
inline constexpr const char* kPortRefused = "A port is a number from 1 to 65535";
inline constexpr const char* kAddressRefused = "Enter the PBX's IP address or host name";
inline constexpr const char* kLoginRefused =
    "Enter the login the PBX asks for, or clear \"Login to PBX is required\"";
inline constexpr const char* kAddressTooLong = "An address has at most 255 characters";
inline constexpr int kMaxAddressBytes = 255;
// ... and these, which name the field by its label (an entry or value is put in for %s).
inline constexpr const char* kAllowedClientsRefused = "Allowed clients: %s is not an address or range";
inline constexpr const char* kCatchUpRangeRefused =
    "Catch-up clients: %s is an address range; list single addresses";
inline constexpr const char* kCatchUpAddressRefused = "Catch-up clients: %s is not an address";
inline constexpr const char* kCatchUpNeedsRawLogHere =
    "Catch-up clients need the raw log: tick \"Enable logging of raw data\" on the Logging page";
inline constexpr const char* kSerialDeviceRefused =
    "Serial device: name the serial device, e.g. /dev/ttyUSB0";
inline constexpr const char* kSerialSpeedRefused =
    "Speed: %s is not a line speed this system supports (50 to 4000000 bits per second, e.g. 9600)";
inline constexpr const char* kSerialFormatRefused =
    "Format: %s is not a format: data bits 5-8, parity N, E or O, stop bits 1-2, e.g. 8N1";
inline constexpr const char* kRawLogFolderRefused = "Folder for log files: %s";

// Reloading the settings file (SIGHUP without windows).
inline constexpr const char* kSettingsReloaded = "Settings reloaded from %s";
// The last line of a program without windows, after its shutdown.
inline constexpr const char* kTarvexStopped = "Tarvex stopped";
// GET /metrics is served ([System] MetricsAddress).
inline constexpr const char* kServesMetricsAt = "Serves metrics at: %s";
inline constexpr const char* kSettingsNotReloaded = "Settings not reloaded, the running ones stay: %s";
// The service manager's status while the last reload was refused (its reason).
inline constexpr const char* kReloadRefused = "Reload refused: %s";
// tarvex --check-config on a file that does not exist.
inline constexpr const char* kNoSettingsFile = "No settings file %s: start-up takes every default";
// tarvex --check-config on a file with names it does not know.
inline constexpr const char* kSettingsNameNoSetting =
    "%d line(s) of %s name no setting: start-up would go on without them";
inline constexpr const char* kDeletedOldLogFile = "Deleted old log file: %s";
inline constexpr const char* kCannotDeleteOldLogFile = "Cannot delete old log file: %s";
inline constexpr const char* kNoDataFromPbx = "No data from the PBX for %d minutes";
inline constexpr const char* kDataFromPbxAgain = "Data from the PBX again";
// The catch-up list: a malformed entry, and a list while raw logging is off.
inline constexpr const char* kCatchUpClientsRefused = "Settings: [Clients] CatchUpClients: %s";
inline constexpr const char* kSendToRefused = "Settings: [Clients] SendTo: %s";
// A cert:NAME entry of CatchUpClients names a verified certificate: there must be one.
inline constexpr const char* kCatchUpNeedsClientCa =
    "Settings: [Clients] CatchUpClients: a cert: entry needs TlsIPport and TlsClientCA, which verify the "
    "client's certificate";
// The TLS client port's certificate, key or authority cannot serve (the reason names the file).
inline constexpr const char* kTlsPortRefused = "Settings: [Clients] TlsIPport: %s";
inline constexpr const char* kSendToOwnPort = "%s is this relay's own client port: it would feed itself";
// Told at start-up while the list is not empty and the cursor file cannot be used.
inline constexpr const char* kCursorsNotRead = "Catch-up cursors not read: %s";
// ... and when only some of its entries cannot: the others are kept.
inline constexpr const char* kCursorsPartlyRead = "Catch-up cursors read in part: %s";
inline constexpr const char* kCatchUpNeedsRawLog =
    "Settings: [Clients] CatchUpClients needs the raw log: set [System] RawLogEnabled=1";
// Standard output read too slowly: the lines that could not wait for it.
inline constexpr const char* kLogLinesDropped = "%d log lines dropped";
// Client arrivals, departures and refusals beyond a few a second, summarised.
inline constexpr const char* kClientsCameAndWent = "%d clients connected and left in the last %d s";
inline constexpr const char* kConnectionsRefused = "%d connections refused from %s in the last minute";

}  // namespace tarvex
