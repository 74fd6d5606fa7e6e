#include "pbx/PbxReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include "display/Report.h"
#include "pbx/DialOutInput.h"
#include "pbx/ListeningInput.h"
#include "pbx/LoginSession.h"
#include "pbx/PbxLink.h"
#include "pbx/SerialInput.h"
#include "platform/TextFormat.h"
#include "stream/Chunk.h"
#include "stream/FlowGate.h"

namespace tarvex {
namespace {

// The reader never pauses for less, so parameters without a pause cannot spin.
constexpr int kMinPauseMs = 10;
// While memory is short, a chunk is made and handed on again this often, up to this
// many times; the consumers are asked to let go of what they can every few tries.
constexpr int kMemoryRetryMs = 10;
constexpr int kMemoryTries = 300;
constexpr int kMemoryReliefEvery = 10;

constexpr char kBytesLost[] = "%d bytes from the PBX could not be handed on: %s";

std::unique_ptr<PbxInput> MakePbxInput(PbxInputKind kind) {
  switch (kind) {
    case PbxInputKind::kListen:
      return std::make_unique<ListeningInput>();
    case PbxInputKind::kSerial:
      return std::make_unique<SerialInput>();
    case PbxInputKind::kConnect:
      break;
  }
  return std::make_unique<DialOutInput>();
}

}  // namespace

PbxReader::PbxReader(PbxLink& link, std::uint64_t number) : link_(link), number_(number) {}

PbxReader::~PbxReader() {
  Stop();
  Join();
}

void PbxReader::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    stop_ = std::move(stop);
    RunWorker([this] { Run(); });
  });
}

void PbxReader::Stop() {
  thread_.request_stop();
  wakeUp_.Signal();
}

void PbxReader::Join() {
  if (thread_.joinable()) thread_.join();
}

void PbxReader::Run() {
  while (!StopRequested()) {
    try {
      if (!input_ || !input_->IsOpen()) ConnectionStep();
      if (StopRequested()) break;
      const ReadResult result = ReadStream();
      if (result == ReadResult::kData || result == ReadResult::kStopped) continue;
      // An exchange that connects to us is taken again as soon as it comes.
      if (result == ReadResult::kClosed && input_ && !input_->PausesAfterEnd()) continue;
    } catch (const std::bad_alloc&) {
      // Memory ran out outside the hand-over (which mends it itself): what waits on
      // the input stays there, and the reader tries again after a pause.
      Sleep(kMemoryRetryMs);
      continue;
    }
    // No connection, a drop or a failed read: the PBX side gets time to settle.
    Sleep(std::max(params_.pauseMs, kMinPauseMs));
  }
  try {
    DrainAtStop();
  } catch (const std::bad_alloc&) {
    // What was not drained stays on the input, as it would past the drain's bound.
  }
  ReleaseSocket();
  input_.reset();
  // Marked before the end is posted: the posted call may run at once and must find the
  // run ended, or it would keep the reader (and an Open waiting for it) for ever. A join
  // from there waits only for this post to return.
  ended_.store(true);
  link_.PostReaderEnded();
}

void PbxReader::ConnectionStep() {
  params_ = link_.ParamsForReader();
  streaming_ = false;
  try {
    if (!input_ || inputKind_ != params_.input) {
      input_ = MakePbxInput(params_.input);
      inputKind_ = params_.input;
      input_->report = [this](ReportKind kind, const std::string& text) {
        link_.PostReport(number_, kind, text);
      };
      input_->refusedPeers = &link_.refusedPeers_;
    }
    const bool pushed = params_.input == PbxInputKind::kListen;
    link_.PostState(number_, pushed ? LinkState::kWaiting : LinkState::kConnecting);
    PbxInput::Failure failure;
    if (!input_->Open(
            params_, [this] { return StopRequested(); }, wakeUp_.Handle(), failure)) {
      // An attempt cut short by a stop is no failure to tell.
      if (!StopRequested() && !failure.reason.empty()) {
        link_.connectFailures_.fetch_add(1, std::memory_order_relaxed);
        link_.PostConnectFailed(number_, failure.where, failure.port, failure.reason);
      }
      return;
    }
    hasSocket_.store(true);
    const bool login = params_.loginRequired && !pushed;
    if (login && !RunLogin()) return;
    // A dialogue cut short by a stop reports nothing: the link is going away.
    if (StopRequested()) return;
    streaming_ = input_->IsOpen();
    if (!login) link_.PostState(number_, LinkState::kConnected);
  } catch (...) {
    ReleaseSocket();
  }
}

void PbxReader::ReleaseSocket() {
  hasSocket_.store(false);
  streaming_ = false;
  if (input_) input_->Close();
}

bool PbxReader::WaitWhileHeld() {
  FlowGate* const gate = link_.gate_;
  if (gate == nullptr) return true;
  // An open gate costs no system call: the descriptor is looked at only while it is held.
  if (!gate->IsHeld()) return true;
  for (;;) {
    // Drained before the test, so a release that comes after it still wakes the wait.
    gate->Drain();
    if (!gate->IsHeld()) return true;
    std::array<pollfd, 2> waits{{{gate->Handle(), POLLIN, 0}, {wakeUp_.Handle(), POLLIN, 0}}};
    // A hold that may lapse (a raw log writer that stopped making progress) is waited
    // for only until it does.
    ::poll(waits.data(), waits.size(), gate->WaitMs());
    if (StopRequested()) return false;
  }
}

PbxReader::ReadResult PbxReader::ReadStream() {
  if (!input_ || !input_->IsOpen()) return ReadResult::kNoConnection;
  std::size_t count = 0;
  std::string reason;
  for (;;) {
    if (!WaitWhileHeld()) return ReadResult::kStopped;
    // Bytes already waiting are taken at once; the readiness wait runs only when none
    // are, so a busy link costs one system call per chunk.
    ChunkBuffer* const buffer = NextBuffer();
    if (buffer == nullptr) return ReadResult::kStopped;
    switch (input_->Read(buffer->Data(), buffer->Size(), count, reason)) {
      case PbxInput::ReadStatus::kData:
        HandOn(count);
        return ReadResult::kData;
      case PbxInput::ReadStatus::kEnded:
        ReleaseSocket();
        link_.PostDropped(number_, reason);
        return ReadResult::kClosed;
      case PbxInput::ReadStatus::kFailed:
        // A failed read leaves the connection in place; the next read tells whether it lives.
        return ReadResult::kFailed;
      case PbxInput::ReadStatus::kNothing:
        break;
    }
    input_->Wait(wakeUp_.Handle(), -1);
    if (StopRequested()) return ReadResult::kStopped;
  }
}

void PbxReader::DrainAtStop() {
  if (!streaming_ || !input_ || !input_->IsOpen()) return;
  // Bounded, so a stop never waits long for an exchange that keeps sending; the flow
  // gate is not obeyed here, the bound keeps the consumers' queues small.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  std::size_t taken = 0;
  std::size_t count = 0;
  std::string reason;
  while (taken < kDrainBytes && std::chrono::steady_clock::now() < end) {
    ChunkBuffer* const buffer = NextBuffer();
    if (buffer == nullptr ||
        input_->Read(buffer->Data(), buffer->Size(), count, reason) != PbxInput::ReadStatus::kData)
      break;
    HandOn(count);
    taken += count;
  }
}

ChunkBuffer* PbxReader::NextBuffer() {
  // Memory that runs out costs no byte here: nothing is read until a buffer is free
  // (the exchange waits as it does for slow clients).
  for (int tries = 0; !next_; ++tries) {
    try {
      next_ = pool_.Take();
    } catch (const std::bad_alloc&) {
      if (tries % kMemoryReliefEvery == 0 && link_.sink_ != nullptr) link_.sink_->RelieveMemory();
      if (!Sleep(kMemoryRetryMs)) return nullptr;
    }
  }
  return &next_;
}

bool PbxReader::WaitForMemory(int tries) {
  if (tries % kMemoryReliefEvery == 0) link_.sink_->RelieveMemory();
  return tries + 1 < kMemoryTries && Sleep(kMemoryRetryMs);
}

void PbxReader::HandOn(std::size_t count) {
  link_.NoteData();
  if (link_.sink_ == nullptr) return;
  // When memory runs out, the consumers let go of what they can (the client furthest
  // behind) and the same bytes are handed on again; nothing is read meanwhile. Only
  // when that does not help within a few seconds, or a consumer fails otherwise, are
  // the bytes lost, and the line says so.
  std::string failure;
  ChunkRef chunk;
  for (int tries = 0; !chunk; ++tries) {
    try {
      chunk =
          count >= kKeepBufferFrom ? Chunk::Of(std::move(next_), count) : Chunk::Copy(next_.Data(), count);
    } catch (const std::bad_alloc& shortage) {
      if (!WaitForMemory(tries)) {
        failure = shortage.what();
        break;
      }
    }
  }
  for (int tries = 0; chunk; ++tries) {
    try {
      link_.sink_->Consume(chunk);
      return;
    } catch (const std::bad_alloc& shortage) {
      if (!WaitForMemory(tries)) {
        failure = shortage.what();
        break;
      }
    } catch (const std::exception& other) {
      failure = other.what();
      break;
    } catch (...) {
      failure = "an unknown failure";
      break;
    }
  }
  try {
    link_.PostReport(number_, ReportKind::kError,
                     FormatText(kBytesLost, static_cast<int>(count), failure.c_str()));
  } catch (const std::bad_alloc&) {
    // Not even the line could be made.
  }
}

bool PbxReader::RunLogin() {
  LoginRun run = LoginSession::Run(*input_, params_, wakeUp_.Handle(), [this] { return StopRequested(); });
  const bool loggedIn = run.result.outcome == LoginOutcome::kLoggedIn;
  if (run.inputEnded || !input_->IsOpen()) ReleaseSocket();
  if (!run.stopped) {
    // The result goes first, so the state finds why it failed.
    link_.PostLoginResult(number_, run.result);
    link_.PostState(number_, loggedIn ? LinkState::kConnected : LinkState::kLoginFailed);
  }
  // What came after the reply is the stream's, at a stop too.
  if (!run.stream.empty()) {
    if (ChunkBuffer* const buffer = NextBuffer()) {
      run.stream.copy(buffer->Data(), std::min(run.stream.size(), buffer->Size()));
      HandOn(run.stream.size());
    } else {
      // A stop came while memory was short.
      link_.PostReport(number_, ReportKind::kError,
                       FormatText(kBytesLost, static_cast<int>(run.stream.size()), "the link was closed"));
    }
  }
  if (run.stopped) return false;
  if (!hasSocket_.load()) {
    link_.PostDropped(number_, run.endReason);
    return false;
  }
  return true;
}

}  // namespace tarvex
