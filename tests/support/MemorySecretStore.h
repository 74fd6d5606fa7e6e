#pragma once
// A password store held in memory, so core and window tests reach no keyring and no file.

#include <optional>
#include <string>

#include "settings/SecretStore.h"

namespace tarvex::test {

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> LoadPassword() override { return password_; }
  void StorePassword(const std::string& password) override { password_ = password; }
  std::string Where() const override { return "memory"; }

 private:
  std::optional<std::string> password_;
};

}  // namespace tarvex::test
