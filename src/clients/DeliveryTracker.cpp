/*
 * Turns an acknowledged byte count into a stream point by adding its distance past the newest mark
 * at or before it, which relies on marks being appended in rising socketOffset order.
 */
#include "clients/DeliveryTracker.h"

namespace tarvex {

void DeliveryTracker::FromFile(std::uint64_t socketOffset, const RawLogPlace& place) {
  if (!marks_.empty()) {
    const Mark& last = marks_.back();
    if (const auto* lastPlace = std::get_if<RawLogPlace>(&last.point)) {
      // A mark at socket offset 100 and file offset 500 already covers a piece queued at 300 from
      // offset 700, since 500 + 200 = 700.
      if (lastPlace->folder == place.folder && lastPlace->file == place.file &&
          lastPlace->identity == place.identity &&
          lastPlace->offset + (socketOffset - last.socketOffset) == place.offset)
        return;
    }
  }
  marks_.push_back(Mark{socketOffset, place});
}

void DeliveryTracker::FromStream(std::uint64_t socketOffset, std::uint64_t streamOffset) {
  marks_.push_back(Mark{socketOffset, streamOffset});
}

std::optional<DeliveryTracker::StreamPoint> DeliveryTracker::PointAfter(std::uint64_t acknowledged) {
  // The newest mark at or before the count; those before it are no longer needed.
  while (marks_.size() > 1 && marks_[1].socketOffset <= acknowledged) marks_.pop_front();
  // The loop keeps the last mark even when it starts past the count, so the front is checked
  // again.
  if (marks_.empty() || marks_.front().socketOffset > acknowledged) return std::nullopt;
  const Mark& mark = marks_.front();
  const std::uint64_t into = acknowledged - mark.socketOffset;
  if (const auto* place = std::get_if<RawLogPlace>(&mark.point)) {
    RawLogPlace at = *place;
    at.offset += into;
    return at;
  }
  return std::get<std::uint64_t>(mark.point) + into;
}

}  // namespace tarvex
