#include "core/Settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"

namespace tarvex {

namespace {

constexpr const char* kPbx = "PBX";
constexpr const char* kClients = "Clients";
constexpr const char* kSystem = "System";

// Creates the folder with every missing parent; throws naming the folder.
void CreateFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("Cannot create settings folder " + folder + ": " + ec.message());
  if (!std::filesystem::is_directory(folder, ec))
    throw std::runtime_error("Cannot create settings folder " + folder + ": not a folder");
}

}  // namespace

Settings::Settings(const Paths& paths, SecretStore& secrets) : paths_(paths), secrets_(secrets) {}

std::string Settings::SettingsFileName() {
  std::string file = paths_.SettingsFile();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // Best effort: Load works without the folder, and Save reports it when it is still missing.
    std::error_code ec;
    std::filesystem::create_directories(paths_.SettingsFolder(), ec);
  }
  return file;
}

void Settings::Load() {
  const std::string file = SettingsFileName();
  const IniFile ini = IniFile::ReadFrom(file);  // throws, naming the file, before any field changes

  // The stored password wins; an older file may still hold one in the clear.
  std::optional<std::string> stored;
  try {
    stored = secrets_.LoadPassword();
  } catch (const std::exception& e) {
    if (OnInform) OnInform(ikError, std::string("Cannot read the stored PBX password: ") + e.what());
  }
  if (stored && secrets_.UsedFallback() && OnInform)
    OnInform(ikMessage, "No Secret Service answered; the PBX password was read from the owner-only file " +
                            secrets_.Where());

  PbxIPaddr = ini.ReadString(kPbx, "PbxIPaddr", "127.0.0.1");
  PbxIPport = ini.ReadInteger(kPbx, "PbxIPport", 23);
  LoginRequired = ini.ReadBool(kPbx, "LoginRequired", false);
  Login = ini.ReadString(kPbx, "Login", "SMDR");
  Password = stored ? *stored : ini.ReadString(kPbx, "Password", "");
  IPreconnect = ini.ReadBool(kPbx, "IPreconnect", true);
  IPreconnectDelay = ini.ReadInteger(kPbx, "IPreconnectDelay", 15);
  ForceClientIPaddr = ini.ReadString(kClients, "ForceClientIPaddr", "");
  ClientIPport = ini.ReadInteger(kClients, "ClientIPport", 4000);
  MaxClientBacklogKB = std::max(ini.ReadInteger(kClients, "MaxClientBacklogKB", kDefaultMaxClientBacklogKB),
                                kMinClientBacklogKB);
  RawLogEnabled = ini.ReadBool(kSystem, "RawLogEnabled", false);
  RawLogFolder = ini.ReadString(kSystem, "RawLogFolder", "");
  if (RawLogFolder.empty()) RawLogFolder = paths_.SettingsFolder();
}

void Settings::Save() {
  const std::string file = SettingsFileName();
  CreateFolder(paths_.SettingsFolder());
  // Rewrite what is there, so that keys, sections and comments we do not know stay;
  // a file that exists but cannot be read stops the save, and is never replaced.
  IniFile ini = IniFile::ReadFrom(file);
  try {
    ini.WriteString(kPbx, "PbxIPaddr", PbxIPaddr);
    ini.WriteInteger(kPbx, "PbxIPport", PbxIPport);
    ini.WriteBool(kPbx, "LoginRequired", LoginRequired);
    ini.WriteString(kPbx, "Login", Login);
    ini.DeleteKey(kPbx, "Password");
    ini.WriteBool(kPbx, "IPreconnect", IPreconnect);
    ini.WriteInteger(kPbx, "IPreconnectDelay", IPreconnectDelay);
    ini.WriteString(kClients, "ForceClientIPaddr", ForceClientIPaddr);
    ini.WriteInteger(kClients, "ClientIPport", ClientIPport);
    ini.WriteInteger(kClients, "MaxClientBacklogKB", MaxClientBacklogKB);
    ini.WriteBool(kSystem, "RawLogEnabled", RawLogEnabled);
    ini.WriteString(kSystem, "RawLogFolder", RawLogFolder);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("Cannot save the settings to " + file + ": " + e.what());
  }

  // The password first: if it cannot be stored, the file keeps an older clear copy
  // rather than losing the password altogether.
  secrets_.StorePassword(Password);
  if (secrets_.UsedFallback() && OnInform)
    OnInform(ikMessage, "No Secret Service answered; the PBX password was saved to the owner-only file " +
                            secrets_.Where());
  ini.WriteTo(file);
}

}  // namespace tarvex
