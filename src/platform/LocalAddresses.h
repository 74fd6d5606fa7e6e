#pragma once
// Whether an address to listen on is one this host has, so that a settings check can
// name a listening address that a bind would refuse ("Can't assign requested address")
// before a start or a reload runs into it.
//
// Threads: any.

#include <optional>
#include <string>

namespace tarvex {

// Why nothing can listen on host here: it is no address of this host's interfaces, or a
// name that does not resolve (or resolves to none of them). Nothing for a wildcard
// (0.0.0.0, ::) and for an address the host has. Binds nothing.
std::optional<std::string> NotAnAddressOfThisHost(const std::string& host);

}  // namespace tarvex
