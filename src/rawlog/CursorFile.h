#pragma once
// The file that remembers, across restarts, how far each listed client has received
// the PBX stream: one place in the raw log per client address, the raw log folder the
// places are in, and the sizes the day files had when it was written (so a day file
// deleted later can still be told in kilobytes). It is written whole to a temporary
// file beside it and renamed over it, owner-only, so a crash leaves the old or the new
// one, never a mix.
//
// Threads: any; the functions touch nothing but the file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "rawlog/RawLogPlace.h"

namespace tarvex {

struct CursorFileContents {
  // The raw log folder the places are in, ending in '/' as the writer uses it.
  std::string folder;
  // By client address (canonical text, as CatchUpList gives it): a day file's name
  // ("Tarvex-YYYY-MM-DD.log") and the offset in it up to which the client has the stream.
  // A cursor is exact when the client left in order (or Tarvex stopped in order); one
  // saved while the client was connected may lie a little past what its program read
  // (the line then ends in "approximate"), and its catch-up starts at the beginning of
  // the record that holds it.
  struct Cursor {
    Cursor() = default;
    Cursor(std::string file, std::uint64_t offset, bool exact = true, FileIdentity identity = {})
        : file(std::move(file)), offset(offset), exact(exact), identity(identity) {}

    std::string file;
    std::uint64_t offset = 0;
    bool exact = true;
    FileIdentity identity;  // of the file the offset is in (the generation is not kept)
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  std::map<std::string, Cursor> cursors;
  // The size each day file had when this was written, by name, and its identity where
  // known.
  std::map<std::string, std::uint64_t> fileSizes;
  std::map<std::string, FileIdentity> fileIdentities;
  friend bool operator==(const CursorFileContents&, const CursorFileContents&) = default;
};

struct CursorFileReading {
  // Set when the file was read whole and its frame (version, folder, end) understood.
  std::optional<CursorFileContents> contents;
  // Otherwise why not, naming the file: "... does not exist", "... is truncated",
  // "... line 3 is not understood", "... cannot be read: <reason>". With contents, the
  // entries that were skipped: "... line 5 is not understood" or "... lines 5, 9 are not
  // understood"; only those entries are lost.
  std::string problem;
};

CursorFileReading ReadCursorFile(const std::string& path);
// Returns "" on success, else the failure naming the file and the reason.
std::string WriteCursorFile(const std::string& path, const CursorFileContents& contents);

}  // namespace tarvex
