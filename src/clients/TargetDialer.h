#pragma once
// Dials the send targets ([Clients] SendTo) for the client hub: resolves each name on a
// thread of its own (a slow name server never holds the hub), connects without
// blocking, and hands each connection made to the hub, which serves it as any client.
// A target that cannot be reached, or whose connection ended, is dialled again every
// kRetryEvery. An outage is told once, with the system's reason, then at most once an
// hour with since when and how many attempts. A connection that reaches the relay's own
// client port is refused and not dialled again until the targets are set anew: it would
// feed the relay its own stream.
//
// Threads: everything on the client hub's loop thread, but the resolver's thread, which
// hands its answers to the loop through post. Handle is the descriptor the loop waits on
// for connections in progress.

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "clients/SendTargetList.h"
#include "display/Report.h"
#include "platform/ThreadSafety.h"
#include "platform/UniqueFd.h"

namespace tarvex {

class TargetDialer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetryEvery{3};
  static constexpr std::chrono::seconds kConnectDeadline{10};
  static constexpr std::chrono::hours kStillFailingEvery{1};

  // Runs a function on the loop thread (posted, never waited for).
  using Post = std::function<void(std::function<void()>)>;
  // A connection made: the target's name and the connected, non-blocking socket.
  using Connected = std::function<void(const std::string& name, UniqueFd socket)>;
  // Whether port is one of the relay's own client ports now (plain or TLS).
  using OwnPort = std::function<bool(int port)>;

  TargetDialer(Post post, ReportSink report, Connected connected, OwnPort ownPort);
  ~TargetDialer();
  TargetDialer(const TargetDialer&) = delete;
  TargetDialer& operator=(const TargetDialer&) = delete;

  // Readable while some connect finished.
  int Handle() const { return epoll_.Get(); }
  // The targets from now on: new ones are dialled at once, removed ones forgotten (their
  // names are returned, for the hub to close their connections), kept ones left as they
  // are but for a refused one, which is tried again.
  std::vector<std::string> SetTargets(const std::vector<SendTarget>& targets);
  // The connection of a target ended: it is dialled again after kRetryEvery.
  void Disconnected(const std::string& name);
  // The target's connection carries the stream now (for a TLS target, once its handshake
  // is done): its outage is over.
  void Established(const std::string& name);
  // The connection made could not be used (a TLS handshake failed): told as an outage's
  // failure, with why, and dialled again after kRetryEvery.
  void Unusable(const std::string& name, const std::string& reason);
  // Starts the attempts that are due and gives up connects past their deadline.
  void Tick();
  // Takes the connects that finished.
  void HandleReady();
  // Milliseconds until Tick has something to do; -1 when nothing waits.
  int TimeoutMs() const;

 private:
  enum class State { kWaiting, kResolving, kConnecting, kConnected, kRefused };
  struct Target {
    SendTarget target;
    State state = State::kWaiting;
    Clock::time_point nextAttempt{};
    Clock::time_point connectDeadline{};
    std::uint64_t attempt = 0;  // names the resolution on its way
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
    std::size_t nextAddress = 0;
    UniqueFd socket;
    std::string lastReason;
    // The outage: whether its first failure was told, since when, how many attempts.
    bool outageTold = false;
    std::time_t outageSince = 0;
    Clock::time_point stillToldAt{};
    int attempts = 0;
  };
  struct Question {
    std::string name;
    std::uint64_t attempt = 0;
    std::string host;
    std::uint16_t port = 0;
  };

  Target* Find(const std::string& name);
  void StartAttempt(Target& target) EXCLUDES(questionsMutex_);
  void Resolved(const std::string& name, std::uint64_t attempt, int error,
                std::vector<sockaddr_storage> addresses, std::vector<socklen_t> lengths);
  // Connects to the target's next address; fails the attempt when none is left.
  void ConnectNext(Target& target);
  void Finished(Target& target);
  void Failed(Target& target, const std::string& reason);
  bool ReachesOwnPort(int fd) const;
  void Resolve(const std::stop_token& stop) EXCLUDES(questionsMutex_);

  Post post_;
  ReportSink report_;
  Connected connected_;
  OwnPort ownPort_;
  UniqueFd epoll_;
  std::vector<std::unique_ptr<Target>> targets_;
  std::uint64_t lastAttempt_ = 0;

  Mutex questionsMutex_;
  std::condition_variable_any questionsChanged_;
  std::deque<Question> questions_ GUARDED_BY(questionsMutex_);
  // Last member: the resolver's thread, started with the first question.
  std::jthread resolver_;
};

}  // namespace tarvex
