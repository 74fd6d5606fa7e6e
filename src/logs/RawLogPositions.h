#pragma once
// Where the bytes of this run's PBX stream went in the raw log. The stream is counted
// from 0 at start-up (a chunk's stream offset is the count of bytes before it); the
// writer tells each write's place, and whoever needs to turn a stream offset into a
// place in a day file (the catch-up reader, the cursor keeper) asks here.
//
// Threads: Record (under WriteLock) from the raw log writer; Locate and WaitForWrite
// from any thread that may wait for the disk (never the data path: the writer holds the
// lock across its writes, so that a place handed out is never overtaken by a write in
// flight).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "logs/RawLogPlace.h"

namespace tarvex {

class Clock;

class RawLogPositions {
 public:
  // clock: the writer's, which picks the day file; not owned.
  explicit RawLogPositions(const Clock& clock) : clock_(clock) {}

  // The writer's folder, set with it (ends in '/').
  void SetFolder(const std::string& folder);

  // The writer, as each chunk is queued (the data path: no lock, no wait).
  void NoteAdded(std::uint64_t streamOffset);
  // Held by the writer across each write and its Record.
  std::unique_lock<std::mutex> WriteLock() { return std::unique_lock<std::mutex>(lock_); }
  // The writer: the stream bytes [streamOffset, streamOffset + size) are now at place.
  // Called with the WriteLock held.
  void Record(std::uint64_t streamOffset, std::uint64_t size, const RawLogPlace& place);

  // The place of the stream byte at streamOffset: where it was written, or, for the
  // offset right after everything written, where the next byte would go. A stream
  // offset before the first byte written (raw logging was off then) is taken as that
  // first byte's place: nothing of it is in the files. Nothing while the writer has not
  // yet written up to it.
  std::optional<RawLogPlace> Locate(std::uint64_t streamOffset);
  // The stream offset right after the last byte written.
  std::uint64_t WrittenEnd() const;
  // Waits up to timeout for the writer to have written past streamOffset.
  void WaitForWrite(std::uint64_t streamOffset, std::chrono::milliseconds timeout);

 private:
  struct Segment {
    std::uint64_t streamOffset = 0;
    std::uint64_t size = 0;
    RawLogPlace place;  // of the segment's first byte
  };
  // Segments kept: every day and every jump (a file changed by hand, another folder)
  // starts one, so this covers weeks of this run; older stream offsets are no longer
  // asked for (a connected client's cursor is recent).
  static constexpr std::size_t kMaxSegments = 4096;

  // Where the next byte would be written while nothing of this run has been: the end
  // of the day file the writer would use now. Under lock_.
  RawLogPlace NextPlace() const;

  const Clock& clock_;
  mutable std::mutex lock_;
  std::string folder_;               // guarded by lock_
  std::condition_variable written_;  // guarded by lock_
  std::deque<Segment> segments_;     // guarded by lock_
  // The stream offset of the first chunk ever queued for writing; set once.
  std::atomic<bool> anyAdded_{false};
  std::atomic<std::uint64_t> firstAdded_{0};
};

}  // namespace tarvex
