#pragma once
// For a client whose stream is caught up after an absence: where each byte queued for
// it came from (a place in the raw log while it catches up, the live stream after), so
// that the count of bytes its TCP stack acknowledged turns into the point of the
// stream up to which it has everything.
//
// Threads: the client hub's loop only.

#include <cstdint>
#include <deque>
#include <optional>

#include "rawlog/CatchUpReader.h"
#include "rawlog/RawLogPlace.h"

namespace tarvex {

class DeliveryTracker {
 public:
  using StreamPoint = CatchUpReader::StreamPoint;

  // The bytes queued from socketOffset on (the count queued before them) come from the
  // raw log, starting at place; a piece that continues the one before adds nothing.
  void FromFile(std::uint64_t socketOffset, const RawLogPlace& place);
  // The bytes queued from socketOffset on are the live stream from streamOffset on.
  void FromStream(std::uint64_t socketOffset, std::uint64_t streamOffset);
  // The point right after the first `acknowledged` bytes; nothing before the first
  // mark. Marks that lie wholly before it are let go.
  std::optional<StreamPoint> PointAfter(std::uint64_t acknowledged);

 private:
  struct Mark {
    std::uint64_t socketOffset = 0;
    StreamPoint point;
  };
  std::deque<Mark> marks_;
};

}  // namespace tarvex
