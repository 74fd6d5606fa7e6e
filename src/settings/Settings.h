#pragma once
// The settings record and its INI file: read once at start-up, written after the
// setup dialog was confirmed. The password lives in the protected storage, never in the file.
//
// Threads: main thread; rawLogEnabled is also read by the PBX reader for every chunk.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display/Report.h"
#include "pbx/PbxLinkSettings.h"
#include "platform/SerialLine.h"

namespace tarvex {

class IniFile;
class Paths;
class SecretStore;

class Settings {
 public:
  // paths: where the settings file lives; secrets: the protected password storage.
  Settings(const Paths& paths, SecretStore& secrets);

  // A new record holds empty strings, zeros and false; defaults come only from Load.
  std::string pbxAddress;
  int32_t pbxPort = 0;
  bool loginRequired = false;
  std::string login;
  std::string password;
  // Comma-separated words that refuse the login when the PBX's reply holds one, in any
  // letter case; read by LoginRefusedWords.
  std::string loginRefusedWords;
  bool reconnectWhenIdle = false;
  int32_t idleMinutesBeforeReconnect = 0;
  // The most minutes a duration setting takes (IPreconnectDelay, NoDataAlarmMinutes):
  // 365 days, so that the link's and the alarm's clocks (nanoseconds in 64 bits, about
  // 292 years) hold them; a larger value is read as this, with a problem line.
  static constexpr int32_t kMaxMinutes = 365 * 24 * 60;
  // How the exchange hands out its records: "connect", "listen" or "serial"; the texts
  // below are checked by PbxInput.
  std::string pbxInput;
  std::string serialDevice;
  std::string serialSpeed;
  std::string serialFormat;
  std::string serialFlow;
  // Keep the link open (with reconnects) whether or not a client is connected.
  bool stayConnected = false;
  // Minutes without a byte on an open link before an alarm; 0: no alarm.
  int32_t noDataAlarmMinutes = 0;
  std::string clientListenAddress;  // empty: every local address
  int32_t clientPort = 0;
  // Comma-separated addresses and CIDR ranges that may connect; empty: everyone.
  std::string allowClients;
  // Comma-separated single addresses whose stream is caught up from the raw log after an
  // absence; empty: none. Needs raw logging on.
  std::string catchUpClients;
  // Comma-separated HOST:PORT targets the relay dials and sends the stream to; empty: none.
  std::string sendTo;
  // The second client port, which speaks TLS ("" for none; checked by TlsClientPort), the
  // certificate and key it shows (PEM; the key readable by its owner alone), and the
  // authority whose certificate a client must show there ("" asks for none).
  std::string tlsClientPort;
  std::string tlsCertificate;
  std::string tlsKey;
  std::string tlsClientCA;
  // The authorities a tls:// send target's certificate must come from; "" for the system's.
  std::string tlsCA;
  // Unsent kilobytes past which a client that does not read is dropped; at least 64.
  int32_t maxClientBacklogKB = 0;
  static constexpr int32_t kDefaultMaxClientBacklogKB = 65536;
  static constexpr int32_t kMinClientBacklogKB = 64;
  // A client that ends its sending side (a half-close) stays and keeps receiving until its
  // connection is reset or fails; off: that end is its departure.
  bool keepHalfClosedClients = false;
  // A serial line or "pty:PATH" that a consumer reads the stream from; empty: none. Its
  // speed, format and flow control as the input's; checked by SerialOut.
  std::string serialOut;
  std::string serialOutSpeed;
  std::string serialOutFormat;
  std::string serialOutFlow;
  std::atomic<bool> rawLogEnabled{false};
  std::string rawLogFolder;
  // Days of raw log files to keep; 0: keep every file.
  int32_t rawLogKeepDays = 0;
  // Megabytes the raw log may have waiting to be written (a full disk); at least 1.
  int32_t rawLogBacklogMB = 0;
  static constexpr int32_t kDefaultRawLogBacklogMB = 64;
  // The numeric address and port that serves GET /metrics ("127.0.0.1:9464"); empty: none.
  // Read at start-up.
  std::string metricsAddress;
  // Closing the window while clients are connected asks first.
  bool askBeforeExit = true;
  // Closing the window while clients are connected hides it to the tray, where there is one.
  bool closeToTray = false;
  // A desktop notification when the PBX link drops or comes back while the window is hidden.
  bool notifyWhenHidden = true;
  // The main window's place and size when it last closed, "x,y,width,height" in
  // device-independent pixels; empty: the designed ones.
  std::string windowGeometry;

  // Fills every field from the file (defaults where missing). Throws
  // std::runtime_error naming the file when it exists but cannot be read, and with the
  // line that says why when [Clients] ClientIPport holds no port (the fields are then left
  // as they were), and as PbxInput does when the input's settings are wrong (the fields
  // then hold the file's values).
  void Load();
  // The input and its serial line from the texts above. Throws std::runtime_error
  // naming the setting, its value and what it takes; the serial line's settings are
  // checked only when the input is serial.
  PbxInputKind PbxInput(SerialLine* line = nullptr) const;
  // The serial consumer from the texts above; nothing when SerialOut is empty. Throws
  // std::runtime_error naming the setting, its value and what it takes.
  std::optional<SerialOutTarget> SerialOut() const;
  // The TLS client port from tlsClientPort; nothing when it is empty. Throws
  // std::runtime_error naming the setting when it is not a port, or when the certificate
  // or the key is not named.
  std::optional<int32_t> TlsClientPort() const;
  // The words of loginRefusedWords (ParseLoginRefusedWords); a value without any word
  // gives the default words, as a missing one does.
  std::vector<std::string> LoginRefusedWords() const;
  // Writes every field but the password to the file, atomically and owner-only, and
  // the password to the protected storage; removes a Password key that an older file
  // still holds. Keys, sections and comments it does not know stay in the file.
  // Throws std::runtime_error naming the folder or file that could not be written,
  // or the file when it exists but cannot be read (it is then never replaced), or
  // when a value holds a line break; the fields stay as they are.
  void Save();
  // Writes [System] AskBeforeExit alone (the window's "Don't ask again"), leaving the rest
  // of the file as it is. Throws as Save does.
  void SaveAskBeforeExit();
  // Writes [System] WindowGeometry alone, and only into a settings file that exists (a
  // first start's file is made by the settings dialog). Throws as Save does.
  void SaveWindowGeometry();
  // The settings file's full path; creates the settings folder when the file does not exist.
  std::string SettingsFileName();
  // The lines of ini that name no setting, one system-log line each with the line number
  // and, where one is near, the setting meant ("Settings: line 4: [Clients] AllowClient is
  // not a setting; did you mean AllowClients?"): unknown sections, unknown keys, a key
  // above every section, a section header without its ']', a line that is neither.
  static std::vector<std::string> FindUnknownNames(const IniFile& ini);
  // What FindUnknownNames found in the file the last Load read (told as errors too).
  const std::vector<std::string>& UnknownNames() const { return unknownNames_; }

  // Takes every field's value from other (main thread; rawLogEnabled is stored atomically,
  // so the PBX reader may read it meanwhile).
  void Assign(const Settings& other);

  // Told (ReportKind::kMessage) where the password was loaded from or saved to, as the store
  // tells it once per run (SecretStore::TakeNotice), and (ReportKind::kError) by Load of each
  // number it could not read, naming section, key, value and the value used. May be unset.
  ReportSink onReport;

 private:
  const Paths& paths_;
  SecretStore& secrets_;
  std::vector<std::string> unknownNames_;
};

}  // namespace tarvex
