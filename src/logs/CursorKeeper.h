#pragma once
// Remembers how far each listed client has the PBX stream, and keeps that in the
// cursor file: read once at start-up, written at least once a second while a cursor
// moves (and at once when a client leaves), each time whole and atomically. A cursor
// moved in this run is a stream offset until it is saved: then the raw log's positions
// turn it into a place in a day file.
//
// Threads: Load, SetFolder and destruction on the main thread; CursorOf, Update and
// Departed from the client hub's loop (short lock, never the disk); the keeper's own
// thread writes the file (owned: started by the constructor, joined by the destructor,
// which saves one last time). Failures to save are posted to the main thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logs/CatchUpReader.h"
#include "logs/CursorFile.h"
#include "logs/RawLogPlace.h"
#include "logs/Report.h"

namespace tarvex {

class MainThread;
class RawLogPositions;

class CursorKeeper {
 public:
  using StreamPoint = CatchUpReader::StreamPoint;
  struct Kept {
    StreamPoint point;
    // The sizes the day files had at the last save (for what a deleted one held).
    std::map<std::string, std::uint64_t> knownSizes;
  };
  static constexpr std::chrono::milliseconds kSaveEvery{500};

  // mainThread and positions are not owned and must outlive the keeper.
  CursorKeeper(MainThread& mainThread, RawLogPositions& positions, std::string path);
  ~CursorKeeper();
  CursorKeeper(const CursorKeeper&) = delete;
  CursorKeeper& operator=(const CursorKeeper&) = delete;

  const std::string& Path() const { return path_; }
  // Reads the file; returns "" or why it cannot be used (then no cursor is kept).
  std::string Load();
  // The raw log folder (the writer's, ending in '/') that saved places are in.
  void SetFolder(const std::string& folder);

  std::optional<Kept> CursorOf(const std::string& address) const;
  void Update(const std::string& address, const StreamPoint& point);
  // As Update, and saved without waiting for the next round.
  void Departed(const std::string& address, const StreamPoint& point);

  // Assigned before the first save; failures are told once until a save succeeds.
  ReportSink onReport;

 private:
  void Loop();
  void Save();
  // The place of a cursor, turning this run's stream offsets into places; exact is
  // false when the place is an earlier one, as the bytes are not written yet.
  std::optional<RawLogPlace> PlaceOf(const StreamPoint& point, bool& exact);

  MainThread& mainThread_;
  RawLogPositions& positions_;
  const std::string path_;

  mutable std::mutex lock_;
  std::condition_variable wake_;                         // guarded by lock_
  std::map<std::string, StreamPoint> cursors_;           // guarded by lock_
  std::map<std::string, std::uint64_t> knownSizes_;      // guarded by lock_
  std::map<std::string, FileIdentity> knownIdentities_;  // guarded by lock_
  std::string folder_;                                   // guarded by lock_
  bool changed_ = false;                                 // guarded by lock_
  bool saveSoon_ = false;                                // guarded by lock_
  bool stopping_ = false;                                // guarded by lock_
  // The keeper thread's own.
  std::map<std::string, RawLogPlace> saved_;   // the places last written, by address
  std::optional<CursorFileContents> written_;  // what the file holds, as last written
  std::string lastFailure_;
  std::chrono::steady_clock::time_point lastSave_{};
  std::thread thread_;
};

}  // namespace tarvex
