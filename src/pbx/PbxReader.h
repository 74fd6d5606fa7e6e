#pragma once
// The PBX link's thread: opens the input the parameters name (PbxInput: a connection
// it dials, one the exchange makes, a serial line), runs the login dialogue when asked
// (LoginSession; never for a connection the exchange makes; the bytes its last read
// brought after the reply are handed on first), then reads the stream as it comes, up
// to 64 KiB a read, and hands each read on as one chunk. A read goes straight into a
// buffer of the reader's chunk pool, which becomes the chunk (a short read is copied
// into a chunk of its size, and the buffer serves the next read). It waits for readiness (or a
// stop) when nothing is waiting, so bytes that follow any silence go out at once. It
// pauses 3000 ms after a failed attempt and after a drop; each failed attempt is
// posted to the link with the system's reason. At a stop it first hands on what
// already waits on the input (at most kDrainBytes, for at most kDrainMs), so nothing
// the exchange handed over is lost, and only then closes it. When memory runs out, the
// consumers are asked to let go of what they can (ChunkSink::RelieveMemory) and the same
// bytes are handed on again; nothing is read meanwhile.
//
// Threads: constructed, started, stopped and destroyed by the link on the main thread;
// everything else runs on the reader's own thread. HasSocket may be read anywhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "pbx/PbxInput.h"
#include "pbx/PbxLinkSettings.h"
#include "platform/WakeUpFd.h"
#include "platform/Worker.h"
#include "stream/ChunkPool.h"

namespace tarvex {

class PbxLink;

class PbxReader final {
 public:
  static constexpr int kReadSize = 64 * 1024;
  static constexpr int kDrainMs = 100;
  static constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
  // A read of fewer bytes is copied into a chunk of its own size, so a stream of small
  // records never holds a whole buffer per record in a client's backlog.
  static constexpr std::size_t kKeepBufferFrom = kReadSize * 3 / 4;

  // Does not start the thread; the link starts it. number: the link's count of readers
  // started, this one included, which its posted states carry.
  PbxReader(PbxLink& link, std::uint64_t number);
  // Stops and joins the thread if the link did not.
  ~PbxReader();
  PbxReader(const PbxReader&) = delete;
  PbxReader& operator=(const PbxReader&) = delete;

  // Starts the thread; throws std::system_error when the system gives none.
  void Start();
  // Asks the run to end and wakes it from any wait.
  void Stop();
  // Waits for the end of the run (at once when it has ended or never started).
  void Join();
  bool HasSocket() const { return hasSocket_.load(); }
  // Set at the end of the run, before its end is posted to the link.
  bool Ended() const { return ended_.load(); }

 private:
  enum class ReadResult { kData, kNoConnection, kClosed, kFailed, kStopped };

  void Run();
  bool StopRequested() const { return stop_.stop_requested(); }
  // Pauses for ms milliseconds or until a stop; true when the whole pause passed.
  bool Sleep(int ms) { return PauseUnlessStopped(stop_, std::chrono::milliseconds(ms)); }

  void ConnectionStep();
  // Waits for the stream and hands what came on as one chunk.
  ReadResult ReadStream();
  // Waits while the link's flow gate is held; false when a stop came first.
  bool WaitWhileHeld();
  // Hands on the first count bytes of next_.
  void HandOn(std::size_t count);
  // The buffer the next read goes into; waits while memory is short, and gives nullptr
  // when a stop came first.
  ChunkBuffer* NextBuffer();
  // After memory ran out for the tries'th time: asks the consumers to let go of what they
  // can (every few tries) and pauses; false when the bytes must be given up (too many
  // tries, or a stop).
  bool WaitForMemory(int tries);
  // At a stop: hands on what already waits on the input, without waiting for more.
  void DrainAtStop();
  // The login dialogue on the input just opened; posts its result and state and hands
  // on the stream's bytes that came with its last read. False when the input ended
  // (its drop posted) or a stop came.
  bool RunLogin();
  void ReleaseSocket();

  PbxLink& link_;
  const std::uint64_t number_;
  WakeUpFd wakeUp_;
  PbxLinkSettings params_;           // the reader's snapshot, taken at each attempt
  std::unique_ptr<PbxInput> input_;  // reader only; made for the kind of the first attempt
  PbxInputKind inputKind_ = PbxInputKind::kConnect;
  bool streaming_ = false;  // reader only: the input is open and past its login dialogue
  ChunkPool pool_{kReadSize};
  ChunkBuffer next_;  // reader only
  std::atomic<bool> hasSocket_{false};
  std::atomic<bool> ended_{false};
  std::stop_token stop_;  // reader only: its thread's, taken as the run begins
  // Last: the thread ends before the members it uses go.
  std::jthread thread_;  // the link's side only
};

}  // namespace tarvex
