#pragma once
// A place in the raw log: a byte of one day file in one folder. The catch-up of listed
// clients counts in places, so it holds across days and across restarts of the program.
//
// Threads: a value.

#include <cstdint>
#include <string>
#include <utility>

#include "platform/LocalTime.h"

namespace tarvex {

// Which file a day file's name stood for: a file deleted and made again, or replaced,
// has another device and inode; one cut short while this run wrote it another
// generation (counted in this run only; a place read from disk has generation 0).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // 0: not known (a cursor kept before identities were)
  std::uint32_t generation = 0;
  bool Known() const { return inode != 0; }
  bool SameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct RawLogPlace {
  RawLogPlace() = default;
  RawLogPlace(std::string folder, std::string file, std::uint64_t offset, FileIdentity identity = {})
      : folder(std::move(folder)), file(std::move(file)), offset(offset), identity(identity) {}

  std::string folder;  // as the writer uses it: ends in '/' (or '\')
  std::string file;    // a day file's name, "Tarvex-YYYY-MM-DD.log"
  std::uint64_t offset = 0;
  FileIdentity identity;  // of the file when the place was taken

  std::string Path() const { return folder + file; }
  friend bool operator==(const RawLogPlace&, const RawLogPlace&) = default;
};

// The name of the day file for a local time.
std::string RawLogFileName(LocalTime now);

}  // namespace tarvex
