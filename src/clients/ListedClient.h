#pragma once
// What the client hub keeps for the one connection of a listed address (one whose
// stream is caught up after an absence): where it has the stream up to, and while it
// catches up, the live chunks held back until the raw log's bytes before them are sent.
//
// Threads: the client hub's loop only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clients/DeliveryTracker.h"
#include "logs/CatchUpReader.h"
#include "platform/Chunk.h"

namespace tarvex {

struct ListedClient {
  std::string address;  // canonical, as the cursor file names it
  DeliveryTracker tracker;
  // The point the hub last told the cursor keeper (or the cursor it started from).
  std::optional<CatchUpReader::StreamPoint> told;

  bool catchingUp = false;
  bool measured = false;            // the first piece came (the catch-up's size is known)
  bool announced = false;           // "catching up" was said, so "caught up" will be
  bool pieceAsked = false;          // a piece is on its way from the reader
  CatchUpReader::StreamPoint next;  // where the next piece starts
  // The stream offset of the first live byte held back (where the catch-up ends).
  std::uint64_t liveFrom = 0;
  std::vector<ChunkRef> heldLive;
  std::size_t heldLiveBytes = 0;
};

}  // namespace tarvex
