#pragma once
// Where the bytes of this run's PBX stream went in the raw log. The stream is counted
// from 0 at start-up (a chunk's stream offset is the count of bytes before it); the
// writer tells each write's place, and whoever needs to turn a stream offset into a
// place in a day file (the catch-up reader, the cursor keeper) asks here.
//
// It also knows what of the stream the files no longer hold: bytes the writer had to
// let go (a full disk), and bytes of a day file that was deleted, replaced or cut short
// while this run wrote it (the writer notices at its next write, by the file's identity
// and a size that only grows). And which day files a catch-up is reading, so retention
// leaves them alone until it is done.
//
// Threads: NoteFile and Record (under WriteLock) from the raw log writer;
// SetWriterFailing and NoteSettled from the writer outside that lock; Locate, Find,
// Follow, MissingBetween and WaitForWrite from any thread that may wait for the disk
// (never the data path: the writer holds the lock across its writes, so that a place
// handed out is never overtaken by a write in flight). Pin, Unpin and OldestPinnedDay
// from any thread (their own short lock).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ThreadSafety.h"
#include "rawlog/RawLogPlace.h"

namespace tarvex {

class Clock;

class RawLogPositions {
 public:
  // clock: the writer's, which picks the day file; not owned.
  explicit RawLogPositions(const Clock& clock) : clock_(clock) {}

  // The writer's folder, set with it (ends in '/').
  void SetFolder(const std::string& folder) EXCLUDES(lock_);

  // The writer, as each chunk is queued (the data path: no lock, no wait).
  void NoteAdded(std::uint64_t streamOffset);
  // Held by the writer (in a MutexLock) across each write and its Record.
  Mutex& WriteMutex() RETURN_CAPABILITY(lock_) { return lock_; }
  // The writer: the stream bytes [streamOffset, streamOffset + size) are now at place.
  void Record(std::uint64_t streamOffset, std::uint64_t size, const RawLogPlace& place) REQUIRES(lock_);
  // The writer, right after opening the day file: its identity and size now (in
  // now.offset). A file replaced or shorter than this run left it makes the bytes it held
  // gone. Returns the identity to write with (its generation counted).
  FileIdentity NoteFile(const RawLogPlace& now) REQUIRES(lock_);
  // The writer, after each attempt: whether writing fails now.
  void SetWriterFailing(bool failing) { writerFailing_.store(failing, std::memory_order_release); }
  bool WriterFailing() const { return writerFailing_.load(std::memory_order_acquire); }
  // The writer: every stream byte before streamEnd is written or was let go.
  void NoteSettled(std::uint64_t streamEnd) EXCLUDES(lock_);

  // The place of the stream byte at streamOffset: where it was written, or, for the
  // offset right after everything written, where the next byte would go. A stream
  // offset before the first byte written (raw logging was off then) is taken as that
  // first byte's place: nothing of it is in the files. Nothing while the writer has not
  // yet written up to it.
  // The place of a byte that is gone is where it was.
  std::optional<RawLogPlace> Locate(std::uint64_t streamOffset) EXCLUDES(lock_);
  // As Locate, for reading: the place of the first byte at or after streamOffset that the
  // files still hold (or where the next byte will go when none is).
  std::optional<RawLogPlace> Find(std::uint64_t streamOffset) EXCLUDES(lock_);
  // How many stream bytes in [from, to) never reached the raw log (let go by the writer);
  // bytes not yet written are not counted, nor bytes written and gone since (Follow tells
  // those).
  std::uint64_t MissingBetween(std::uint64_t from, std::uint64_t to) EXCLUDES(lock_);
  // A place taken earlier, followed across what happened to its file in this run: where
  // the kept bytes go on, and how many bytes of the file from the place on are gone.
  struct Followed {
    RawLogPlace place;
    std::uint64_t gone = 0;
  };
  Followed Follow(const RawLogPlace& place) EXCLUDES(lock_);
  // The stream offset of a place's byte, or of the first byte of this run written after
  // it; nothing when no byte of this run is.
  std::optional<std::uint64_t> StreamOffsetOf(const RawLogPlace& place) EXCLUDES(lock_);
  // The identity a day file had when this run first wrote it (unknown if it did not).
  FileIdentity FirstIdentity(const std::string& path) EXCLUDES(lock_);
  // A file's identity on disk with the generation this run counts for it.
  FileIdentity Identify(const std::string& path, FileIdentity disk) EXCLUDES(lock_);
  // The largest size this run saw the file of the place (same identity) have.
  std::optional<std::uint64_t> KnownSize(const RawLogPlace& place) EXCLUDES(lock_);
  // The first place at or after `from`, in from's file, where the bytes before and after
  // it are not neighbours in the stream (the writer let go of bytes between them, and the
  // file holds the two sides glued): its file offset, and whether the byte after it begins
  // a record (the bytes let go ended with a line feed). Nothing when there is none.
  struct Gap {
    std::uint64_t offset = 0;
    bool startsRecord = false;
  };
  std::optional<Gap> GapAt(const RawLogPlace& from) EXCLUDES(lock_);
  // The writer, on the data path (a short lock of its own, never across a write): the
  // stream byte at streamOffset is the first kept after bytes it let go, whose last was a
  // line feed or not.
  void NoteGapEnd(std::uint64_t streamOffset, bool lostEndedLine) EXCLUDES(gapLock_);
  // The stream offset right after the last byte written.
  std::uint64_t WrittenEnd() const EXCLUDES(lock_);
  // Waits up to timeout for the writer to have written past streamOffset.
  void WaitForWrite(std::uint64_t streamOffset, std::chrono::milliseconds timeout) EXCLUDES(lock_);

  // Which day a catch-up (named by its reader) reads now and every later one it needs;
  // retention deletes none of them until Unpin.
  void Pin(std::uint64_t reader, long day) EXCLUDES(pinLock_);
  void Unpin(std::uint64_t reader) EXCLUDES(pinLock_);
  std::optional<long> OldestPinnedDay() const EXCLUDES(pinLock_);

 private:
  struct Segment {
    std::uint64_t streamOffset = 0;
    std::uint64_t size = 0;
    RawLogPlace place;  // of the segment's first byte
    bool gone = false;  // its file was deleted, replaced or cut short since
  };
  // What this run knows of a day file it wrote: its identity and the largest size seen.
  struct FileSeen {
    FileIdentity identity;
    std::uint64_t size = 0;
    FileIdentity first;  // when this run first wrote it
  };
  // A file of this run replaced or cut short: the old identity and size, and where the
  // kept bytes go on (the new identity, the size it was cut to, 0 when replaced).
  struct Cut {
    std::string path;
    FileIdentity before;
    std::uint64_t sizeBefore = 0;
    FileIdentity after;
    std::uint64_t sizeAfter = 0;
  };
  static constexpr std::size_t kMaxCuts = 256;
  // The segment holding place's byte, or segments_.size().
  std::size_t SegmentAt(const RawLogPlace& place) const REQUIRES(lock_);
  // The first byte kept from segment i on (skipping gone ones), adding the
  // gone bytes it skips to gone.
  RawLogPlace KeptFrom(std::size_t i, std::uint64_t& gone) const REQUIRES(lock_);
  std::uint64_t NewestEnd() const REQUIRES(lock_);
  // Segments kept: every day and every jump (a file changed by hand, another folder)
  // starts one, so this covers weeks of this run; older stream offsets are no longer
  // asked for (a connected client's cursor is recent).
  static constexpr std::size_t kMaxSegments = 4096;

  // Where the next byte would be written while nothing of this run has been: the end
  // of the day file the writer would use now.
  RawLogPlace NextPlace() const REQUIRES(lock_);

  const Clock& clock_;
  mutable Mutex lock_;
  std::string folder_ GUARDED_BY(lock_);
  std::condition_variable written_;  // waited on with lock_
  std::deque<Segment> segments_ GUARDED_BY(lock_);
  std::map<std::string, FileSeen> files_ GUARDED_BY(lock_);  // by path
  std::deque<Cut> cuts_ GUARDED_BY(lock_);
  std::atomic<bool> writerFailing_{false};
  std::atomic<std::uint64_t> settledEnd_{0};
  // Per gap: the stream offset of the first byte after it, and whether a record begins
  // there; the newest kept.
  static constexpr std::size_t kMaxGaps = 1024;
  Mutex gapLock_;
  std::map<std::uint64_t, bool> gapEnds_ GUARDED_BY(gapLock_);
  mutable Mutex pinLock_;
  std::map<std::uint64_t, long> pins_ GUARDED_BY(pinLock_);
  // The stream offset of the first chunk ever queued for writing; set once.
  std::atomic<bool> anyAdded_{false};
  std::atomic<std::uint64_t> firstAdded_{0};
};

}  // namespace tarvex
