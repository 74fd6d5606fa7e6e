#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarvex {

namespace {

// An empty HOME counts as unset; the user database is asked next, and "/" is the last resort.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

Paths::Paths(std::string programName, const std::string& configFile) : programName_(std::move(programName)) {
  if (programName_.empty()) programName_ = "tarvex";
  // Made absolute now, so that a later change of the working folder does not move it.
  if (!configFile.empty()) configFile_ = std::filesystem::absolute(configFile).lexically_normal().string();
}

std::string Paths::ProgramNameFromArgv0(const char* argv0) {
  if (!argv0 || !*argv0) return "tarvex";
  const std::filesystem::path p(argv0);
  // Only the last extension goes: "/opt/tarvex.bin" gives "tarvex", "a.b.c" gives "a.b".
  std::string name = p.stem().string();
  return name.empty() ? "tarvex" : name;
}

std::string Paths::SettingsFolder() const {
  if (!configFile_.empty()) return WithSlash(std::filesystem::path(configFile_).parent_path().string());
  std::string base;
  // Relative values of XDG_CONFIG_HOME are to be ignored, as the XDG base folder rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    base = xdg;
  else
    base = WithSlash(HomeFolder()) + ".config";
  return WithSlash(base) + programName_ + "/";
}

std::string Paths::SettingsFile() const {
  if (!configFile_.empty()) return configFile_;
  return SettingsFolder() + programName_ + ".cfg";
}

std::string Paths::SecretFallbackFile() const {
  const std::string settings = SettingsFile();
  const std::string secret = SettingsFolder() + std::filesystem::path(settings).stem().string() + ".secret";
  // With --config /a/x.secret the derived name is the settings file itself, so the password goes
  // to /a/x.secret.secret instead of overwriting the settings.
  return secret == settings ? settings + ".secret" : secret;
}

bool Paths::HasStateDirectory() {
  const char* state = std::getenv("STATE_DIRECTORY");
  return state && state[0] == '/';
}

std::string Paths::StateFolder() const {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && state[0] == '/') {
    const std::string first(state, std::strcspn(state, ":"));
    return WithSlash(first);
  }
  return SettingsFolder();
}

std::string Paths::CursorFile() const {
  const std::string settings = SettingsFile();
  const std::string cursors = StateFolder() + std::filesystem::path(settings).stem().string() + ".cursors";
  return cursors == settings ? settings + ".cursors" : cursors;
}

std::string Paths::StatusSocket() const {
  return StateFolder() + "status/" + std::filesystem::path(SettingsFile()).filename().string() + ".socket";
}

std::string Paths::LockFile() const {
  // On the settings file's real path, so that a second name of the same file (a link)
  // finds the same lock: beside the real file, or named after it in the state folder.
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(SettingsFile(), error);
  if (error || real.filename().empty()) real = SettingsFile();
  const std::string folder = HasStateDirectory() ? StateFolder() : WithSlash(real.parent_path().string());
  return folder + real.filename().string() + ".lock";
}

}  // namespace tarvex
