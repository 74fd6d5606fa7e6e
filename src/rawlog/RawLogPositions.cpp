/*
 * Keeps a two-way map between offsets in the stream and bytes in day files. The writer calls
 * NoteFile after opening a file and Record for what it wrote, both under lock_; Record extends or
 * appends a segment, and NoteFile marks segments gone and keeps a cut when the file turns out
 * replaced or shorter. Readers go from stream to file with Locate and Find, back with
 * StreamOffsetOf, and use Follow to carry an older place over cuts. The settled end tells bytes
 * still waiting from bytes let go. Gaps and pins have locks of their own.
 */
#include "rawlog/RawLogPositions.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/LocalTime.h"
#include "rawlog/RawLogRetention.h"

namespace tarvex {
namespace {

// Unlike FileIdentity::SameFile this compares the generation too, so a place taken before a cut
// does not match one written after it.
bool SameFile(const RawLogPlace& a, const RawLogPlace& b) {
  return a.folder == b.folder && a.file == b.file && a.identity == b.identity;
}

// Day order first, then offset: which of two places of one folder comes first.
bool Before(const RawLogPlace& a, const RawLogPlace& b) {
  long dayA = 0, dayB = 0;
  if (!RawLogFileDate(a.file, dayA) || !RawLogFileDate(b.file, dayB)) return false;
  return dayA < dayB || (dayA == dayB && a.offset < b.offset);
}

}  // namespace

void RawLogPositions::SetFolder(const std::string& folder) {
  MutexLock lock(lock_);
  folder_ = folder;
}

RawLogPlace RawLogPositions::NextPlace() const {
  RawLogPlace place{folder_, RawLogFileName(clock_.Now()), 0, {}};
  struct stat st {};
  if (::stat(place.Path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    place.offset = static_cast<std::uint64_t>(st.st_size);
    place.identity =
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // stat cannot tell the generation; without the one counted here, the identity would not equal
    // the one the writer uses after a cut.
    const auto seen = files_.find(place.Path());
    if (seen != files_.end() && seen->second.identity.SameFile(place.identity))
      place.identity.generation = seen->second.identity.generation;
  }
  return place;
}

void RawLogPositions::NoteAdded(std::uint64_t streamOffset) {
  if (anyAdded_.load(std::memory_order_relaxed)) return;
  firstAdded_.store(streamOffset, std::memory_order_release);
  anyAdded_.store(true, std::memory_order_release);
}

void RawLogPositions::NoteSettled(std::uint64_t streamEnd) {
  std::uint64_t old = settledEnd_.load(std::memory_order_relaxed);
  while (old < streamEnd && !settledEnd_.compare_exchange_weak(old, streamEnd, std::memory_order_release)) {
  }
  // Taking the lock keeps the notify from falling between a waiter's check of settledEnd_ and its
  // sleep, where it would be lost.
  MutexLock lock(lock_);
  written_.notify_all();
}

FileIdentity RawLogPositions::NoteFile(const RawLogPlace& now) {
  const std::string path = now.Path();
  FileIdentity identity = now.identity;
  const auto found = files_.find(path);
  if (found == files_.end()) {
    files_.emplace(path, FileSeen{identity, now.offset, identity});
    return identity;
  }
  FileSeen& seen = found->second;
  const bool replaced = !seen.identity.SameFile(identity);
  if (!replaced) identity.generation = seen.identity.generation;
  if (!replaced && now.offset >= seen.size) {
    seen.size = now.offset;
    return identity;
  }
  // Deleted and made again, replaced, or cut short: what it held from the cut on is gone.
  const std::uint64_t keptUpTo = replaced ? 0 : now.offset;
  // The inode is the same after a cut, so only the generation tells the bytes before it from those
  // written at the same offsets later.
  if (!replaced) ++identity.generation;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    Segment& segment = segments_[i];
    if (segment.gone || segment.place.folder != now.folder || segment.place.file != now.file ||
        segment.place.identity != seen.identity || segment.place.offset + segment.size <= keptUpTo)
      continue;
    if (segment.place.offset < keptUpTo) {
      // Cut inside: the part before the cut is kept.
      Segment rest = segment;
      // With a segment of 50 bytes at file offset 100 and stream offset 1000, a cut to 120 keeps
      // 20; the rest is 30 gone bytes at file offset 120, stream offset 1020.
      const std::uint64_t kept = keptUpTo - segment.place.offset;
      segment.size = kept;
      rest.streamOffset += kept;
      rest.size -= kept;
      rest.place.offset += kept;
      rest.gone = true;
      // Inserting invalidates the segment reference, so both parts are complete before this. The
      // rest goes right after the kept part to preserve stream order, which the searches rely on.
      segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
      ++i;
      continue;
    }
    segment.gone = true;
  }
  cuts_.push_back(Cut{path, seen.identity, seen.size, identity, keptUpTo});
  if (cuts_.size() > kMaxCuts) cuts_.pop_front();
  // Changed only now: the loop above matches segments by the old identity, and the cut keeps the
  // old identity and size.
  seen.identity = identity;
  seen.size = now.offset;
  return identity;
}

void RawLogPositions::Record(std::uint64_t streamOffset, std::uint64_t size, const RawLogPlace& place) {
  if (size == 0) return;
  FileSeen& seen = files_[place.Path()];
  if (seen.identity == place.identity) seen.size = std::max(seen.size, place.offset + size);
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    // Merged only when both the stream and the file go on without a jump; a break in either needs
    // a segment of its own, or the offset sum in Locate would give a wrong place.
    if (!last.gone && last.streamOffset + last.size == streamOffset && SameFile(last.place, place) &&
        last.place.offset + last.size == place.offset) {
      last.size += size;
      written_.notify_all();
      return;
    }
  }
  segments_.push_back(Segment{streamOffset, size, place, false});
  if (segments_.size() > kMaxSegments) segments_.pop_front();
  written_.notify_all();
}

std::optional<RawLogPlace> RawLogPositions::Locate(std::uint64_t streamOffset) {
  MutexLock lock(lock_);
  if (segments_.empty()) {
    // Nothing written: the files hold only older bytes, unless bytes before this one
    // wait to be written.
    const bool waiting = anyAdded_.load(std::memory_order_acquire) &&
                         firstAdded_.load(std::memory_order_acquire) < streamOffset &&
                         settledEnd_.load(std::memory_order_acquire) < streamOffset;
    if (waiting) return std::nullopt;
    return NextPlace();
  }
  // From the newest: the offsets asked for are nearly always recent.
  for (std::size_t i = segments_.size(); i-- > 0;) {
    const Segment& segment = segments_[i];
    if (streamOffset < segment.streamOffset) continue;
    // An offset equal to the end is not past it: with 50 bytes at stream offset 1000 and file
    // offset 300, 1010 gives 310 and 1050 gives 350. A later segment starting at 1050 would have
    // been met first.
    if (streamOffset > segment.streamOffset + segment.size) {
      // Past the newest: not written yet, unless let go. Between two segments: bytes
      // never logged, so the place is where the next logged byte went.
      if (i + 1 == segments_.size()) {
        if (settledEnd_.load(std::memory_order_acquire) < streamOffset) return std::nullopt;
        RawLogPlace place = segment.place;
        place.offset += segment.size;
        return place;
      }
      return segments_[i + 1].place;
    }
    RawLogPlace place = segment.place;
    place.offset += streamOffset - segment.streamOffset;
    return place;
  }
  return segments_.front().place;
}

std::uint64_t RawLogPositions::NewestEnd() const {
  return segments_.empty() ? 0 : segments_.back().streamOffset + segments_.back().size;
}

// gone is added to, not reset, so Follow can carry its count through. When no kept segment is
// left, the answer is where the next byte will go.
RawLogPlace RawLogPositions::KeptFrom(std::size_t i, std::uint64_t& gone) const {
  for (; i < segments_.size(); ++i) {
    if (!segments_[i].gone) return segments_[i].place;
    gone += segments_[i].size;
  }
  return NextPlace();
}

std::optional<RawLogPlace> RawLogPositions::Find(std::uint64_t streamOffset) {
  {
    MutexLock lock(lock_);
    for (std::size_t i = segments_.size(); i-- > 0;) {
      const Segment& segment = segments_[i];
      if (streamOffset < segment.streamOffset) continue;
      if (streamOffset >= segment.streamOffset + segment.size) break;
      if (!segment.gone) break;
      std::uint64_t ignored = 0;
      return KeptFrom(i, ignored);
    }
    // Past the newest byte, where every later one is gone: where the next one goes.
    if (!segments_.empty() && streamOffset >= NewestEnd() && segments_.back().gone &&
        settledEnd_.load(std::memory_order_acquire) >= streamOffset)
      return NextPlace();
  }
  std::optional<RawLogPlace> place = Locate(streamOffset);
  if (!place) return place;
  // A place between segments is the next segment's; that one may be gone too.
  MutexLock lock(lock_);
  // The lock was released in between, so the segment is looked up afresh by place, not by index. A
  // place not yet written to lies in no segment and is returned as it is.
  const std::size_t at = SegmentAt(*place);
  if (at < segments_.size() && segments_[at].gone) {
    std::uint64_t ignored = 0;
    return KeptFrom(at, ignored);
  }
  return place;
}

std::size_t RawLogPositions::SegmentAt(const RawLogPlace& place) const {
  for (std::size_t i = segments_.size(); i-- > 0;) {
    const Segment& segment = segments_[i];
    if (SameFile(segment.place, place) && segment.place.offset <= place.offset &&
        place.offset < segment.place.offset + segment.size)
      return i;
  }
  return segments_.size();
}

std::uint64_t RawLogPositions::MissingBetween(std::uint64_t from, std::uint64_t to) {
  MutexLock lock(lock_);
  if (segments_.empty() || to <= from) return 0;
  // Bytes not yet written are not missing; bytes let go after the newest are.
  const std::uint64_t known =
      std::max(NewestEnd(), std::min(to, settledEnd_.load(std::memory_order_acquire)));
  // Bytes before the oldest segment kept are not counted: nothing here tells whether they were
  // written.
  from = std::max(from, segments_.front().streamOffset);
  to = std::min(to, known);
  if (to <= from) return 0;
  std::uint64_t kept = 0;
  // Gone segments count as held here: Follow tells them when a reader comes to them.
  for (const Segment& segment : segments_) {
    const std::uint64_t start = std::max(from, segment.streamOffset);
    const std::uint64_t end = std::min(to, segment.streamOffset + segment.size);
    if (end > start) kept += end - start;
  }
  // With segments [0, 100) and [150, 200), 50 to 180 spans 130 bytes, of which 50 and 30 are held,
  // so 50 are missing.
  return (to - from) - kept;
}

RawLogPositions::Followed RawLogPositions::Follow(const RawLogPlace& place) {
  MutexLock lock(lock_);
  Followed followed{place, 0};
  if (!place.identity.Known()) return followed;
  // Each cut moves the place on once; a file cut many times is followed through each.
  for (std::size_t round = 0; round <= cuts_.size(); ++round) {
    const RawLogPlace& at = followed.place;
    const std::size_t i = SegmentAt(at);
    if (i < segments_.size()) {
      if (!segments_[i].gone) return followed;
      const Segment& segment = segments_[i];
      // at refers to followed.place, so this must come before the next line overwrites it. For a
      // gone segment of 50 bytes at offset 100, a place at 120 loses 30, and KeptFrom adds the
      // gone segments it skips.
      followed.gone += segment.place.offset + segment.size - at.offset;
      followed.place = KeptFrom(i + 1, followed.gone);
      return followed;
    }
    // Not a byte of this run's segments (a cursor of an earlier run, or one written long
    // ago): what the file's cuts say.
    const std::string path = at.Path();
    const auto cut = std::find_if(cuts_.begin(), cuts_.end(),
                                  [&](const Cut& c) { return c.path == path && c.before == at.identity; });
    if (cut == cuts_.end()) return followed;
    // For a file cut from 200 to 50 bytes, a place at 30 stays and 150 bytes are gone; one at 80
    // moves to 50 and 120 are gone.
    if (at.offset < cut->sizeAfter) {
      // Cut above the place: its bytes up to the cut are kept.
      followed.gone += cut->sizeBefore - cut->sizeAfter;
      followed.place.identity = cut->after;
    } else {
      // A place past the recorded size adds nothing; the unsigned subtraction would wrap around.
      followed.gone += cut->sizeBefore > at.offset ? cut->sizeBefore - at.offset : 0;
      followed.place.identity = cut->after;
      followed.place.offset = cut->sizeAfter;
    }
  }
  return followed;
}

std::optional<std::uint64_t> RawLogPositions::StreamOffsetOf(const RawLogPlace& place) {
  MutexLock lock(lock_);
  const std::size_t i = SegmentAt(place);
  if (i < segments_.size()) return segments_[i].streamOffset + (place.offset - segments_[i].place.offset);
  for (const Segment& segment : segments_) {
    if (segment.place.folder == place.folder && !Before(segment.place, place)) return segment.streamOffset;
  }
  return std::nullopt;
}

FileIdentity RawLogPositions::FirstIdentity(const std::string& path) {
  MutexLock lock(lock_);
  const auto found = files_.find(path);
  return found == files_.end() ? FileIdentity{} : found->second.first;
}

FileIdentity RawLogPositions::Identify(const std::string& path, FileIdentity disk) {
  MutexLock lock(lock_);
  const auto found = files_.find(path);
  if (found != files_.end() && found->second.identity.SameFile(disk)) return found->second.identity;
  return disk;
}

std::optional<std::uint64_t> RawLogPositions::KnownSize(const RawLogPlace& place) {
  MutexLock lock(lock_);
  const auto found = files_.find(place.Path());
  if (found != files_.end() && found->second.identity == place.identity) return found->second.size;
  // After a cut, the old identity's size is found only in its cut record, for as long as that one
  // is kept.
  for (const Cut& cut : cuts_)
    if (cut.path == place.Path() && cut.before == place.identity) return cut.sizeBefore;
  return std::nullopt;
}

void RawLogPositions::NoteGapEnd(std::uint64_t streamOffset, bool lostEndedLine) {
  MutexLock lock(gapLock_);
  gapEnds_[streamOffset] = lostEndedLine;
  // The map is ordered by stream offset, so the first entry is the oldest gap.
  if (gapEnds_.size() > kMaxGaps) gapEnds_.erase(gapEnds_.begin());
}

std::optional<RawLogPositions::Gap> RawLogPositions::GapAt(const RawLogPlace& from) {
  std::uint64_t afterStream = 0;
  Gap gap;
  {
    MutexLock lock(lock_);
    std::size_t i = 1;
    for (; i < segments_.size(); ++i) {
      const Segment& before = segments_[i - 1];
      const Segment& after = segments_[i];
      // Neighbours in the file but not in the stream: stream bytes [0, 100) at file offset 0,
      // followed by stream offset 150 at file offset 100, make a gap at 100.
      if (SameFile(after.place, from) && SameFile(before.place, after.place) &&
          after.place.offset >= from.offset && before.place.offset + before.size == after.place.offset &&
          before.streamOffset + before.size != after.streamOffset)
        break;
    }
    if (i >= segments_.size()) return std::nullopt;
    gap.offset = segments_[i].place.offset;
    afterStream = segments_[i].streamOffset;
  }
  // Taken after lock_ is released, so the two locks are not nested here. A gap with no entry
  // counts as not starting a record.
  MutexLock lock(gapLock_);
  const auto found = gapEnds_.find(afterStream);
  gap.startsRecord = found != gapEnds_.end() && found->second;
  return gap;
}

std::uint64_t RawLogPositions::WrittenEnd() const {
  MutexLock lock(lock_);
  return NewestEnd();
}

void RawLogPositions::WaitForWrite(std::uint64_t streamOffset, std::chrono::milliseconds timeout) {
  MutexLock lock(lock_);
  // The wait releases lock_ while asleep, so the writer can record. A timeout is not reported; the
  // caller has to look again.
  written_.wait_for(lock.Native(), timeout, [&]() REQUIRES(lock_) {
    return NewestEnd() >= streamOffset || settledEnd_.load(std::memory_order_acquire) >= streamOffset;
  });
}

void RawLogPositions::Pin(std::uint64_t reader, long day) {
  MutexLock lock(pinLock_);
  // Pinning again replaces the reader's earlier day, so a reader holds one entry however far it
  // moves.
  pins_[reader] = day;
}

void RawLogPositions::Unpin(std::uint64_t reader) {
  MutexLock lock(pinLock_);
  pins_.erase(reader);
}

std::optional<long> RawLogPositions::OldestPinnedDay() const {
  MutexLock lock(pinLock_);
  std::optional<long> oldest;
  for (const auto& [reader, day] : pins_)
    if (!oldest || day < *oldest) oldest = day;
  return oldest;
}

}  // namespace tarvex
