#include "pbx/PipeObj.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "logs/PrintRawObj_memo.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"

namespace tarvex {

TPipe::TPipe(MainThread& mainThread, const Clock& clock, TDataReceivedEvent onDataReceived,
             TPrintRaw* display)
    : mainThread_(mainThread), clock_(clock), onDataReceived_(std::move(onDataReceived)), display_(display) {}

TPipe::~TPipe() = default;

int TPipe::Distance(int from, int to) {
  const int d = to - from;
  return d < 0 ? d + kRingSize : d;
}

std::string TPipe::ExtractData(int from, int to) const {
  if (from < 0 || from >= kRingSize || to < 0 || to >= kRingSize) return {};
  const int count = Distance(from, to);
  std::string out(static_cast<size_t>(count), '\0');
  // At most two runs: up to the ring's end, then from its start.
  const int first = std::min(count, kRingSize - from);
  std::memcpy(out.data(), buffer_.data() + from, static_cast<size_t>(first));
  std::memcpy(out.data() + first, buffer_.data(), static_cast<size_t>(count - first));
  return out;
}

void TPipe::DataArrived(const char* bytes, int count) {
  if (count > 0) {
    lastDataTime_.store(clock_.Now());
    // Copy in at most two runs; no allocation.
    int left = count;
    while (left > 0) {
      const int run = std::min(left, kRingSize - writePos_);
      std::memcpy(buffer_.data() + writePos_, bytes + (count - left), static_cast<size_t>(run));
      left -= run;
      writePos_ = (writePos_ + run) % kRingSize;
    }
  }
  if (busy_.load()) return;  // the running arrival's steps pick these bytes up
  busy_.store(true);
  try {
    PrintNewData();
  } catch (...) {
    busy_.store(false);
    throw;
  }
  busy_.store(false);
  if (onDataReceived_) onDataReceived_(*this);
}

void TPipe::PrintNewData() {
  if (!display_) return;
  std::string text = ExtractData(displayReadPos_, writePos_);
  displayReadPos_ = writePos_;
  // The worker waits until the display has taken the text, so texts arrive in order.
  mainThread_.Synchronize([this, &text] { display_->Print(text); });
}

}  // namespace tarvex
