#include "logs/CatchUpReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "logs/RawLogPositions.h"
#include "logs/RawLogRetention.h"

namespace tarvex {
namespace {

// How long one wait for the writer lasts before the other requests are served again.
constexpr std::chrono::milliseconds kWriterWait{20};

std::optional<long> DayOf(const std::string& file) {
  long day = 0;
  if (!RawLogFileDate(file, day)) return std::nullopt;
  return day;
}

// The size of a plain day file, never through a link; nothing when there is none.
std::optional<std::uint64_t> SizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The names of the day files in folder dated after `after` and up to `upTo`, oldest first.
std::vector<std::string> DayFilesAfter(const std::string& folder, long after, long upTo) {
  std::vector<std::string> names;
  for (RawLogDayFile& file : ListRawLogDayFiles(folder, after + 1, upTo))
    names.push_back(std::move(file.name));
  return names;
}

// A file descriptor closed when it goes.
class ReadOnlyFile {
 public:
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a pipe in a day file's place from
  // blocking the thread.
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int Handle() const { return fd_; }

 private:
  int fd_;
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

}  // namespace

CatchUpReader::CatchUpReader(RawLogPositions& positions, Deliver deliver)
    : positions_(positions), deliver_(std::move(deliver)) {
  // Started in the body, when every member Loop uses has been constructed.
  thread_ = std::thread([this] { Loop(); });
}

CatchUpReader::~CatchUpReader() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Set under the lock, so Loop cannot miss it between testing its condition and going to sleep.
    // The join then waits for the request being served.
    stopping_ = true;
  }
  asked_.notify_one();
  thread_.join();
}

void CatchUpReader::Ask(Request request) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    requests_.push_back(std::move(request));
  }
  asked_.notify_one();
}

void CatchUpReader::Forget(std::uint64_t client) {
  std::lock_guard<std::mutex> lock(lock_);
  // Reaches only requests still queued: one that Loop has already taken out can still be delivered
  // after this returns.
  std::erase_if(requests_, [client](const Request& request) { return request.client == client; });
}

void CatchUpReader::Loop() {
  for (;;) {
    Request request;
    {
      std::unique_lock<std::mutex> lock(lock_);
      asked_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
      // Tested before the queue, so requests still waiting at shutdown are dropped without a
      // delivery.
      if (stopping_) return;
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    // Served without holding lock_, so Ask and Forget never wait for the disk.
    if (Serve(request)) continue;
    // Asked again behind the others, after the writer had a moment.
    std::lock_guard<std::mutex> lock(lock_);
    requests_.push_back(std::move(request));
  }
}

bool CatchUpReader::Serve(Request& request) {
  const std::optional<RawLogPlace> target = positions_.Locate(request.liveFrom);
  std::optional<RawLogPlace> from;
  if (const auto* place = std::get_if<RawLogPlace>(&request.from)) {
    from = *place;
  } else if (target) {
    from = positions_.Locate(std::get<std::uint64_t>(request.from));
  }
  if (!target || !from) {
    positions_.WaitForWrite(request.liveFrom, kWriterWait);
    return false;
  }
  if (request.first && request.fromRecordStart) from = RecordStartOf(*from);
  Piece piece;
  piece.client = request.client;
  piece.liveFrom = request.liveFrom;
  piece.place = *from;
  piece.next = *from;
  if (request.first && !Measure(request, *from, *target, piece)) {
    deliver_(std::move(piece));
    return true;
  }
  ReadPiece(*from, *target, piece);
  deliver_(std::move(piece));
  return true;
}

bool CatchUpReader::Measure(const Request& request, const RawLogPlace& from, const RawLogPlace& target,
                            Piece& piece) {
  const auto fromDay = DayOf(from.file);
  const auto targetDay = DayOf(target.file);
  // Returns false so that each refusal below can end Measure in one statement.
  const auto startLive = [&piece](std::string why) {
    piece.startsLiveBecause = std::move(why);
    piece.done = true;
    return false;
  };
  // The steps below build every path from from.folder, the target file's included, so both places
  // must share it.
  if (from.folder != target.folder)
    return startLive("its cursor is in another raw log folder (" + from.folder + ")");
  const std::string pastTheEnd = "its cursor points past the end of " + from.file;
  if (!fromDay || !targetDay || *fromDay > *targetDay) return startLive(pastTheEnd);
  if (*fromDay == *targetDay && from.offset > target.offset) return startLive(pastTheEnd);
  // A cursor file that no longer exists has no size and is not refused here; its remainder is
  // counted as lost further down.
  const auto fromSize = SizeOf(from.Path());
  if (fromSize && from.offset > *fromSize) return startLive(pastTheEnd);

  // What the files still hold between the cursor and the live stream's place.
  std::vector<std::string> files = DayFilesAfter(from.folder, *fromDay, *targetDay);
  if (fromSize) files.insert(files.begin(), from.file);
  for (const std::string& file : files) {
    const std::uint64_t start = file == from.file ? from.offset : 0;
    // The target file counts only up to the live stream's place, not its whole size. With the
    // cursor at 100 of a 500-byte file, then a 300-byte day and a target offset of 50, the total
    // is 400 + 300 + 50 = 750.
    const std::uint64_t end = file == target.file ? target.offset : SizeOf(from.folder + file).value_or(0);
    if (end > start) piece.totalBytes += end - start;
  }
  // What the files held that are gone since the cursor was kept.
  for (const auto& [file, size] : request.knownSizes) {
    const auto day = DayOf(file);
    // Files outside the range of days, or still on disk, lost nothing that matters here.
    if (!day || *day < *fromDay || *day > *targetDay || SizeOf(from.folder + file)) continue;
    // The min keeps the subtraction below from wrapping when the cursor lies beyond the size that
    // was noted.
    const std::uint64_t start = file == from.file ? std::min(from.offset, size) : 0;
    piece.lostBytes += size - start;
  }
  if (piece.totalBytes > 0) return true;
  // Nothing is left to send, so the client is caught up at once; lostBytes may still be above
  // zero.
  piece.done = true;
  piece.next = target;
  return false;
}

// Takes from by value and moves it forward while looking for bytes. With 600 KiB left in an
// earlier day file, successive requests get 256, 256 and 88 KiB; the one after that reads nothing
// there and goes on to the next day within the same call.
void CatchUpReader::ReadPiece(RawLogPlace from, const RawLogPlace& target, Piece& piece) {
  const auto targetDay = DayOf(target.file);
  for (;;) {
    const auto day = DayOf(from.file);
    const bool inTargetFile = from.file == target.file;
    if (!day || !targetDay || *day > *targetDay || (inTargetFile && from.offset >= target.offset)) break;
    ReadOnlyFile file(from.Path());
    if (file.Handle() >= 0) {
      const std::uint64_t end = inTargetFile ? target.offset : UINT64_MAX;
      // Cannot wrap: in the target file the check above has ensured that from.offset is below
      // target.offset.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, end - from.offset));
      std::string bytes(want, '\0');
      ssize_t n;
      do {
        n = ::pread(file.Handle(), bytes.data(), want, static_cast<off_t>(from.offset));
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        bytes.resize(static_cast<std::size_t>(n));
        piece.bytes = Chunk::Of(std::move(bytes));
        piece.place = from;
        from.offset += static_cast<std::uint64_t>(n);
        piece.next = from;
        // Set together with the last bytes, so the asker needs no further request just to learn
        // that it is finished.
        piece.done = inTargetFile && from.offset >= target.offset;
        return;
      }
      // The end of this file (shorter than it was, if it is the target's: cut by hand).
      if (inTargetFile) break;
    }
    // On to the next day file there is, up to the live stream's.
    const std::vector<std::string> later = DayFilesAfter(from.folder, *day, *targetDay);
    // Also ends the search when the target file itself cannot be opened, as no later day lies
    // within the range.
    if (later.empty()) break;
    from.file = later.front();
    from.offset = 0;
  }
  // Reached only without bytes. Setting next to the target lets the client continue at its live
  // stream's place.
  piece.done = true;
  piece.next = target;
}

}  // namespace tarvex
