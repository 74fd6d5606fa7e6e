#pragma once
// The one connection of a listed address (one whose stream is caught up after an
// absence): its catch-up, from its kept cursor through the raw log up to where its live
// stream begins, with the live chunks held back meanwhile; and how far it has the
// stream, told to the cursor keeper as its TCP stack acknowledges the bytes.
//
// A catch-up goes kMeasuring (the first piece, which tells its size, is on its way) ->
// kCatchingUp -> kLive; a connection without a cursor starts kLive. A connection that came
// while the address's previous one still delivers its last bytes starts kWaiting, holding
// the live chunks, until that one ended and its cursor is known.
//
// Threads: the client hub's loop only; the reader's pieces reach it through the loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clients/DeliveryTracker.h"
#include "display/Report.h"
#include "rawlog/CatchUpReader.h"
#include "stream/Chunk.h"

namespace tarvex {

class ClientConnection;
class CursorKeeper;

class ListedClient {
 public:
  enum class Phase { kWaiting, kMeasuring, kCatchingUp, kLive };
  // What the hub does with the connection after a piece was applied.
  enum class Step {
    kSend,        // send what is queued (the next piece is asked for once there is room)
    kJoinedLive,  // send, and drop the client if its backlog is past the limit now
  };
  using Report = std::function<void(ReportKind kind, std::string text)>;

  // connection owns this; reader, cursors and report belong to the hub and outlive it.
  ListedClient(std::string address, ClientConnection& connection, CatchUpReader& reader,
               CursorKeeper& cursors, const Report& report);
  ListedClient(const ListedClient&) = delete;
  ListedClient& operator=(const ListedClient&) = delete;

  const std::string& Address() const { return address_; }
  bool CatchingUp() const { return phase_ != Phase::kLive; }
  // Bytes of the catch-up not yet read from the raw log, and the live bytes held back
  // meanwhile (0 once live); what is queued for the connection is not counted here.
  std::uint64_t PendingCatchUpBytes() const;
  bool Waiting() const { return phase_ == Phase::kWaiting; }

  // Waits for the cursor, holding the live stream from the chunk after deliveredEnd (the
  // stream offset after the last chunk handed to the clients; endsLine: that chunk ended
  // with a line feed); Start follows.
  void Wait(std::uint64_t deliveredEnd, bool endsLine);
  // Starts from the kept cursor, or live with the chunk after deliveredEnd (after what
  // was held, when it waited; endsLine as for Wait).
  void Start(std::uint64_t deliveredEnd, bool endsLine);
  // The live chunks of a delivery while catching up: held back, within a bound. After a
  // catch-up that ended at a gap it joins the live stream here, at a record's first byte
  // (CatchingUp() is false then, and what it queued waits to be sent).
  void HoldLive(const std::vector<ChunkRef>& chunks, std::uint64_t firstOffset);
  // Asks the reader for the next piece once the connection's queue runs low.
  void AskForPiece();
  Step ApplyPiece(CatchUpReader::Piece piece);
  // Tells the cursor keeper how far the TCP stack acknowledged, and says the catch-up is
  // over once all of it was acknowledged.
  void UpdateCursor();
  // How a connection ended, as its cursor is concerned.
  enum class End {
    kInOrder,  // nothing that was acknowledged can still be lost on the client's side
    kBroken,   // reset or failed: what was acknowledged may not have been read
  };
  // The connection's end: its last cursor, after the acknowledged bytes the connection
  // last told (ClientConnection::AcknowledgedTotal, or what CloseWithReset returned);
  // exact when it ended in order.
  void Depart(End end, std::optional<std::uint64_t> acknowledged);

 private:
  void JoinLive();
  // Drops the held live bytes up to the first record's start; false when none began yet.
  bool HeldFromRecordStart();
  std::optional<CatchUpReader::StreamPoint> PointAfter(std::optional<std::uint64_t> acknowledged);

  const std::string address_;  // canonical, as the cursor file names it
  ClientConnection& connection_;
  CatchUpReader& reader_;
  CursorKeeper& cursors_;
  const Report& report_;
  DeliveryTracker tracker_;
  // The point last told to the cursor keeper (or the cursor it started from).
  std::optional<CatchUpReader::StreamPoint> told_;
  // Whether told_ is where the client is: not for a kept cursor that was not exact, until
  // the client acknowledged bytes from the record's start on.
  bool toldExact_ = true;

  Phase phase_ = Phase::kLive;
  bool announced_ = false;  // "catching up" was said, so "caught up" will be
  // The count of bytes queued up to the catch-up's end, until the client's TCP stack
  // acknowledged them and "caught up" was said.
  std::optional<std::uint64_t> caughtUpAt_;
  bool pieceAsked_ = false;          // a piece is on its way from the reader
  CatchUpReader::StreamPoint next_;  // where the next piece starts
  // The stream offset of the first live byte held back (where the catch-up ends).
  std::uint64_t liveFrom_ = 0;
  // What the whole catch-up sends (as the first piece measured it) and what of it was read.
  std::uint64_t catchUpTotal_ = 0;
  std::uint64_t catchUpRead_ = 0;
  std::vector<ChunkRef> heldLive_;
  std::size_t heldLiveBytes_ = 0;
  std::size_t heldLiveFootprint_ = 0;  // the memory the held chunks take
  // The catch-up is done, but the live stream begins after bytes the raw log let go: it
  // is joined at the first record that begins in it.
  bool seekingRecordStart_ = false;
  // Whether the byte before liveFrom_ was a line feed (a record begins at liveFrom_).
  bool liveFromStartsRecord_ = false;
  std::size_t skippedLiveBytes_ = 0;  // dropped while seeking
};

}  // namespace tarvex
