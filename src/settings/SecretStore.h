#pragma once
// Per-user protected storage for the PBX password: the freedesktop Secret Service
// (libsecret) where one answers, else an owner-only (0600) file beside the settings
// file. Never the settings file, never a log line.
//
// Threads: main thread.

#include <chrono>
#include <optional>
#include <string>

namespace tarvex {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored password, or nothing when none is stored. Throws std::runtime_error
  // when the store exists but cannot be read.
  virtual std::optional<std::string> LoadPassword() = 0;
  // Throws std::runtime_error naming what failed.
  virtual void StorePassword(const std::string& password) = 0;
  // Where the last load or store went, for a notice ("Secret Service" or the file path).
  virtual std::string Where() const = 0;
  // True when the last load or store had to use the owner-only fallback file.
  virtual bool UsedFallback() const { return false; }
  // True when the last load or store went to a file (the fallback, or a store that is one).
  virtual bool StoredInFile() const { return UsedFallback(); }
  // What was just done with the password, for TakeNotice.
  enum class PasswordMove { kLoaded, kStored };
  // The system-log line about where the password was just loaded or stored, once per run
  // (the store lives as long as the run); nothing where there is nothing to tell.
  virtual std::optional<std::string> TakeNotice(PasswordMove /*move*/) { return std::nullopt; }
};

// The owner-only file alone: the store of the program without windows, which runs as a
// service where no desktop session is, and so never asks D-Bus. Storing an empty password
// removes the file.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::string file);
  std::optional<std::string> LoadPassword() override;
  void StorePassword(const std::string& password) override;
  std::string Where() const override { return file_; }
  bool StoredInFile() const override { return true; }
  // "The PBX password was read from the owner-only file ...", once.
  std::optional<std::string> TakeNotice(PasswordMove move) override;

 private:
  std::string file_;
  bool noticeTold_ = false;
};

// The Secret Service with the file fallback, for the windowed program. Defined in
// SecretServiceStore.cpp, in the library tarvex_secretservice (libsecret and GLib), which
// the program without windows does not link. fallbackFile: the owner-only file
// used when no Secret Service answers. account: tells settings files apart in the
// Secret Service (the settings file's path).
//
// Each call opens its own connection to the session bus and gives up on it after a
// few seconds, so a bus that does not answer never hangs the caller; without any
// session bus address the fallback file is used at once (no bus is started).
// Storing an empty password removes the stored one. While a Secret Service answers,
// a password is stored there and a fallback file left from earlier is removed;
// loading reads the fallback file when the Secret Service holds none.
class SystemSecretStore final : public SecretStore {
 public:
  // answerTimeout: how long one load or store waits for the Secret Service.
  SystemSecretStore(std::string fallbackFile, std::string account,
                    std::chrono::milliseconds answerTimeout = std::chrono::seconds(5));
  std::optional<std::string> LoadPassword() override;
  void StorePassword(const std::string& password) override;
  std::string Where() const override { return where_; }
  // True when the last operation had to use the fallback file.
  bool UsedFallback() const override { return usedFallback_; }
  // "No Secret Service answered; ...", once per store, after a load or store that used
  // the fallback file.
  std::optional<std::string> TakeNotice(PasswordMove move) override;

 private:
  std::string fallbackFile_;
  std::string account_;
  std::chrono::milliseconds answerTimeout_;
  std::string where_;
  bool usedFallback_ = false;
  bool noticeTold_ = false;
};

}  // namespace tarvex
