#pragma once
// What `tarvex --status` and GET /metrics tell of a running relay: the records the core
// fills, and their texts (the status as lines or JSON, the metrics in the Prometheus
// text format). The counters the data path moves are atomics it never waits on.
//
// Threads: RelayCounters from any thread; the rest are plain values.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/ClientHub.h"
#include "pbx/LinkState.h"
#include "pbx/LoginDialogue.h"

namespace tarvex {

using WallTime = std::chrono::system_clock::time_point;

// Moved by the PBX reader's fan-out with each chunk, and by the main thread's status.
struct RelayCounters {
  std::atomic<std::uint64_t> pbxBytes{0};
  // The wall clock at the last byte, in milliseconds since 1970; 0 before the first.
  std::atomic<std::int64_t> lastByteMs{0};
  std::atomic<bool> pbxConnected{false};
  // Moved by the main thread as it is told of the link: connections made, logins the
  // PBX refused.
  std::atomic<std::uint64_t> pbxConnects{0};
  std::atomic<std::uint64_t> pbxLoginsRefused{0};
  // The last reload of the settings (main thread): when, in milliseconds since 1970 (0:
  // none yet), and whether it applied.
  std::atomic<std::int64_t> lastReloadMs{0};
  std::atomic<bool> lastReloadApplied{true};
  // When the relay started, in milliseconds since 1970.
  std::atomic<std::int64_t> startMs{0};

  enum class ReloadOutcome { kApplied, kRefused };
  void NoteReload(ReloadOutcome outcome, std::int64_t whenMs) {
    lastReloadApplied.store(outcome == ReloadOutcome::kApplied, std::memory_order_relaxed);
    lastReloadMs.store(whenMs, std::memory_order_relaxed);
  }
  void NoteChunk(std::size_t bytes) {
    pbxBytes.fetch_add(bytes, std::memory_order_relaxed);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    lastByteMs.store(now.count(), std::memory_order_relaxed);
  }
};

// The link's state as the main thread was told it, since when, and the last failure.
// Main thread only.
class LinkHistory {
 public:
  // A state of the link, as told to the main thread.
  void NoteState(LinkState state);
  void NoteFailure(const std::string& reason) { reason_ = reason; }
  // How the last login dialogue ended, kept as it came so that a view can show it its way.
  void NoteLogin(const LoginResult& result) { lastLogin_ = result; }
  void NoteClosed();
  const std::optional<LoginResult>& LastLogin() const { return lastLogin_; }
  LinkState State() const { return state_; }
  std::optional<WallTime> Since() const { return since_; }
  const std::string& Reason() const { return reason_; }

 private:
  LinkState state_ = LinkState::kClosed;
  std::optional<WallTime> since_;
  std::string reason_;
  std::optional<LoginResult> lastLogin_;  // none before the first dialogue
};

struct RelayStatus {
  struct Link {
    std::string input;  // "connect 10.0.0.5:23"
    std::string state;  // closed, connecting, waiting, connected, login failed
    std::optional<WallTime> since;
    std::string reason;                // the last failure's; "" when none
    std::optional<LoginResult> login;  // the last login dialogue's; none before the first
    std::uint64_t bytes = 0;
    std::optional<WallTime> lastByte;
  } link;
  std::vector<ClientSnapshot> clients;
  struct RawLog {
    bool enabled = false;
    std::string file;  // of the last write tried; "" before the first
    std::uint64_t size = 0;
    std::string error;  // "" while writing works
  } rawLog;
  std::string settings;
};

// The wall clock now, in milliseconds since 1970.
std::int64_t WallMsNow();
// The state word of a link state ("closed" for any it does not know).
const char* LinkStateName(LinkState state);
std::optional<WallTime> WallTimeFromMs(std::int64_t ms);

// {"link": {...}, "clients": [...], "raw_log": {...}, "settings": "..."} and a newline.
std::string FormatStatusJson(const RelayStatus& status);
// The same as lines for a person, times in local time.
std::string FormatStatusLines(const RelayStatus& status);

// The reason's label value: closed, failed, backlog, refused, memory.
const char* ClientDepartureReasonName(ClientDepartureReason reason);

struct RelayMetrics {
  std::string version;
  std::int64_t startMs = 0;
  bool pbxConnected = false;
  std::uint64_t pbxBytes = 0;
  std::int64_t lastByteMs = 0;
  std::uint64_t pbxConnects = 0;
  std::uint64_t pbxConnectFailures = 0;
  std::uint64_t pbxLoginsRefused = 0;
  std::uint64_t pbxPushesRefused = 0;
  int clients = 0;
  std::uint64_t clientsArrived = 0;
  std::uint64_t clientsRefused = 0;
  std::uint64_t clientsDropped = 0;
  std::uint64_t clientDepartures[kClientDepartureReasons] = {};
  std::vector<ListedClientSnapshot> listedClients;
  // The clients connected over TLS (the others are left out), with their protocol and name.
  std::vector<ClientSnapshot> tlsClients;
  std::uint64_t rawLogBytes = 0;
  std::uint64_t rawLogErrors = 0;
  std::uint64_t rawLogPendingBytes = 0;
  std::uint64_t rawLogMissedBytes = 0;
  // The raw log is on and cannot be written now (its last write failed, its folder
  // cannot be locked).
  bool rawLogFailing = false;
  std::uint64_t catchUpBytes = 0;
  std::uint64_t logLinesDropped = 0;
  std::int64_t lastReloadMs = 0;
  bool lastReloadApplied = true;
};

// The Prometheus text format (version 0.0.4), each metric with its HELP and TYPE lines.
std::string FormatMetrics(const RelayMetrics& metrics);

}  // namespace tarvex
