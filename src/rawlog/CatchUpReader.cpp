#include "rawlog/CatchUpReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogRetention.h"

namespace tarvex {
namespace {

// How long one wait for the writer lasts before the other requests are served again.
constexpr std::chrono::milliseconds kWriterWait{20};
// After memory ran out while a piece was read, the next try comes this much later.
constexpr std::chrono::milliseconds kMemoryPause{100};

std::optional<long> DayOf(const std::string& file) {
  long day = 0;
  if (!RawLogFileDate(file, day)) return std::nullopt;
  return day;
}

// Whether a day file is read: a plain file with one name, never a symbolic link nor a
// hard link planted as a day file (another file's bytes would go to the client).
bool IsOwnDayFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The size of a plain day file, never through a link; nothing when there is none.
std::optional<std::uint64_t> SizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !IsOwnDayFile(st)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The names of the day files in folder dated after `after` and up to `upTo`, oldest first.
std::vector<std::string> DayFilesAfter(const std::string& folder, long after, long upTo) {
  std::vector<std::string> names;
  for (RawLogDayFile& file : ListRawLogDayFiles(folder, after + 1, upTo))
    names.push_back(std::move(file.name));
  return names;
}

// The device and inode of a plain file, never through a link; unknown when there is none.
FileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !IsOwnDayFile(st)) return {};
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A day file opened to be read, closed when it goes; not open (Handle() < 0) when the
// name is no day file of its own (checked on what was opened, so a swap in between
// changes nothing).
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)) {
    struct stat st {};
    if (fd_.IsOpen() && (::fstat(fd_.Get(), &st) != 0 || !IsOwnDayFile(st))) fd_.Reset();
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int Handle() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

// How far back the start of a record is looked for; a longer record is sent from the
// cursor on.
constexpr std::size_t kRecordLookBack = std::size_t{64} * 1024;

// The place of the first byte of the record (line) that holds `at`: the byte after the
// last line feed before it in its day file, or the file's start.
RawLogPlace RecordStartOf(RawLogPlace at) {
  if (at.offset == 0) return at;
  ReadOnlyFile file(at.Path());
  if (file.Handle() < 0) return at;
  const std::uint64_t from = at.offset > kRecordLookBack ? at.offset - kRecordLookBack : 0;
  std::string bytes(static_cast<std::size_t>(at.offset - from), '\0');
  ssize_t n;
  do {
    n = ::pread(file.Handle(), bytes.data(), bytes.size(), static_cast<off_t>(from));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) return at;
  const std::size_t lineFeed = bytes.rfind('\n');
  if (lineFeed != std::string::npos) {
    at.offset = from + lineFeed + 1;
  } else if (from == 0) {
    at.offset = 0;
  }
  return at;
}

// Reads [from, to) of fd into bytes; false when it could not be read whole.
bool ReadRange(int fd, std::uint64_t from, std::uint64_t to, std::string& bytes) {
  bytes.assign(static_cast<std::size_t>(to - from), '\0');
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

// Where the records end before a gap at `gap`: the byte after the last line feed in
// [from, gap). A stream without line feeds there (within the look-back) is no record
// stream and is sent up to the gap; a line feed only before `from` leaves nothing.
std::uint64_t RecordsEndBefore(int fd, std::uint64_t from, std::uint64_t gap) {
  const std::uint64_t start = gap > kRecordLookBack ? gap - kRecordLookBack : 0;
  std::string bytes;
  if (!ReadRange(fd, start, gap, bytes)) return gap;
  const std::size_t lineFeed = bytes.rfind('\n');
  if (lineFeed == std::string::npos) return gap;
  return std::max(from, start + lineFeed + 1);
}

// Where the first record after a gap at `gap` begins: the byte after the first line
// feed in [gap, end), looked for within the look-back's length; the gap itself when
// there is none (no record stream).
std::uint64_t FirstRecordFrom(int fd, std::uint64_t gap, std::uint64_t end) {
  const std::uint64_t to = std::min<std::uint64_t>(end, gap + kRecordLookBack);
  std::string bytes;
  if (to <= gap) return gap;
  // The end of the file may come first (end is unbounded outside the target's file).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return gap;
  const std::uint64_t stop = std::min<std::uint64_t>(to, static_cast<std::uint64_t>(st.st_size));
  if (stop <= gap || !ReadRange(fd, gap, stop, bytes)) return gap;
  const std::size_t lineFeed = bytes.find('\n');
  return lineFeed == std::string::npos ? gap : gap + lineFeed + 1;
}

}  // namespace

CatchUpReader::CatchUpReader(RawLogPositions& positions, Deliver deliver)
    : positions_(positions), deliver_(std::move(deliver)) {
  thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
}

CatchUpReader::~CatchUpReader() {
  // The stop request wakes the thread's wait itself.
  thread_.request_stop();
  thread_.join();
}

void CatchUpReader::Ask(Request request) {
  {
    MutexLock lock(lock_);
    requests_.push_back(std::move(request));
  }
  asked_.notify_one();
}

void CatchUpReader::Forget(std::uint64_t client) {
  {
    MutexLock lock(lock_);
    std::erase_if(requests_, [client](const Request& request) { return request.client == client; });
    readings_.erase(client);
  }
  positions_.Unpin(client);
}

void CatchUpReader::Loop(const std::stop_token& stop) {
  for (;;) {
    Request request;
    Reading reading;
    {
      MutexLock lock(lock_);
      asked_.wait(lock.Native(), stop, [this]() REQUIRES(lock_) { return !requests_.empty(); });
      if (stop.stop_requested()) return;
      request = std::move(requests_.front());
      requests_.pop_front();
      if (request.first) readings_[request.client] = Reading{};
      const auto found = readings_.find(request.client);
      // A request of a catch-up forgotten meanwhile is left alone.
      if (found == readings_.end()) continue;
      reading = found->second;
    }
    bool served = false;
    try {
      // Serve hands the piece on last: memory that runs out before leaves nothing handed on.
      Request asked = request;
      served = Serve(asked, reading);
      request = std::move(asked);
    } catch (const std::bad_alloc&) {
      // The same request is served again after a pause, from where it was.
      MutexLock lock(lock_);
      asked_.wait_for(lock.Native(), stop, kMemoryPause, [] { return false; });
      if (stop.stop_requested()) return;
      try {
        if (readings_.contains(request.client)) requests_.push_front(std::move(request));
      } catch (const std::bad_alloc&) {
        // Not even that: this catch-up stalls until its client leaves; the relay goes on.
      }
      continue;
    }
    MutexLock lock(lock_);
    const auto found = readings_.find(request.client);
    if (found == readings_.end()) {
      // Forgotten while it was served: nothing of it may stay pinned.
      positions_.Unpin(request.client);
      continue;
    }
    found->second = std::move(reading);
    if (served) continue;
    // Asked again behind the others, after the writer had a moment.
    requests_.push_back(std::move(request));
  }
}

bool CatchUpReader::Serve(Request& request, Reading& reading) {
  // Also while writing fails (a full disk): what waits to be written reaches the files
  // once it works again, or is let go and then known as missing; skipping it now would
  // tell bytes as lost that the raw log is about to hold.
  const std::uint64_t targetStream = request.liveFrom;
  const std::optional<RawLogPlace> target = positions_.Find(targetStream);
  std::optional<RawLogPlace> from;
  std::optional<std::uint64_t> fromStream;
  if (const auto* place = std::get_if<RawLogPlace>(&request.from)) {
    from = *place;
  } else if (target) {
    fromStream = std::get<std::uint64_t>(request.from);
    from = *fromStream >= targetStream ? target : positions_.Locate(*fromStream);
  }
  if (!target || !from) {
    positions_.WaitForWrite(request.liveFrom, kWriterWait);
    return false;
  }
  if (request.first && request.fromRecordStart) from = RecordStartOf(*from);
  Piece piece;
  piece.client = request.client;
  piece.liveFrom = request.liveFrom;
  // Bytes of a file deleted, replaced or cut short in this run are skipped and told.
  const RawLogPositions::Followed followed = positions_.Follow(*from);
  from = followed.place;
  piece.lostBytes += followed.gone;
  if (!fromStream) fromStream = positions_.StreamOffsetOf(*from);
  // Bytes the writer let go between the cursor and the live stream, told once; a live
  // start moved on adds those up to the new one.
  if (!reading.counted) {
    reading.counted = true;
    reading.countedTo = fromStream.value_or(targetStream);
    for (const auto& [file, size] : request.knownSizes) reading.sizes[file] = size;
  }
  if (targetStream > reading.countedTo) {
    piece.lostBytes += positions_.MissingBetween(reading.countedTo, targetStream);
    reading.countedTo = targetStream;
  }
  if (const auto day = DayOf(from->file)) positions_.Pin(request.client, *day);
  piece.place = *from;
  piece.next = *from;
  const bool liveAfterGap = targetStream > 0 && positions_.MissingBetween(targetStream - 1, targetStream) > 0;
  if (request.first && !Measure(*from, *target, reading, piece)) {
    piece.liveAfterGap = liveAfterGap && piece.startsLiveBecause.empty();
    positions_.Unpin(request.client);
    deliver_(std::move(piece));
    return true;
  }
  ReadPiece(*from, *target, liveAfterGap, reading, piece);
  if (piece.done) {
    piece.liveAfterGap = liveAfterGap;
    positions_.Unpin(request.client);
  }
  deliver_(std::move(piece));
  return true;
}

std::uint64_t CatchUpReader::SizeKnown(const RawLogPlace& place, const Reading& reading) {
  std::uint64_t size = positions_.KnownSize(place).value_or(0);
  if (const auto found = reading.sizes.find(place.file); found != reading.sizes.end())
    size = std::max(size, found->second);
  return size;
}

void CatchUpReader::TellGone(const RawLogPlace& place, std::uint64_t known, Reading& reading,
                             std::uint64_t& lost) {
  // Once per file: a file asked about again is not counted twice.
  const std::string key = place.file + ":" + std::to_string(place.identity.device) + ":" +
                          std::to_string(place.identity.inode) + ":" +
                          std::to_string(place.identity.generation);
  std::uint64_t& told = reading.told[key];
  const std::uint64_t start = std::max(place.offset, told);
  if (known > start) lost += known - start;
  told = std::max(told, known);
}

bool CatchUpReader::CheckFile(RawLogPlace& place, Reading& reading, std::uint64_t& lost) {
  struct stat st {};
  if (::lstat(place.Path().c_str(), &st) != 0 || !IsOwnDayFile(st)) {
    // Deleted (or replaced by a link): what it held from the place on is gone.
    TellGone(place, SizeKnown(place, reading), reading, lost);
    return false;
  }
  const FileIdentity disk = positions_.Identify(
      place.Path(),
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!place.identity.Known()) {
    // A cursor kept before identities were: taken as this file.
    place.identity = disk;
  } else if (!place.identity.SameFile(disk)) {
    // Replaced (deleted and made again): the new file's bytes all follow the old ones.
    TellGone(place, SizeKnown(place, reading), reading, lost);
    place.identity = disk;
    place.offset = 0;
    reading.sizes[place.file] = size;
  } else if (size <= place.offset) {
    // Cut short at or below the place and not written since: what lay after it is gone.
    TellGone(place, SizeKnown(place, reading), reading, lost);
    place.offset = size;
  }
  std::uint64_t& seen = reading.sizes[place.file];
  seen = std::max(seen, size);
  return true;
}

bool CatchUpReader::Measure(RawLogPlace& from, const RawLogPlace& target, Reading& reading, Piece& piece) {
  const auto fromDay = DayOf(from.file);
  const auto targetDay = DayOf(target.file);
  const auto startLive = [&piece](std::string why) {
    piece.startsLiveBecause = std::move(why);
    piece.done = true;
    return false;
  };
  if (from.folder != target.folder)
    return startLive("its cursor is in another raw log folder (" + from.folder + ")");
  const std::string pastTheEnd = "its cursor points past the end of " + from.file;
  if (!fromDay || !targetDay || *fromDay > *targetDay) return startLive(pastTheEnd);
  const bool identityKnown = from.identity.Known();
  if (*fromDay == *targetDay && from.offset > target.offset &&
      (!identityKnown || from.identity == target.identity))
    return startLive(pastTheEnd);
  auto fromSize = SizeOf(from.Path());
  // A cursor past anything its file is known to have held is wrong, not a loss; with an
  // identity, a file now shorter than it once was is one cut short or replaced.
  if (fromSize && from.offset > *fromSize &&
      (!identityKnown ||
       (from.identity.SameFile(IdentityOf(from.Path())) && from.offset > SizeKnown(from, reading))))
    return startLive(pastTheEnd);
  std::uint64_t lost = 0;
  const bool there = CheckFile(from, reading, lost);
  piece.lostBytes += lost;
  piece.place = from;
  piece.next = from;
  fromSize = there ? SizeOf(from.Path()) : std::nullopt;

  // What the files still hold between the cursor and the live stream's place.
  std::vector<std::string> files = DayFilesAfter(from.folder, *fromDay, *targetDay);
  if (fromSize) files.insert(files.begin(), from.file);
  for (const std::string& file : files) {
    const std::uint64_t start = file == from.file ? from.offset : 0;
    const std::uint64_t end = file == target.file ? target.offset : SizeOf(from.folder + file).value_or(0);
    if (end > start) piece.totalBytes += end - start;
    if (file != target.file) reading.sizes[file] = std::max(reading.sizes[file], end);
  }
  // What the files held that are gone since the cursor was kept (the cursor's own was
  // counted above).
  piece.lostBytes += GoneBetween(from.folder, *fromDay, *targetDay, reading);
  if (piece.totalBytes > 0) return true;
  piece.done = true;
  piece.next = target;
  return false;
}

std::uint64_t CatchUpReader::GoneBetween(const std::string& folder, long after, long upTo, Reading& reading) {
  std::uint64_t lost = 0;
  for (auto& [file, size] : reading.sizes) {
    const auto day = DayOf(file);
    if (!day || *day <= after || *day > upTo || size == 0 || SizeOf(folder + file)) continue;
    lost += size;
    size = 0;
  }
  return lost;
}

void CatchUpReader::ReadPiece(RawLogPlace from, const RawLogPlace& target, bool liveAfterGap,
                              Reading& reading, Piece& piece) {
  const auto targetDay = DayOf(target.file);
  for (;;) {
    const auto day = DayOf(from.file);
    const bool inTargetFile = from.file == target.file;
    if (!day || !targetDay || *day > *targetDay || (inTargetFile && from.offset >= target.offset)) break;
    std::uint64_t lost = 0;
    const bool there = CheckFile(from, reading, lost);
    piece.lostBytes += lost;
    ReadOnlyFile file(from.Path());
    if (there && file.Handle() >= 0) {
      const FileStep step = ReadInFile(file.Handle(), from, target, liveAfterGap, piece);
      if (step == FileStep::kPieceRead) return;
      if (step == FileStep::kMoved) continue;
      if (step == FileStep::kStop) break;
    }
    if (!ToNextDayFile(from, *day, *targetDay, reading, piece)) break;
  }
  piece.done = true;
  piece.next = target;
}

CatchUpReader::FileStep CatchUpReader::ReadInFile(int fd, RawLogPlace& from, const RawLogPlace& target,
                                                  bool liveAfterGap, Piece& piece) {
  const bool inTargetFile = from.file == target.file;
  // The live stream's place in a file replaced since it was taken: the new file's
  // bytes are all before it.
  const bool endsAtTarget =
      inTargetFile && !(target.identity.Known() && !from.identity.SameFile(target.identity));
  std::uint64_t end = endsAtTarget ? target.offset : UINT64_MAX;
  if (from.offset >= end) return FileStep::kStop;
  // Bytes the writer let go lie between two writes that the file holds glued: the
  // record cut at the gap is sent on neither side, and the catch-up goes on at the
  // first record after it.
  std::optional<RawLogPositions::Gap> gap = positions_.GapAt(from);
  if (gap && gap->offset == from.offset) {
    const std::uint64_t next = gap->startsRecord ? from.offset : FirstRecordFrom(fd, from.offset, end);
    if (next > from.offset) {
      piece.lostBytes += next - from.offset;
      from.offset = next;
      piece.next = from;
      return FileStep::kMoved;
    }
    // A record begins at the gap (or the stream has no records): read on from it, up
    // to the next gap.
    RawLogPlace after = from;
    ++after.offset;
    gap = positions_.GapAt(after);
  }
  bool cutRecordAtEnd = false;
  if (gap && gap->offset < end) {
    end = gap->offset;
    cutRecordAtEnd = true;
  } else if (end == target.offset && liveAfterGap) {
    cutRecordAtEnd = true;
  }
  if (cutRecordAtEnd && end - from.offset <= kPieceBytes) {
    const std::uint64_t recordsEnd = RecordsEndBefore(fd, from.offset, end);
    piece.lostBytes += end - recordsEnd;
    if (recordsEnd == from.offset) {
      // Nothing but the cut record is left before the gap.
      from.offset = end;
      piece.next = from;
      return FileStep::kMoved;
    }
    piece.next = from;
    piece.next.offset = end;
    end = recordsEnd;
  } else {
    cutRecordAtEnd = false;
  }
  if (ReadBytes(fd, from, end, cutRecordAtEnd, piece)) {
    piece.done = endsAtTarget && piece.next.offset >= target.offset;
    return FileStep::kPieceRead;
  }
  // The end of this file (shorter than it was, if it is the target's: cut by hand).
  return inTargetFile ? FileStep::kStop : FileStep::kFileEnded;
}

bool CatchUpReader::ReadBytes(int fd, RawLogPlace& from, std::uint64_t end, bool cutRecordAtEnd,
                              Piece& piece) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, end - from.offset));
  std::string bytes(want, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data(), want, static_cast<off_t>(from.offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  bytes.resize(static_cast<std::size_t>(n));
  piece.bytes = Chunk::Of(std::move(bytes));
  piece.place = from;
  from.offset += static_cast<std::uint64_t>(n);
  // After a cut record, the next piece starts at the gap (and skips to a record).
  if (!cutRecordAtEnd || from.offset < end) piece.next = from;
  return true;
}

bool CatchUpReader::ToNextDayFile(RawLogPlace& from, long day, long targetDay, Reading& reading,
                                  Piece& piece) {
  // On to the next day file there is, up to the live stream's; one deleted meanwhile
  // is told.
  const std::vector<std::string> later = DayFilesAfter(from.folder, day, targetDay);
  const long nextDay = later.empty() ? targetDay : *DayOf(later.front()) - 1;
  piece.lostBytes += GoneBetween(from.folder, day, nextDay, reading);
  if (later.empty()) return false;
  from.file = later.front();
  from.offset = 0;
  // The file as this run first wrote it: one replaced or cut since is followed.
  from.identity = positions_.FirstIdentity(from.Path());
  const RawLogPositions::Followed followed = positions_.Follow(from);
  from = followed.place;
  piece.lostBytes += followed.gone;
  return true;
}

}  // namespace tarvex
