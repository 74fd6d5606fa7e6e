/*
 * Maps stream offsets to file places through a deque of segments in stream order. Record extends
 * or adds a segment at the back, and Locate searches from there. Until the first Record, Locate
 * falls back on the day file's present size, and the two atomics from NoteAdded tell it whether
 * that size can be relied on.
 */
#include "logs/RawLogPositions.h"

#include <sys/stat.h>

#include "platform/DateTime.h"

namespace tarvex {

void RawLogPositions::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(lock_);
  folder_ = folder;
}

RawLogPlace RawLogPositions::NextPlace() const {
  RawLogPlace place{folder_, RawLogFileName(clock_.Now()), 0};
  struct stat st {};
  // With no such file yet, the offset stays 0.
  if (::stat(place.Path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
    place.offset = static_cast<std::uint64_t>(st.st_size);
  return place;
}

void RawLogPositions::NoteAdded(std::uint64_t streamOffset) {
  if (anyAdded_.load(std::memory_order_relaxed)) return;
  // Stored before the flag, so a thread that sees anyAdded_ true also sees this offset.
  firstAdded_.store(streamOffset, std::memory_order_release);
  anyAdded_.store(true, std::memory_order_release);
}

void RawLogPositions::Record(std::uint64_t streamOffset, std::uint64_t size, const RawLogPlace& place) {
  if (size == 0) return;
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    // Extends the last segment only if both stream and file continue without a gap: 50 bytes at
    // stream 100, file offset 1000, are joined by a write at stream 150, file offset 1050.
    if (last.streamOffset + last.size == streamOffset && last.place.folder == place.folder &&
        last.place.file == place.file && last.place.offset + last.size == place.offset) {
      last.size += size;
      written_.notify_all();
      return;
    }
  }
  segments_.push_back(Segment{streamOffset, size, place});
  if (segments_.size() > kMaxSegments) segments_.pop_front();
  written_.notify_all();
}

std::optional<RawLogPlace> RawLogPositions::Locate(std::uint64_t streamOffset) {
  std::lock_guard<std::mutex> lock(lock_);
  if (segments_.empty()) {
    // Nothing written: the files hold only older bytes, unless bytes before this one
    // wait to be written.
    const bool waiting = anyAdded_.load(std::memory_order_acquire) &&
                         firstAdded_.load(std::memory_order_acquire) < streamOffset;
    // The queued bytes go into the file first, so its present end is not this offset's place.
    if (waiting) return std::nullopt;
    return NextPlace();
  }
  // From the newest: the offsets asked for are nearly always recent.
  for (std::size_t i = segments_.size(); i-- > 0;) {
    const Segment& segment = segments_[i];
    if (streamOffset < segment.streamOffset) continue;
    // An offset equal to the segment's end still belongs to it and gives the place just after its
    // last byte. If the next segment starts at that same offset, the search has already met that
    // one.
    if (streamOffset > segment.streamOffset + segment.size) {
      // Past the newest: not written yet. Between two segments: bytes never logged,
      // so the place is where the next logged byte went.
      if (i + 1 == segments_.size()) return std::nullopt;
      return segments_[i + 1].place;
    }
    RawLogPlace place = segment.place;
    place.offset += streamOffset - segment.streamOffset;
    return place;
  }
  // Older than the first segment kept.
  return segments_.front().place;
}

std::uint64_t RawLogPositions::WrittenEnd() const {
  std::lock_guard<std::mutex> lock(lock_);
  return segments_.empty() ? 0 : segments_.back().streamOffset + segments_.back().size;
}

void RawLogPositions::WaitForWrite(std::uint64_t streamOffset, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // Returns nothing on timeout either, so the caller has to ask Locate again.
  written_.wait_for(lock, timeout, [&] {
    return !segments_.empty() && segments_.back().streamOffset + segments_.back().size >= streamOffset;
  });
}

}  // namespace tarvex
