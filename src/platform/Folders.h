#pragma once
// Folders the program creates itself: readable, writable and searchable by their owner
// only (0700), whatever the umask. Folders that already exist keep their mode.
//
// Threads: any.

#include <string>

namespace tarvex {

// Creates folder and every missing parent, each new one 0700. Returns an empty text on
// success (also when everything existed), otherwise why it failed.
std::string CreateOwnerOnlyFolders(const std::string& folder);

}  // namespace tarvex
