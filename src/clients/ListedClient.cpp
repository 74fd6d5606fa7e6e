#include "clients/ListedClient.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "clients/ClientConnection.h"
#include "display/Report.h"
#include "platform/TextFormat.h"
#include "rawlog/CursorKeeper.h"

namespace tarvex {
namespace {

constexpr char kCatchingUp[] = "Client %s catching up: %d KB";
constexpr char kCaughtUp[] = "Client %s caught up";
constexpr char kNoLongerKept[] = "Client %s: %d KB of records no longer kept";
constexpr char kStartsLive[] = "Client %s starts live: %s";
constexpr char kNoCursor[] = "no cursor kept for it";

// A client that catches up gets its next piece of the raw log once less than this
// waits in its queue, so the socket always has more and memory stays small.
constexpr std::size_t kCatchUpQueueLow = 2 * CatchUpReader::kPieceBytes;
// The memory of the live chunks held back for a client that catches up, at most; past it
// they are let go and the catch-up reads them from the raw log too.
constexpr std::size_t kMaxHeldLiveBytes = std::size_t{4} << 20;
// A live stream without a line end in this many bytes after a gap has no records to
// begin at: it is joined where it is.
constexpr std::size_t kMostSkippedToARecord = std::size_t{64} << 10;

// What one held chunk costs in memory.
std::size_t HeldFootprint(const Chunk& chunk) {
  return chunk.Footprint() + sizeof(ChunkRef);
}

int Kilobytes(std::uint64_t bytes) {
  return static_cast<int>(std::min<std::uint64_t>((bytes + 1023) / 1024, INT32_MAX));
}

}  // namespace

ListedClient::ListedClient(std::string address, ClientConnection& connection, CatchUpReader& reader,
                           CursorKeeper& cursors, const Report& report)
    : address_(std::move(address)),
      connection_(connection),
      reader_(reader),
      cursors_(cursors),
      report_(report) {}

void ListedClient::Wait(std::uint64_t deliveredEnd, bool endsLine) {
  phase_ = Phase::kWaiting;
  liveFrom_ = deliveredEnd;
  liveFromStartsRecord_ = endsLine;
}

void ListedClient::Start(std::uint64_t deliveredEnd, bool endsLine) {
  // What was held while waiting comes first.
  if (phase_ != Phase::kWaiting) {
    liveFrom_ = deliveredEnd;
    liveFromStartsRecord_ = endsLine;
  }
  const std::optional<CursorKeeper::Kept> kept = cursors_.CursorOf(address_);
  if (!kept) {
    // Nothing to catch up: from the next chunk on, like any client.
    JoinLive();
    report_(ReportKind::kMessage, FormatText(kStartsLive, connection_.Ip().c_str(), kNoCursor));
    return;
  }
  told_ = kept->point;
  toldExact_ = kept->exact;
  phase_ = Phase::kMeasuring;
  next_ = kept->point;
  pieceAsked_ = true;
  reader_.Ask(
      CatchUpReader::Request{connection_.id, kept->point, liveFrom_, true, kept->knownSizes, !kept->exact});
}

void ListedClient::HoldLive(const std::vector<ChunkRef>& chunks, std::uint64_t firstOffset) {
  std::uint64_t offset = firstOffset;
  for (const ChunkRef& chunk : chunks) {
    offset += chunk->Size();
    bool held = true;
    try {
      heldLive_.push_back(chunk);
    } catch (const std::bad_alloc&) {
      held = false;  // memory ran out: as past the bound
    }
    if (held) {
      heldLiveBytes_ += chunk->Size();
      // The bound counts memory: small reads cost many times their bytes.
      heldLiveFootprint_ += HeldFootprint(*chunk);
    }
    if (held && seekingRecordStart_) {
      if (!HeldFromRecordStart()) continue;
      seekingRecordStart_ = false;
      JoinLive();
      // The rest of this delivery is live now.
      for (const ChunkRef* rest = &chunk + 1; rest != chunks.data() + chunks.size(); ++rest)
        connection_.Enqueue(*rest);
      return;
    }
    if (held && heldLiveFootprint_ <= kMaxHeldLiveBytes) continue;
    // The live stream runs ahead faster than the catch-up: what is held is in the raw
    // log too, so the catch-up goes on to where the live stream is then.
    heldLive_.clear();
    heldLiveBytes_ = 0;
    heldLiveFootprint_ = 0;
    liveFrom_ = offset;
    liveFromStartsRecord_ = chunk->Size() > 0 && chunk->Data()[chunk->Size() - 1] == '\n';
  }
}

void ListedClient::AskForPiece() {
  if (!CatchingUp() || Waiting() || seekingRecordStart_ || pieceAsked_ ||
      connection_.Backlog() >= kCatchUpQueueLow)
    return;
  pieceAsked_ = true;
  reader_.Ask(CatchUpReader::Request{connection_.id, next_, liveFrom_, false, {}});
}

ListedClient::Step ListedClient::ApplyPiece(CatchUpReader::Piece piece) {
  pieceAsked_ = false;
  const char* ip = connection_.Ip().c_str();
  if (!piece.startsLiveBecause.empty()) {
    report_(ReportKind::kMessage, FormatText(kStartsLive, ip, piece.startsLiveBecause.c_str()));
    // The cursor that could not be used is replaced at once, so it is not told again.
    told_ = liveFrom_;
    toldExact_ = true;
    cursors_.Update(address_, liveFrom_);
    JoinLive();
    return Step::kJoinedLive;
  }
  // What is gone is told as the reader finds it: before the catch-up, or in its course
  // (a day file deleted, replaced or cut short meanwhile, bytes the raw log missed).
  if (piece.lostBytes > 0)
    report_(ReportKind::kError, FormatText(kNoLongerKept, ip, Kilobytes(piece.lostBytes)));
  if (phase_ == Phase::kMeasuring) {
    phase_ = Phase::kCatchingUp;
    catchUpTotal_ = piece.totalBytes;
    if (piece.totalBytes > 0) {
      announced_ = true;
      report_(ReportKind::kMessage, FormatText(kCatchingUp, ip, Kilobytes(piece.totalBytes)));
    }
  }
  if (piece.bytes && piece.bytes->Size() > 0) {
    tracker_.FromFile(connection_.QueuedTotal(), piece.place);
    catchUpRead_ += piece.bytes->Size();
    connection_.Enqueue(piece.bytes);
  }
  next_ = piece.next;
  // Done for an earlier live start means only that the files were read up to there.
  if (piece.done && piece.liveFrom == liveFrom_) {
    // Said once the client has it all, not when it is queued.
    if (announced_) caughtUpAt_ = connection_.QueuedTotal();
    // After a gap the live stream is joined at a record's first byte, never inside one.
    if (piece.liveAfterGap && !liveFromStartsRecord_ && !HeldFromRecordStart()) {
      seekingRecordStart_ = true;
      return Step::kSend;
    }
    JoinLive();
    return Step::kJoinedLive;
  }
  return Step::kSend;
}

std::uint64_t ListedClient::PendingCatchUpBytes() const {
  if (phase_ == Phase::kLive) return 0;
  return (catchUpTotal_ > catchUpRead_ ? catchUpTotal_ - catchUpRead_ : 0) + heldLiveBytes_;
}

bool ListedClient::HeldFromRecordStart() {
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < heldLive_.size(); ++i) {
    const ChunkRef& chunk = heldLive_[i];
    const void* lineFeed = std::memchr(chunk->Data(), '\n', chunk->Size());
    if (lineFeed == nullptr && skippedLiveBytes_ + dropped + chunk->Size() <= kMostSkippedToARecord) {
      dropped += chunk->Size();
      continue;
    }
    // A record begins after the line feed (or, with none in reach, no record stream: here).
    const std::size_t from =
        lineFeed == nullptr
            ? 0
            : static_cast<std::size_t>(static_cast<const char*>(lineFeed) - chunk->Data()) + 1;
    std::vector<ChunkRef> kept;
    if (from < chunk->Size())
      kept.push_back(from == 0 ? chunk : Chunk::Copy(chunk->Data() + from, chunk->Size() - from));
    kept.insert(kept.end(), heldLive_.begin() + static_cast<std::ptrdiff_t>(i) + 1, heldLive_.end());
    dropped += from;
    liveFrom_ += dropped;
    heldLiveBytes_ -= dropped;
    heldLive_ = std::move(kept);
    heldLiveFootprint_ = 0;
    for (const ChunkRef& held : heldLive_) heldLiveFootprint_ += HeldFootprint(*held);
    skippedLiveBytes_ = 0;
    return true;
  }
  // No record begins yet: what is held is dropped, and the next live bytes are looked at.
  skippedLiveBytes_ += dropped;
  liveFrom_ += dropped;
  heldLive_.clear();
  heldLiveBytes_ = 0;
  heldLiveFootprint_ = 0;
  return false;
}

void ListedClient::JoinLive() {
  phase_ = Phase::kLive;
  tracker_.FromStream(connection_.QueuedTotal(), liveFrom_);
  for (const ChunkRef& chunk : heldLive_) connection_.Enqueue(chunk);
  heldLive_.clear();
  heldLiveBytes_ = 0;
  heldLiveFootprint_ = 0;
}

std::optional<CatchUpReader::StreamPoint> ListedClient::PointAfter(
    std::optional<std::uint64_t> acknowledged) {
  if (!acknowledged) return std::nullopt;
  if (caughtUpAt_ && *acknowledged >= *caughtUpAt_) {
    caughtUpAt_.reset();
    report_(ReportKind::kMessage, FormatText(kCaughtUp, connection_.Ip().c_str()));
  }
  return tracker_.PointAfter(*acknowledged);
}

void ListedClient::UpdateCursor() {
  const std::optional<CatchUpReader::StreamPoint> point = PointAfter(connection_.AcknowledgedTotal());
  if (!point || (told_ && *point == *told_ && toldExact_)) return;
  told_ = point;
  toldExact_ = true;
  cursors_.Update(address_, *point);
}

void ListedClient::Depart(End end, std::optional<std::uint64_t> acknowledged) {
  std::optional<CatchUpReader::StreamPoint> point = PointAfter(acknowledged);
  // Without a point of its own (nothing of its catch-up queued yet), the client is where
  // it was told to be, exact or not.
  const bool exact = end == End::kInOrder && (point || toldExact_);
  if (!point) point = told_;
  if (!point) return;
  told_ = point;
  cursors_.Departed(address_, *point, exact);
}

}  // namespace tarvex
