#pragma once
// The link to the PBX: opens and closes its reader, answers whether it is open and
// connected, cycles a link that has been silent for idleMinutes, and tells the main
// thread of every link state. Nothing here waits for the reader: Close asks it to
// stop and returns; its end is posted back, and an Open that comes meanwhile starts
// the next reader then, so there is never more than one connection to the PBX.
//
// Threads: everything on the main thread (Open, Close, Tick and the settings assert
// it); the reader reaches the main thread only by posted calls (MainThread::Queue),
// never by a call it waits for.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/Report.h"
#include "pbx/LinkState.h"
#include "pbx/LoginDialogue.h"
#include "pbx/PbxLinkSettings.h"
#include "platform/LocalTime.h"
#include "platform/ThreadSafety.h"

namespace tarvex {

class ChunkSink;
class EventLoop;
class FlowGate;
class MainThread;
class PbxReader;

class PbxLink {
 public:
  // loop: where the idle cycle's pause is a delay. sink: where the
  // stream goes, chunk by chunk, on the reader's thread; may be null. None is owned.
  PbxLink(MainThread& mainThread, EventLoop& loop, const Clock& clock, ChunkSink* sink);
  // Stops every reader and waits for its end (short: a reader never waits for this thread).
  ~PbxLink();
  PbxLink(const PbxLink&) = delete;
  PbxLink& operator=(const PbxLink&) = delete;

  // The reader reads nothing while this gate is held (by the consumers of the stream,
  // when they are far behind). Set before the first Open; not owned; may be absent.
  void SetFlowGate(FlowGate* gate) { gate_ = gate; }
  // Taken by the reader at each connection attempt.
  void SetParams(const PbxLinkSettings& params) EXCLUDES(paramsMutex_);
  // Main thread: the settings last set. The main thread is their only writer, so it reads
  // them without the lock that the reader's copy takes.
  const PbxLinkSettings& Params() const NO_THREAD_SAFETY_ANALYSIS;
  // Starts a reader unless one runs; while a closed one is still ending, the start
  // follows its end.
  void Open();
  // Asks the reader to stop and returns at once.
  void Close();
  // The next failed attempt is told even when it fails as the last one told did: for a
  // link the core closed or gave new settings, whose first failure is news again.
  void ForgetLastFailure() { lastFailure_.clear(); }
  // A reader holds an open connection or device (logged in or not).
  bool IsOpen() const;
  // Connections to a listening input refused since the link was made (they came from
  // another address than the exchange's). Any thread.
  std::uint64_t RefusedPeersTotal() const { return refusedPeers_.load(std::memory_order_relaxed); }
  // Attempts to open the input that failed (each one, also where the reason repeats and
  // onConnectFailed is not called). Any thread.
  std::uint64_t ConnectFailuresTotal() const { return connectFailures_.load(std::memory_order_relaxed); }
  // A reader runs or is to start (between Open and Close, the idle cycle's pause included).
  bool IsRunning() const { return reader_ != nullptr || openPending_ || cyclePausing_; }
  // Open, and the main thread has been told of the connection (LinkState::kConnected), so the
  // status never runs ahead of the system log.
  bool IsConnected() const;
  // The idle reconnect, every second: with reconnectWhenIdle, the link is closed and
  // opened anew once it has carried no byte for idleMinutes (at least one, at most a century) since the
  // last byte, the last such cycle or the first Tick, whichever came last. Measured on
  // the clock's monotonic reading, so a wall clock that jumps neither brings nor delays it.
  // The cycle closes the link and returns; a delay of the loop opens it after the pause
  // (pauseMs), unless a Close came meanwhile. An Open during the pause waits for its end.
  void Tick();
  // Between an idle cycle's close and its reopen.
  bool CyclePausing() const { return cyclePausing_; }

  // When the last non-empty chunk arrived (the clock's monotonic reading); nothing before the first.
  std::optional<Clock::MonotonicTime> LastDataAt() const;
  // Readers asked to stop that have not ended yet.
  int StoppingReaders() const { return static_cast<int>(stopping_.size()); }

  // Called on the main thread with each state a reader reaches; set before the first Open.
  std::function<void(LinkState state)> onStateChanged;
  // Called on the main thread when a connection attempt failed for another reason than
  // the attempt before it (or the first time since a connection was made), with the
  // address and port tried and the system's reason ("Connection refused"). A long
  // outage is told once, not at every attempt. Set before the first Open.
  // host is what was tried: the address, or a setting and its value where port is 0.
  std::function<void(const std::string& host, int port, const std::string& reason)> onConnectFailed;
  // Called on the main thread with the input's system-log lines (a refused stranger, a
  // serial device that failed), kind and text. Set before the first Open.
  std::function<void(ReportKind kind, const std::string& text)> onReport;
  // Called on the main thread when an open input ended by itself (not by a Close): the
  // exchange closed the connection, or the device or connection failed, with the
  // system's reason ("" for an orderly close). Set before the first Open.
  std::function<void(const std::string& reason)> onDropped;
  // Called on the main thread when a login dialogue ended, just before its state
  // (LinkState::kConnected or LinkState::kLoginFailed): how it ended and the PBX's reply.
  std::function<void(const LoginResult& result)> onLoginResult;

 private:
  friend class PbxReader;
  PbxLinkSettings ParamsForReader() const EXCLUDES(paramsMutex_);
  // Reader thread: hands a state to the main thread without waiting. States of a
  // reader that was closed meanwhile are dropped: the link is going away.
  void PostState(std::uint64_t readerNumber, LinkState state);
  // Reader thread: hands a failed attempt to the main thread, as PostState does.
  void PostConnectFailed(std::uint64_t readerNumber, std::string host, int port, std::string reason);
  // Reader thread: hands a system-log line to the main thread, as PostState does.
  void PostReport(std::uint64_t readerNumber, ReportKind kind, std::string text);
  // Reader thread: hands an input's own end, or a login's result, to the main thread, as
  // PostState does.
  void PostDropped(std::uint64_t readerNumber, std::string reason);
  void PostLoginResult(std::uint64_t readerNumber, LoginResult result);
  // Reader thread, last thing it does.
  void PostReaderEnded();
  // Reader thread.
  void NoteData();
  // Main thread: joins the readers that ended; starts the one an Open asked for.
  void ReapStoppedReaders();
  void StartReader();

  MainThread& mainThread_;
  EventLoop& loop_;
  const Clock& clock_;
  ChunkSink* const sink_;
  FlowGate* gate_ = nullptr;
  mutable Mutex paramsMutex_;
  PbxLinkSettings params_ GUARDED_BY(paramsMutex_);  // written on the main thread only
  // The clock's monotonic reading at the last chunk, in its ticks; kNoData before the first.
  static constexpr Clock::MonotonicTime::rep kNoData = std::numeric_limits<Clock::MonotonicTime::rep>::min();
  std::atomic<Clock::MonotonicTime::rep> lastDataAt_{kNoData};
  std::atomic<std::uint64_t> refusedPeers_{0};     // moved by the readers' inputs
  std::atomic<std::uint64_t> connectFailures_{0};  // moved by the readers
  // Main thread only from here on. alive_ is cleared first in the destructor, so posted
  // calls that run later do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<PbxReader> reader_;
  std::uint64_t readersStarted_ = 0;  // the current reader's number
  LinkState deliveredState_ =
      LinkState::kClosed;  // the current reader's last state the main thread was told of
  // The reason of the last failed attempt told, "" once a connection was made.
  std::string lastFailure_;
  std::vector<std::unique_ptr<PbxReader>> stopping_;
  // Why the last reader could not be started, "" once one was.
  std::string startFailure_;
  bool openPending_ = false;
  // Since when Tick counts silence, besides the last byte: its first call or its last cycle.
  std::optional<Clock::MonotonicTime> idleCountFrom_;
  bool cyclePausing_ = false;
  std::uint64_t cyclesStarted_ = 0;  // the current cycle's number, which its delay carries
};

}  // namespace tarvex
