#include "pbx/PbxLink.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "pbx/PbxReader.h"
#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/MainThread.h"

namespace tarvex {

PbxLink::PbxLink(MainThread& mainThread, EventLoop& loop, const Clock& clock, ChunkSink* sink)
    : mainThread_(mainThread), loop_(loop), clock_(clock), sink_(sink) {}

PbxLink::~PbxLink() {
  *alive_ = false;
  openPending_ = false;
  if (reader_) stopping_.push_back(std::move(reader_));
  // All are asked first, so their stops overlap.
  for (auto& reader : stopping_) reader->Stop();
  for (auto& reader : stopping_) reader->Join();
  stopping_.clear();
}

void PbxLink::SetParams(const PbxLinkSettings& params) {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  params_ = params;
}

PbxLinkSettings PbxLink::ParamsForReader() const {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return params_;
}

void PbxLink::Open() {
  if (reader_) return;
  ReapStoppedReaders();
  // One connection to the PBX at a time: a reader that is still ending goes first.
  if (!stopping_.empty()) {
    openPending_ = true;
    return;
  }
  StartReader();
}

void PbxLink::StartReader() {
  openPending_ = false;
  deliveredState_ = 0;
  reader_ = std::make_unique<PbxReader>(*this, ++readersStarted_);
  reader_->Start();
}

void PbxLink::Close() {
  openPending_ = false;
  if (!reader_) return;
  reader_->Stop();
  stopping_.push_back(std::move(reader_));
}

void PbxLink::ReapStoppedReaders() {
  // Joining a reader whose run has ended takes no time.
  std::erase_if(stopping_, [](const std::unique_ptr<PbxReader>& reader) {
    if (!reader->Ended()) return false;
    reader->Join();
    return true;
  });
  if (openPending_ && stopping_.empty() && !reader_) StartReader();
}

bool PbxLink::IsOpen() const {
  return reader_ && reader_->HasSocket();
}

bool PbxLink::IsConnected() const {
  return IsOpen() && deliveredState_ == kLinkConnected;
}

void PbxLink::PostState(std::uint64_t readerNumber, int32_t state) {
  mainThread_.Queue([alive = alive_, this, readerNumber, state] {
    if (!*alive || !reader_ || readerNumber != readersStarted_) return;
    deliveredState_ = state;
    // A connection was made (logged in or not): the next failure is news again.
    if (state == kLinkConnected || state == kLinkLoginFailed) lastFailure_.clear();
    if (onStateChanged) onStateChanged(state);
  });
}

void PbxLink::PostConnectFailed(std::uint64_t readerNumber, std::string host, int port, std::string reason) {
  mainThread_.Queue(
      [alive = alive_, this, readerNumber, host = std::move(host), port, reason = std::move(reason)] {
        if (!*alive || !reader_ || readerNumber != readersStarted_) return;
        if (reason == lastFailure_) return;
        lastFailure_ = reason;
        if (onConnectFailed) onConnectFailed(host, port, reason);
      });
}

void PbxLink::PostReport(std::uint64_t readerNumber, int32_t kind, std::string text) {
  mainThread_.Queue([alive = alive_, this, readerNumber, kind, text = std::move(text)] {
    // Lines of a reader that was closed still tell what happened (a drained stop).
    if (!*alive || readerNumber > readersStarted_) return;
    if (onReport) onReport(kind, text);
  });
}

void PbxLink::PostReaderEnded() {
  mainThread_.Queue([alive = alive_, this] {
    if (*alive) ReapStoppedReaders();
  });
}

void PbxLink::NoteData() {
  lastDataTime_.store(clock_.Now());
}

void PbxLink::Tick() {
  // Below one minute the cycle would come every second and re-enter this function
  // during its own pause.
  const double minutes = std::max(params_.idleMinutes, 1.0);
  const double delay = minutes * 60.0 / 86400.0;
  const double t = clock_.Now();
  if (t < LastDataTime() + delay) return;
  if (lastIdleCheck_ == 0) lastIdleCheck_ = t;
  if (!params_.reconnectWhenIdle) return;
  if (t <= lastIdleCheck_ + delay) return;
  lastIdleCheck_ = t;
  Close();
  // Keep the windows responsive while the PBX side settles.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(params_.pauseMs);
  for (;;) {
    loop_.ProcessPendingEvents();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), end - now));
  }
  Open();
}

}  // namespace tarvex
