#pragma once
// The input of an exchange that connects out and pushes its records: the reader
// listens on PbxIPport (every local address, IPv6 and IPv4) and takes connections
// only from PbxIPaddr (an address or a host name, resolved at each Open); any other
// is closed at once, with a bounded number of system-log lines (RefusalLines), and at
// most kMaxAcceptsPerTurn are taken per look, so a flood of strangers never keeps the
// reader from the exchange's bytes. One exchange connection is read at a time; a new
// one from the exchange replaces it once the old one ended, or once it has carried
// nothing for kQuietBeforeReplace since the new one came (bytes still on their way
// on the old one are read first), so an exchange that reconnects is never locked out
// by a half-open connection, and nothing the old one carried is lost. A connection
// that ended is held for kReconnectGrace: when the exchange connects again within it,
// the new connection replaces the ended one as above, and the link never shows the
// exchange away; such reconnects are told by ReconnectLines (a few a minute, the rest
// counted).
//
// With TLS credentials in the parameters (PbxTls=1) every accepted connection from the
// exchange's address first completes a TLS handshake: at most kMaxHandshakes at once,
// each within TlsSession::kHandshakeDeadline, stepped between reads so it never holds
// up the connection being read. A peer that does not speak TLS, shows no certificate
// or one of another authority, or is too slow, is refused with its reason (through
// RefusalLines); one that completes joins the waiting connections, and its decrypted
// stream is read as a plain connection's would be.
//
// Threads: the reader's thread only.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pbx/PbxInput.h"
#include "pbx/ReconnectLines.h"
#include "pbx/RefusalLines.h"
#include "platform/UniqueFd.h"
#include "tls/TlsSession.h"

namespace tarvex {

class ListeningInput final : public PbxInput {
 public:
  // Connections from the exchange waiting behind the one being read; past this the
  // oldest waiting one is closed.
  static constexpr std::size_t kMaxWaiting = 4;
  // Reads between two looks for new connections while data keeps coming.
  static constexpr int kReadsPerAcceptLook = 16;
  // Connections taken per look at the listening socket.
  static constexpr int kMaxAcceptsPerTurn = 64;
  // How long a connection must have been silent, after a new one from the exchange
  // came, before the new one replaces it.
  static constexpr std::chrono::milliseconds kQuietBeforeReplace{500};
  // How long a connection the exchange ended waits for its next one before the input
  // tells the end.
  static constexpr std::chrono::milliseconds kReconnectGrace{1000};
  // TLS handshakes in progress; past this the oldest is refused.
  static constexpr std::size_t kMaxHandshakes = 8;

  bool Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested, int wakeFd,
            Failure& failure) override;
  bool IsOpen() const override { return connection_.fd.IsOpen(); }
  ReadStatus Read(char* buffer, std::size_t size, std::size_t& count, std::string& reason) override;
  void Wait(int wakeFd, int timeoutMs) override;
  bool Write(const std::string& bytes) override;
  void Close() override;
  bool PausesAfterEnd() const override { return false; }

  // The port listened on (the system's pick when PbxIPport is 0); 0 before the first Open.
  int ListeningPort() const { return listeningPort_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Peer {
    UniqueFd fd;
    // The connection's TLS, when the input speaks it; declared after fd so that it goes
    // before the descriptor it writes to.
    std::unique_ptr<TlsSession> tls;
    bool tlsWantsWrite = false;  // the session waits for the socket to take bytes
    std::string address;
    Clock::time_point arrived;  // when it was taken from the listening socket
    // Set when the exchange ended it (closed or failed): the end is told once the
    // grace is over and no new connection came.
    std::optional<Clock::time_point> endedAt;
    std::string endReason;
  };
  // Binds the port unless it is bound; false with failure filled.
  bool Listen(int port, Failure& failure);
  // Takes the connections waiting on the listening socket (at most
  // kMaxAcceptsPerTurn) without waiting.
  void AcceptWaiting();
  // Takes the TLS handshakes in progress as far as their sockets allow; a finished one
  // joins waiting_, a failed or late one is refused with its reason.
  void StepHandshakes();
  // why must not be the session's own text: the session goes first.
  void RefuseHandshake(Peer& peer, const std::string& why);
  // Reports a refusal or reconnect summary whose minute has ended.
  void FlushRefusals();
  // The next waiting connection becomes the one read.
  void TakeNext();
  // When the connection read may be replaced by the next waiting one, if it stays
  // silent until then; max() when none waits.
  Clock::time_point ReplaceDue() const;
  int WaitTimeout(int timeoutMs) const;

  UniqueFd listener_;
  int boundPort_ = -1;  // the PbxIPport the listener is bound for
  int listeningPort_ = 0;
  std::set<std::string> allowed_;  // the exchange's addresses, as text
  Peer connection_;
  std::deque<Peer> waiting_;
  std::shared_ptr<const TlsCredentials> tls_;  // this opening's credentials; null: plain
  std::deque<Peer> handshaking_;               // oldest first
  RefusalLines refusals_;
  ReconnectLines reconnects_;
  int readsSinceLook_ = 0;
  Clock::time_point lastHeard_{};  // the last bytes of connection_, or when it was taken
};

}  // namespace tarvex
