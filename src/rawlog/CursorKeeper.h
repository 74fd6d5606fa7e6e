#pragma once
// Remembers how far each listed client has the PBX stream, and keeps that in the
// cursor file: read once at start-up, written a few times a second at most while a
// cursor moves (a departure within that pace), each time whole and atomically, so a
// client that reconnects in a loop cannot make it write any more often. A cursor
// moved in this run is a stream offset until it is saved: then the raw log's positions
// turn it into a place in a day file.
//
// Threads: Load, SetFolder, Start and destruction on the main thread; CursorOf, Update
// and Departed from the client hub's loop (short lock, never the disk); the keeper's own
// thread writes the file (owned: started by Start once some address is listed, stopped
// and joined by the destructor, which saves one last time). Failures to save are posted
// to the main thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "display/Report.h"
#include "platform/ThreadSafety.h"
#include "rawlog/CatchUpReader.h"
#include "rawlog/CursorFile.h"
#include "rawlog/RawLogPlace.h"

namespace tarvex {

class MainThread;
class RawLogPositions;

class CursorKeeper {
 public:
  using StreamPoint = CatchUpReader::StreamPoint;
  struct Kept {
    StreamPoint point;
    // False when the client may not have read up to the point (it was connected when the
    // cursor was saved last, or its connection broke): its catch-up starts at the
    // beginning of the record that holds the point.
    bool exact = true;
    // The sizes the day files had at the last save (for what a deleted one held).
    std::map<std::string, std::uint64_t> knownSizes;
  };
  struct Loading {
    // "" or why the file (or some of its entries) cannot be used, naming it.
    std::string problem;
    bool partly = false;  // the other entries were read
  };
  // The pace of the saves: at most one in this time, and a moved cursor within it.
  static constexpr std::chrono::milliseconds kSaveEvery{250};

  // mainThread and positions are not owned and must outlive the keeper.
  CursorKeeper(MainThread& mainThread, RawLogPositions& positions, std::string path);
  ~CursorKeeper();
  CursorKeeper(const CursorKeeper&) = delete;
  CursorKeeper& operator=(const CursorKeeper&) = delete;

  const std::string& Path() const { return path_; }
  // Reads the file: what cannot be used is not kept.
  Loading Load() EXCLUDES(lock_);
  // The raw log folder (the writer's, ending in '/') that saved places are in.
  void SetFolder(const std::string& folder) EXCLUDES(lock_);
  // Starts the thread that saves the cursors; later calls do nothing. Main thread.
  void Start();

  std::optional<Kept> CursorOf(const std::string& address) const EXCLUDES(lock_);
  // Where a cursor is and when it last moved, for the metrics; none for an address
  // without one.
  struct Movement {
    StreamPoint point;
    // Milliseconds since 1970: its last move in this run, or for a cursor read from the
    // file and not moved since, when the file was last written.
    std::int64_t movedMs = 0;
  };
  std::optional<Movement> MovementOf(const std::string& address) const EXCLUDES(lock_);
  // A connected client's cursor: not exact, as its program may not have read so far yet.
  void Update(const std::string& address, const StreamPoint& point) EXCLUDES(lock_);
  // A client's last cursor, exact when it left in order; saved by the next paced save.
  void Departed(const std::string& address, const StreamPoint& point, bool exact) EXCLUDES(lock_);
  // How many times the file was written.
  std::uint64_t SavesWritten() const { return savesWritten_.load(std::memory_order_relaxed); }

  // Assigned before Start; a failure to save is told once per reason while saves fail,
  // and the first save that works again says so.
  ReportSink onReport;

 private:
  void Loop(std::stop_token stop) EXCLUDES(lock_);
  void Save() EXCLUDES(lock_);
  // The place of a cursor, turning this run's stream offsets into places; exact is
  // false when the place is an earlier one, as the bytes are not written yet.
  std::optional<RawLogPlace> PlaceOf(const StreamPoint& point, bool& exact);

  MainThread& mainThread_;
  RawLogPositions& positions_;
  const std::string path_;

  mutable Mutex lock_;
  std::condition_variable_any wake_;  // waited on with lock_
  struct Cursor {
    StreamPoint point;
    bool exact = true;
    std::int64_t movedMs = 0;  // see Movement
  };
  // Sets the cursor of address, noting the time when its point changed.
  void Set(const std::string& address, const StreamPoint& point, bool exact) REQUIRES(lock_);

  // The steps of a save, on the keeper's thread (and the destructor's last one).
  struct Snapshot {
    std::map<std::string, Cursor> cursors;  // none when no cursor is kept
    CursorFileContents contents;            // the folder and the files' sizes as known
  };
  // Copies the cursors and what is known of the day files, under the lock.
  Snapshot TakeSnapshot() EXCLUDES(lock_);
  struct Placing {
    bool unsettled = false;  // some cursor's bytes are not written yet: save again
    long oldestDay = 0;      // the oldest day file a cursor is in (0: none)
  };
  // Puts each cursor's place into contents: this run's offsets become places, and a cursor
  // without a place in the folder keeps the one saved last.
  Placing PlaceCursors(const std::map<std::string, Cursor>& cursors, CursorFileContents& contents);
  // Writes the file and keeps what it holds; "" or why it could not be written.
  std::string Write(const CursorFileContents& contents, bool unsettled) EXCLUDES(lock_);
  // Tells a new failure once, and the first save that works after one.
  void Tell(const std::string& failure);
  std::map<std::string, Cursor> cursors_ GUARDED_BY(lock_);
  std::map<std::string, std::uint64_t> knownSizes_ GUARDED_BY(lock_);
  std::map<std::string, FileIdentity> knownIdentities_ GUARDED_BY(lock_);
  std::string folder_ GUARDED_BY(lock_);
  bool changed_ GUARDED_BY(lock_) = false;
  bool saveSoon_ GUARDED_BY(lock_) = false;
  // The keeper thread's own.
  std::map<std::string, RawLogPlace> saved_;   // the places last written, by address
  std::optional<CursorFileContents> written_;  // what the file holds, as last written
  std::string lastFailure_;                    // "" while saves work
  std::atomic<std::uint64_t> savesWritten_{0};
  std::chrono::steady_clock::time_point lastSave_{};
  std::jthread thread_;  // the main thread's
};

}  // namespace tarvex
