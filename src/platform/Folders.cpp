#include "platform/Folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarvex {

std::string CreateOwnerOnlyFolders(const std::string& folder) {
  if (folder.empty()) return {};
  const std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    // mkdir's mode is cut by the umask, and 0700 cut by any umask is never wider.
    if (::mkdir(partial.c_str(), S_IRWXU) == 0) continue;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return partial.string() + ": " + (error == EEXIST ? "not a folder" : std::strerror(error));
  }
  return {};
}

}  // namespace tarvex
