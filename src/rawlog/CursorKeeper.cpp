#include "rawlog/CursorKeeper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <utility>

#include "platform/MainThread.h"
#include "rawlog/CursorFile.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogRetention.h"

namespace tarvex {
namespace {

// While only the day files grow (every listed client away), their sizes are saved this
// often, so that a file deleted later can still be told in kilobytes.
constexpr std::chrono::seconds kSizesEvery{5};
constexpr char kSavedAgain[] = "Catch-up cursors saved again";

// The size and identity to keep for a day file as it is now, given what the last save
// kept (in contents). A size only grows while the file stays the same, so one cut short
// later shows; a file replaced keeps the old one's size while a cursor is in the old one.
std::pair<std::uint64_t, FileIdentity> KeptSize(const RawLogDayFile& file,
                                                const CursorFileContents& contents) {
  const FileIdentity now{file.device, file.inode};
  const auto before = contents.fileSizes.find(file.name);
  if (before == contents.fileSizes.end()) return {file.size, now};
  const auto beforeIdentity = contents.fileIdentities.find(file.name);
  if (beforeIdentity == contents.fileIdentities.end() || beforeIdentity->second == now)
    return {std::max(file.size, before->second), now};
  const bool cursorInOld =
      std::any_of(contents.cursors.begin(), contents.cursors.end(), [&](const auto& entry) {
        return entry.second.file == file.name && entry.second.identity == beforeIdentity->second;
      });
  if (cursorInOld) return {before->second, beforeIdentity->second};
  return {file.size, now};
}

// Replaces the sizes and identities in contents with those of the files a catch-up may
// still need (from oldestDay on); a file gone keeps its last size.
void KeepSizes(CursorFileContents& contents, long oldestDay) {
  std::map<std::string, std::uint64_t> sizes;
  std::map<std::string, FileIdentity> identities;
  for (const RawLogDayFile& file : ListRawLogDayFiles(contents.folder, oldestDay, LONG_MAX)) {
    const auto [size, identity] = KeptSize(file, contents);
    sizes.emplace(file.name, size);
    if (identity.Known()) identities.emplace(file.name, identity);
  }
  for (const auto& [file, size] : contents.fileSizes) {
    long day = 0;
    if (!RawLogFileDate(file, day) || day < oldestDay || !sizes.emplace(file, size).second) continue;
    if (const auto identity = contents.fileIdentities.find(file); identity != contents.fileIdentities.end())
      identities.emplace(file, identity->second);
  }
  contents.fileSizes = std::move(sizes);
  contents.fileIdentities = std::move(identities);
}

}  // namespace

CursorKeeper::CursorKeeper(MainThread& mainThread, RawLogPositions& positions, std::string path)
    : mainThread_(mainThread), positions_(positions), path_(std::move(path)) {}

CursorKeeper::~CursorKeeper() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // The last word: the hub and the raw log writer have finished by now.
  Save();
}

CursorKeeper::Loading CursorKeeper::Load() {
  assert(mainThread_.IsMainThread());
  CursorFileReading reading = ReadCursorFile(path_);
  if (!reading.contents) return Loading{reading.problem, false};
  // A cursor read from the file last moved when the file was written, as far as known.
  struct stat file {};
  const std::int64_t writtenMs =
      ::stat(path_.c_str(), &file) == 0
          ? static_cast<std::int64_t>(file.st_mtim.tv_sec) * 1000 + file.st_mtim.tv_nsec / 1000000
          : 0;
  MutexLock lock(lock_);
  for (const auto& [address, cursor] : reading.contents->cursors)
    cursors_[address] =
        Cursor{RawLogPlace{reading.contents->folder, cursor.file, cursor.offset, cursor.identity},
               cursor.exact, writtenMs};
  knownSizes_ = reading.contents->fileSizes;
  knownIdentities_ = reading.contents->fileIdentities;
  return Loading{reading.problem, !reading.problem.empty()};
}

void CursorKeeper::Start() {
  assert(mainThread_.IsMainThread());
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void CursorKeeper::SetFolder(const std::string& folder) {
  assert(mainThread_.IsMainThread());
  MutexLock lock(lock_);
  folder_ = folder;
}

std::optional<CursorKeeper::Kept> CursorKeeper::CursorOf(const std::string& address) const {
  MutexLock lock(lock_);
  const auto found = cursors_.find(address);
  if (found == cursors_.end()) return std::nullopt;
  return Kept{found->second.point, found->second.exact, knownSizes_};
}

std::optional<CursorKeeper::Movement> CursorKeeper::MovementOf(const std::string& address) const {
  MutexLock lock(lock_);
  const auto found = cursors_.find(address);
  if (found == cursors_.end()) return std::nullopt;
  return Movement{found->second.point, found->second.movedMs};
}

void CursorKeeper::Set(const std::string& address, const StreamPoint& point, bool exact) {
  Cursor& cursor = cursors_[address];
  if (cursor.movedMs == 0 || !(cursor.point == point))
    cursor.movedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  cursor.point = point;
  cursor.exact = exact;
}

void CursorKeeper::Update(const std::string& address, const StreamPoint& point) {
  MutexLock lock(lock_);
  Set(address, point, false);
  changed_ = true;
}

void CursorKeeper::Departed(const std::string& address, const StreamPoint& point, bool exact) {
  {
    MutexLock lock(lock_);
    Set(address, point, exact);
    changed_ = true;
    saveSoon_ = true;
  }
  wake_.notify_one();
}

void CursorKeeper::Loop(std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(lock_);
      wake_.wait_for(lock.Native(), stop, kSaveEvery, [this]() REQUIRES(lock_) { return saveSoon_; });
      // A departure is saved within the pace, not at once: one that comes right after
      // a save waits for the rest of it (the destructor saves the last one).
      if (saveSoon_) wake_.wait_until(lock.Native(), stop, lastSave_ + kSaveEvery, [] { return false; });
      if (stop.stop_requested()) return;
      saveSoon_ = false;
      const bool sizesDue = !cursors_.empty() && std::chrono::steady_clock::now() - lastSave_ >= kSizesEvery;
      if (!changed_ && !sizesDue) continue;
    }
    Save();
  }
}

std::optional<RawLogPlace> CursorKeeper::PlaceOf(const StreamPoint& point, bool& exact) {
  exact = true;
  if (const auto* place = std::get_if<RawLogPlace>(&point)) return *place;
  const std::uint64_t offset = std::get<std::uint64_t>(point);
  if (auto place = positions_.Locate(offset)) return place;
  // Bytes the client has that are not written yet: the cursor stays where the raw log
  // ends, so they come again rather than never, and is saved again once they are.
  exact = false;
  return positions_.Locate(positions_.WrittenEnd());
}

CursorKeeper::Snapshot CursorKeeper::TakeSnapshot() {
  Snapshot snapshot;
  MutexLock lock(lock_);
  if (cursors_.empty()) return snapshot;
  snapshot.cursors = cursors_;
  snapshot.contents.folder = folder_;
  snapshot.contents.fileSizes = knownSizes_;
  snapshot.contents.fileIdentities = knownIdentities_;
  changed_ = false;
  return snapshot;
}

CursorKeeper::Placing CursorKeeper::PlaceCursors(const std::map<std::string, Cursor>& cursors,
                                                 CursorFileContents& contents) {
  Placing placing;
  bool anyDay = false;
  for (const auto& [address, cursor] : cursors) {
    bool exact = true;
    std::optional<RawLogPlace> place = PlaceOf(cursor.point, exact);
    placing.unsettled = placing.unsettled || !exact;
    // Exact only when the client's cursor is, and the place is the cursor's own.
    exact = exact && cursor.exact;
    // Not known, or in another folder than the one written now: the last saved one.
    if (!place || place->folder != contents.folder) {
      const auto saved = saved_.find(address);
      if (saved == saved_.end() || saved->second.folder != contents.folder) continue;
      place = saved->second;
      exact = false;
    }
    FileIdentity identity = place->identity;
    identity.generation = 0;  // counted in this run only
    contents.cursors[address] = CursorFileContents::Cursor{place->file, place->offset, exact, identity};
    saved_[address] = *place;
    long day = 0;
    if (RawLogFileDate(place->file, day) && (!anyDay || day < placing.oldestDay)) {
      placing.oldestDay = day;
      anyDay = true;
    }
  }
  return placing;
}

std::string CursorKeeper::Write(const CursorFileContents& contents, bool unsettled) {
  std::string failure = WriteCursorFile(path_, contents);
  if (failure.empty()) {
    written_ = contents;
    savesWritten_.fetch_add(1, std::memory_order_relaxed);
  }
  MutexLock lock(lock_);
  knownSizes_ = contents.fileSizes;
  knownIdentities_ = contents.fileIdentities;
  if (unsettled || !failure.empty()) changed_ = true;
  return failure;
}

void CursorKeeper::Tell(const std::string& failure) {
  if (failure.empty()) {
    if (lastFailure_.empty()) return;
    lastFailure_.clear();
    if (onReport) mainThread_.Queue([inform = onReport] { inform(ReportKind::kMessage, kSavedAgain); });
    return;
  }
  if (failure == lastFailure_) return;
  lastFailure_ = failure;
  if (onReport) mainThread_.Queue([inform = onReport, failure] { inform(ReportKind::kError, failure); });
}

void CursorKeeper::Save() {
  Snapshot snapshot = TakeSnapshot();
  if (snapshot.cursors.empty()) return;
  CursorFileContents& contents = snapshot.contents;
  const Placing placing = PlaceCursors(snapshot.cursors, contents);
  if (contents.cursors.empty()) return;
  KeepSizes(contents, placing.oldestDay);
  lastSave_ = std::chrono::steady_clock::now();
  // Nothing new (the files did not grow, no cursor moved): the file stays as it is.
  if (written_ && contents == *written_ && !placing.unsettled) return;
  Tell(Write(contents, placing.unsettled));
}

}  // namespace tarvex
