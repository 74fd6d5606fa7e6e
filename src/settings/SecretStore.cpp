/*
 * Keeps one password as the entire content of a single file, with an absent file meaning that none
 * is stored.
 */
#include "settings/SecretStore.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/IniFile.h"

namespace tarvex {

FileSecretStore::FileSecretStore(std::string file) : file_(std::move(file)) {}

std::optional<std::string> FileSecretStore::LoadPassword() {
  std::optional<std::string> value = ReadWholeFile(file_);
  // An empty file counts as no password, so Settings::Load then falls back to the settings file's
  // own Password key.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void FileSecretStore::StorePassword(const std::string& password) {
  if (!password.empty()) {
    WriteFileAtomically(file_, password);
    return;
  }
  // ENOENT passes: clearing a password that was never stored succeeds.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("Cannot remove file " + file_ + ": " + std::generic_category().message(errno));
}

std::optional<std::string> FileSecretStore::TakeNotice(PasswordMove move) {
  if (noticeTold_) return std::nullopt;
  // Both moves share this flag, so a notice at load silences the one for a later save.
  noticeTold_ = true;
  return std::string("The PBX password was ") + (move == PasswordMove::kStored ? "saved to" : "read from") +
         " the owner-only file " + file_;
}

}  // namespace tarvex
