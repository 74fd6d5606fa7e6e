#include "pbx/PbxLink.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>

#include "display/Report.h"
#include "pbx/PbxReader.h"
#include "platform/EventLoop.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/TextFormat.h"

namespace tarvex {
namespace {

constexpr char kCannotStartReader[] = "Cannot open the PBX link: %s";

}  // namespace

PbxLink::PbxLink(MainThread& mainThread, EventLoop& loop, const Clock& clock, ChunkSink* sink)
    : mainThread_(mainThread), loop_(loop), clock_(clock), sink_(sink) {}

PbxLink::~PbxLink() {
  *alive_ = false;
  openPending_ = false;
  cyclePausing_ = false;
  if (reader_) stopping_.push_back(std::move(reader_));
  // All are asked first, so their stops overlap.
  for (auto& reader : stopping_) reader->Stop();
  for (auto& reader : stopping_) reader->Join();
  stopping_.clear();
}

void PbxLink::SetParams(const PbxLinkSettings& params) {
  assert(mainThread_.IsMainThread());
  MutexLock lock(paramsMutex_);
  params_ = params;
}

const PbxLinkSettings& PbxLink::Params() const {
  assert(mainThread_.IsMainThread());
  return params_;
}

PbxLinkSettings PbxLink::ParamsForReader() const {
  MutexLock lock(paramsMutex_);
  return params_;
}

void PbxLink::Open() {
  assert(mainThread_.IsMainThread());
  // The idle cycle's pause opens the link when it ends.
  if (reader_ || cyclePausing_) return;
  ReapStoppedReaders();
  // Reaping may have started the reader an earlier Open left pending.
  if (reader_) return;
  // One connection to the PBX at a time: a reader that is still ending goes first.
  if (!stopping_.empty()) {
    openPending_ = true;
    return;
  }
  StartReader();
}

void PbxLink::StartReader() {
  openPending_ = false;
  deliveredState_ = LinkState::kClosed;
  auto reader = std::make_unique<PbxReader>(*this, ++readersStarted_);
  try {
    reader->Start();
  } catch (const std::exception& failure) {
    // No thread (memory or the system's threads ran out): the link stays closed, said
    // once, and the next Open (the tick's) tries again.
    if (failure.what() != startFailure_ && onReport)
      onReport(ReportKind::kError, FormatText(kCannotStartReader, failure.what()));
    startFailure_ = failure.what();
    return;
  }
  startFailure_.clear();
  reader_ = std::move(reader);
}

void PbxLink::Close() {
  assert(mainThread_.IsMainThread());
  openPending_ = false;
  // A close during the idle cycle's pause keeps the link closed.
  cyclePausing_ = false;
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
  return IsOpen() && deliveredState_ == LinkState::kConnected;
}

void PbxLink::PostState(std::uint64_t readerNumber, LinkState state) {
  mainThread_.Queue([alive = alive_, this, readerNumber, state] {
    if (!*alive || !reader_ || readerNumber != readersStarted_) return;
    deliveredState_ = state;
    // A connection was made (logged in or not): the next failure is news again.
    if (state == LinkState::kConnected || state == LinkState::kLoginFailed) lastFailure_.clear();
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

void PbxLink::PostDropped(std::uint64_t readerNumber, std::string reason) {
  mainThread_.Queue([alive = alive_, this, readerNumber, reason = std::move(reason)] {
    if (!*alive || !reader_ || readerNumber != readersStarted_) return;
    if (onDropped) onDropped(reason);
  });
}

void PbxLink::PostLoginResult(std::uint64_t readerNumber, LoginResult result) {
  mainThread_.Queue([alive = alive_, this, readerNumber, result = std::move(result)] {
    if (!*alive || !reader_ || readerNumber != readersStarted_) return;
    if (onLoginResult) onLoginResult(result);
  });
}

void PbxLink::PostReport(std::uint64_t readerNumber, ReportKind kind, std::string text) {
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
  lastDataAt_.store(clock_.Monotonic().time_since_epoch().count());
}

std::optional<Clock::MonotonicTime> PbxLink::LastDataAt() const {
  const Clock::MonotonicTime::rep at = lastDataAt_.load();
  if (at == kNoData) return std::nullopt;
  return Clock::MonotonicTime(Clock::MonotonicTime::duration(at));
}

void PbxLink::Tick() {
  assert(mainThread_.IsMainThread());
  // Below one minute the link would be cycled every second; above a century the
  // delay in nanoseconds would overflow its 64 bits (and cycle the link at once).
  constexpr double kMostMinutes = 100.0 * 366 * 24 * 60;
  double minutes = Params().idleMinutes;
  if (!(minutes >= 1.0)) minutes = 1.0;
  if (minutes > kMostMinutes) minutes = kMostMinutes;
  const auto delay = std::chrono::duration_cast<Clock::MonotonicTime::duration>(
      std::chrono::duration<double>(minutes * 60.0));
  const Clock::MonotonicTime now = clock_.Monotonic();
  if (!idleCountFrom_) idleCountFrom_ = now;
  Clock::MonotonicTime silentSince = *idleCountFrom_;
  if (const auto lastData = LastDataAt()) silentSince = std::max(silentSince, *lastData);
  if (now - silentSince < delay) return;
  if (!Params().reconnectWhenIdle) return;
  idleCountFrom_ = now;
  Close();
  // The PBX side gets the pause to settle; the loop serves everything else meanwhile.
  cyclePausing_ = true;
  const std::uint64_t cycle = ++cyclesStarted_;
  loop_.RunAfter(Params().pauseMs, [alive = alive_, this, cycle] {
    if (!*alive || !cyclePausing_ || cycle != cyclesStarted_) return;
    cyclePausing_ = false;
    Open();
  });
}

}  // namespace tarvex
