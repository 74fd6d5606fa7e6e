#include "platform/OpenDescriptors.h"

#include <dirent.h>

#include "platform/UniqueFd.h"

namespace tarvex {

int OpenDescriptorCount() {
  const FolderListing folder(::opendir("/proc/self/fd"));
  if (!folder) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(folder.get()))
    if (entry->d_name[0] != '.') ++count;
  // The folder's own descriptor was listed too.
  return count > 0 ? count - 1 : 0;
}

}  // namespace tarvex
