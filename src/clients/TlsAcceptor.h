#pragma once
// The TLS client port, for the client hub: its listening socket and the handshakes in
// progress, behind one descriptor the hub's loop waits on (an epoll set of its own). A
// connection the allow list lets in gets kHandshakeDeadline for its handshake; at most
// kMaxHandshakes are in progress, and while that many are, no more connections are
// taken (they wait in the system's backlog), so a flood of slow handshakes costs the
// relay neither memory nor the stream's time. A finished handshake hands the socket and
// its session to the hub, which serves it as any client; a failed one is closed with
// the reason, for a refusal line.
//
// Threads: the client hub's loop thread only (the hub's RunInLoop for Listen and
// SetCredentials).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/TcpBlockSocket.h"
#include "platform/UniqueFd.h"
#include "tls/TlsCredentials.h"
#include "tls/TlsSession.h"

namespace tarvex {

class TlsAcceptor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHandshakeDeadline = TlsSession::kHandshakeDeadline;
  static constexpr std::size_t kMaxHandshakes = 64;
  static constexpr std::chrono::milliseconds kMakesWayAfter{1000};

  struct Hooks {
    // Whether the allow list lets ip in; a connection it does not is given to refuse.
    std::function<bool(const std::string& ip)> allows;
    // A connection was refused (and closed): its address and why ("" for the allow list).
    std::function<void(const std::string& ip, const std::string& why)> refuse;
    // A handshake done: the connection, its address and its session.
    std::function<void(TcpBlockSocket socket, std::string ip, std::unique_ptr<TlsSession> session)> ready;
    // Whether one more connection leaves the hub's reserve of descriptors free.
    std::function<bool()> descriptorsLeft;
  };

  explicit TlsAcceptor(Hooks hooks);
  ~TlsAcceptor();
  TlsAcceptor(const TlsAcceptor&) = delete;
  TlsAcceptor& operator=(const TlsAcceptor&) = delete;

  // Readable while a connection waits to be taken or a handshake can go on.
  int Handle() const { return epoll_.Get(); }
  // Binds the port (the system's pick for 0) with these credentials and returns the
  // address and port it listens at; handshakes in progress keep theirs. Throws
  // std::runtime_error naming the address, the port and the system's reason.
  std::pair<std::string, int> Listen(const std::string& address, int port,
                                     std::shared_ptr<const TlsCredentials> credentials);
  // Stops listening and ends the handshakes in progress.
  void Close();
  // The credentials of the handshakes that start from now on (a reload).
  void SetCredentials(std::shared_ptr<const TlsCredentials> credentials);
  int BoundPort() const { return boundPort_; }
  std::size_t HandshakesInProgress() const { return pending_.size(); }

  // Takes waiting connections and steps the handshakes whose sockets are ready.
  void HandleReady();
  // Ends the handshakes past their deadline.
  void Tick();
  // Milliseconds until the next deadline; -1 when no handshake is in progress.
  int TimeoutMs() const;

 private:
  struct Pending {
    TcpBlockSocket socket;
    std::string ip;
    std::unique_ptr<TlsSession> session;
    Clock::time_point started;
    Clock::time_point deadline;
    bool finished = false;
  };

  void AcceptSome();
  // Makes room for one more handshake, ending the oldest if it has been long enough at it.
  bool MakeRoom();
  Pending* Oldest() const;
  void Step(Pending& pending);
  void Fail(Pending& pending, std::string why);
  void WatchListener(bool watch);
  void RemoveFinished();

  Hooks hooks_;
  UniqueFd epoll_;
  TcpBlockSocket listener_;
  bool listenerWatched_ = false;
  int boundPort_ = 0;
  std::shared_ptr<const TlsCredentials> credentials_;
  std::vector<std::unique_ptr<Pending>> pending_;
};

}  // namespace tarvex
