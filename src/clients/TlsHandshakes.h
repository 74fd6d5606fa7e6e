#pragma once
// The TLS handshakes in progress on the TLS client port, for the client hub: the
// connections its acceptor let in (allow list, descriptor reserve) wait here, behind one
// descriptor the hub's loop waits on (an epoll set of its own), until their handshake is
// done. Each has kHandshakeDeadline; at most kMaxHandshakes run at once. When that many
// do, a new connection takes the place of the oldest if that one has been at it for
// kMakesWayAfter (a client on a working network finishes in milliseconds), else the new
// one is refused. So a flood of slow handshakes costs the relay neither memory nor the
// stream's time, and never locks a quick client out for long. A finished handshake hands
// the socket and its session to the hub, which serves it as any client; a failed one is
// closed, with its reason for a refusal line. The connections the hub dialled to its TLS
// send targets make their handshakes here too, as the client's side, outside the bound.
//
// Threads: the client hub's loop thread only (the main thread while the loop does not run).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/TcpSocket.h"
#include "platform/UniqueFd.h"
#include "tls/TlsCredentials.h"
#include "tls/TlsSession.h"

namespace tarvex {

class TlsHandshakes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHandshakeDeadline = TlsSession::kHandshakeDeadline;
  static constexpr std::size_t kMaxHandshakes = 64;
  static constexpr std::chrono::milliseconds kMakesWayAfter{1000};

  // A connection was refused (and closed): its address and why.
  // (For a dialled connection: a target's name, and its handshake failed.)
  using Refused = std::function<void(const std::string& ip, bool dialled, const std::string& why)>;
  // A handshake is done: the connection, its address or target's name, its session.
  using Ready = std::function<void(TcpSocket socket, std::string ip, bool dialled,
                                   std::unique_ptr<TlsSession> session)>;

  TlsHandshakes(Refused refused, Ready ready);
  TlsHandshakes(const TlsHandshakes&) = delete;
  TlsHandshakes& operator=(const TlsHandshakes&) = delete;

  // Readable while a handshake can go on.
  int Handle() const { return epoll_.Get(); }
  // The credentials of the handshakes that begin from now on; those in progress keep theirs.
  void SetCredentials(std::shared_ptr<const TlsCredentials> credentials) {
    credentials_ = std::move(credentials);
  }
  // Begins the handshake of a connection the TLS port accepted.
  void Begin(TcpSocket socket, std::string ip);
  // Begins the handshake of a connection dialled to a target (name), with its session.
  void BeginDialled(TcpSocket socket, std::string name, std::unique_ptr<TlsSession> session);
  // Steps the handshakes whose sockets are ready.
  void HandleReady();
  // Ends the handshakes past their deadline.
  void Tick();
  // Milliseconds until the next deadline; -1 when no handshake is in progress.
  int TimeoutMs() const;
  // Ends every handshake in progress, telling none.
  void Clear() { pending_.clear(); }
  std::size_t InProgress() const { return pending_.size(); }

 private:
  struct Pending {
    TcpSocket socket;
    std::string ip;
    std::unique_ptr<TlsSession> session;
    Clock::time_point started;
    Clock::time_point deadline;
    bool finished = false;
    bool dialled = false;
  };

  void Add(std::unique_ptr<Pending> pending);

  void Step(Pending& pending);
  void Fail(Pending& pending, const std::string& why);
  // Makes room for one more handshake, ending the oldest if it has been long enough at it.
  bool MakeRoom();
  void RemoveFinished();

  Refused refused_;
  Ready ready_;
  UniqueFd epoll_;
  std::shared_ptr<const TlsCredentials> credentials_;
  std::vector<std::unique_ptr<Pending>> pending_;
};

}  // namespace tarvex
