#pragma once
// Where the program keeps its settings: $XDG_CONFIG_HOME/<program>/ (default
// ~/.config/<program>/), or the folder of a file given with --config; and where it keeps
// its lock and cursors (the state folder).
//
// Threads: any; the environment is read at each call.

#include <string>

namespace tarvex {

class Paths {
 public:
  // programName: the executable's file name without extension ("tarvex").
  // configFile: the file given with --config, or empty for the default place.
  explicit Paths(std::string programName = "tarvex", const std::string& configFile = "");

  // The program name from argv[0]: its file name without directory or extension.
  static std::string ProgramNameFromArgv0(const char* argv0);

  const std::string& ProgramName() const { return programName_; }
  // The settings folder with a trailing '/'.
  std::string SettingsFolder() const;
  // The settings file's full path: <folder>/<program>.cfg, or the --config file.
  std::string SettingsFile() const;
  // The owner-only file that holds the password when no Secret Service answers:
  // the settings file's name with the extension ".secret", in the settings folder.
  std::string SecretFallbackFile() const;
  // Where the program keeps what it writes for itself (the lock file, the catch-up
  // cursors), with a trailing '/': the folder systemd names in $STATE_DIRECTORY for a
  // unit with StateDirectory= (the first when it names several; a relative value is
  // ignored), else the settings folder. A service thus never writes beside its settings.
  std::string StateFolder() const;
  // Whether systemd names a state folder ($STATE_DIRECTORY, absolute).
  static bool HasStateDirectory();
  // The file whose lock lets one copy of the program at a time run with these
  // settings: the settings file's real path (links resolved) followed by ".lock"; with
  // a state folder, the real name followed by ".lock" in it.
  std::string LockFile() const;
  // Where the catch-up cursors are kept: the settings file's name with the extension
  // ".cursors", in the state folder ("tarvex.cursors" for "tarvex.cfg"), so copies run
  // with different settings files in one folder keep their own.
  std::string CursorFile() const;
  // The socket on which a running copy answers `--status`: the settings file's name
  // followed by ".socket", in the owner-only folder "status" of the state folder.
  std::string StatusSocket() const;

 private:
  std::string programName_;
  std::string configFile_;
};

}  // namespace tarvex
