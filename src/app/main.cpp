// The program tarvex: windows by default, --headless without them.

#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/CheckConfig.h"
#include "app/ConsoleServices.h"
#include "app/HelpText.h"
#include "app/SetPassword.h"
#include "app/StatusCommand.h"
#include "platform/Paths.h"
#include "platform/Version.h"
#include "settings/SecretStore.h"

#ifdef TARVEX_HAVE_GUI
#include "ui/GuiApp.h"
#endif

namespace {

// Prints to standard error and returns the exit status, so that main can report and leave in one
// return statement. For an argument --foo the first line reads "tarvex: unknown option '--foo'"
// when the program name is tarvex.
int UsageError(const std::string& programName, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName.c_str(),
               message.c_str(), programName.c_str());
  return 2;
}

// What the command line asks for.
struct CommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;
  bool setPassword = false;
  bool checkConfig = false;
  bool printLog = false;
  bool status = false;
  bool json = false;
  std::string configFile;
  std::string error;  // "" or the usage error of the first option that is wrong
};

// Reads one option, with the value that follows --config (advancing i past it).
void ReadOption(int argc, char** argv, int& i, CommandLine& line) {
  const std::string arg = argv[i];
  const std::pair<const char*, bool CommandLine::*> flags[] = {
      {"--headless", &CommandLine::headless},
      {"--print-log", &CommandLine::printLog},
      {"--set-password", &CommandLine::setPassword},
      {"--check-config", &CommandLine::checkConfig},
      {"--status", &CommandLine::status},
      {"--json", &CommandLine::json},
      {"--help", &CommandLine::help},
      {"-h", &CommandLine::help},
      {"--version", &CommandLine::version},
  };
  for (const auto& [name, flag] : flags) {
    if (arg == name) {
      line.*flag = true;
      return;
    }
  }
  if (arg == "--config") {
    line.configFile = i + 1 < argc ? argv[++i] : "";
  } else if (arg.rfind("--config=", 0) == 0) {
    line.configFile = arg.substr(std::strlen("--config="));
  } else {
    line.error = "unknown option '" + arg + "'";
    return;
  }
  if (line.configFile.empty()) line.error = "option '--config' needs a file name";
}

CommandLine ReadCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc && line.error.empty(); ++i) ReadOption(argc, argv, i, line);
  return line;
}

int PrintVersion() {
  std::printf(
      "%s %s\nCopyright (c) 2026 Tarvex developers\n"
      "MIT License: free to use, change and pass on, with NO WARRANTY (see LICENSE).\n",
      "tarvex", TARVEX_VERSION);
  return 0;
}

// --set-password, for the program that will read it: without windows the owner-only file
// (a service never asks D-Bus), for the window the desktop's Secret Service where one
// answers.
int SetPasswordCommand(const std::string& programName, const CommandLine& line) {
  const tarvex::SecretStoreMaker store = [headless = line.headless](const tarvex::Paths& paths) {
    std::unique_ptr<tarvex::SecretStore> made;
#ifdef TARVEX_HAVE_GUI
    if (!headless)
      made = std::make_unique<tarvex::SystemSecretStore>(paths.SecretFallbackFile(), paths.SettingsFile());
#else
    (void)headless;
#endif
    if (!made) made = std::make_unique<tarvex::FileSecretStore>(paths.SecretFallbackFile());
    return made;
  };
  return tarvex::RunSetPassword(programName, line.configFile, store, stdin, stdout, stderr);
}

// The relay itself: without windows, or with them where this build has them.
int RunRelay(int argc, char** argv, const std::string& programName, const CommandLine& line) {
  if (line.headless) return tarvex::RunHeadless(programName, line.configFile);
#ifdef TARVEX_HAVE_GUI
  return tarvex::RunGui(argc, argv, line.configFile, line.printLog);
#else
  (void)argc;
  (void)argv;
  std::fprintf(stderr,
               "%s: this build has no windows; run '%s --headless' to relay without them "
               "(see '%s --help').\n",
               programName.c_str(), programName.c_str(), programName.c_str());
  return 2;
#endif
}

// Runs what the command line asks for, after --help and --version.
int RunCommand(int argc, char** argv, const std::string& programName, const CommandLine& line) {
  if (line.json && !line.status) return UsageError(programName, "option '--json' goes with '--status'");
  if (line.status) {
    if (line.headless || line.setPassword || line.printLog || line.checkConfig)
      return UsageError(programName, "option '--status' goes with '--json' and '--config' alone");
    return tarvex::RunStatus(programName, line.configFile, line.json, stdout, stderr);
  }
  if (line.checkConfig) {
    if (line.headless || line.setPassword || line.printLog)
      return UsageError(programName, "option '--check-config' goes with '--config' alone");
    return tarvex::RunCheckConfig(programName, line.configFile, stderr);
  }
  if (line.setPassword) {
    if (line.printLog)
      return UsageError(programName, "option '--set-password' goes with '--headless' and '--config' alone");
    return SetPasswordCommand(programName, line);
  }
  return RunRelay(argc, argv, programName, line);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
#ifdef TARVEX_PROGRAM_NAME
  // The Debian package's windowed tarvex-desktop keeps the settings and the lock of "tarvex".
  const std::string programName = TARVEX_PROGRAM_NAME;
#else
  const std::string programName = tarvex::Paths::ProgramNameFromArgv0(argc > 0 ? argv[0] : nullptr);
#endif
  const CommandLine line = ReadCommandLine(argc, argv);
  if (!line.error.empty()) return UsageError(programName, line.error);
  if (line.help) {
#ifdef TARVEX_HAVE_GUI
    constexpr bool kWithWindows = true;
#else
    constexpr bool kWithWindows = false;
#endif
    tarvex::PrintHelp(stdout, programName, tarvex::Paths(programName, line.configFile), kWithWindows);
    return 0;
  }
  if (line.version) return PrintVersion();

  // A reader of standard output that goes away must not end the relay.
  signal(SIGPIPE, SIG_IGN);
  // Nor must a raw log write beyond the file-size limit: the write then fails and the
  // unwritten bytes stay pending.
  signal(SIGXFSZ, SIG_IGN);
  return RunCommand(argc, argv, programName, line);
}
