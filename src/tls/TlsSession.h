#pragma once
// One TLS connection over a non-blocking TCP socket, for a loop that waits on the socket
// itself (epoll or poll): each call does what the socket allows now and says which way
// the socket must become ready before the next call can go on (kWantRead, kWantWrite).
// The socket stays the caller's: the session neither closes it nor waits on it.
//
// An accepting session asks the peer for a certificate when its credentials trust some
// authorities, and refuses the handshake without a valid one; a dialling session always
// verifies the server's certificate and that it names the host dialled. A peer's later
// request to renegotiate ends the connection. A failed step leaves its reason in
// FailureText, in words a system log line can carry.
//
// Threads: one thread at a time (the loop that owns the socket).

#include <gnutls/gnutls.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tls/TlsCredentials.h"

namespace tarvex {

class TlsSession {
 public:
  enum class Status {
    kDone,       // the step is complete (Send/Receive: bytes tells how much)
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket is writable
    kClosed,     // Receive: the peer ended its side in order
    kFailed,     // the connection cannot go on: FailureText says why
  };
  struct Result {
    Status status = Status::kFailed;
    std::size_t bytes = 0;
  };

  // The time a peer has for its handshake; the loop that owns the session enforces it.
  static constexpr std::chrono::seconds kHandshakeDeadline{5};

  // The server's side of a connection a listening socket accepted. Throws TlsError.
  static std::unique_ptr<TlsSession> Accepting(int socket, std::shared_ptr<const TlsCredentials> credentials);
  // The client's side of a connection to hostName (sent as the server name, and the
  // name its certificate must hold). Throws TlsError.
  static std::unique_ptr<TlsSession> Dialling(int socket, std::shared_ptr<const TlsCredentials> credentials,
                                              const std::string& hostName);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Takes the handshake as far as the socket allows; kDone once it is complete.
  Status Handshake();
  bool HandshakeDone() const { return handshakeDone_; }
  // Encrypts and sends up to size bytes (one record at most). After kWantWrite the next
  // call must offer the same bytes again (at least as many): the library holds them.
  Result Send(const void* data, std::size_t size);
  // Reads and decrypts up to size bytes of what the peer sent.
  Result Receive(void* data, std::size_t size);
  // Whether decrypted bytes wait inside the session (no socket event will tell of them).
  bool HasBufferedInput() const;
  // Tells the peer that nothing more will be sent (close_notify); the connection may
  // still be read.
  Status Bye();

  // After the handshake: the protocol ("TLS1.3") and the names of the peer's verified
  // certificate (its DNS subject alternative names, else its common name; none when the
  // peer showed no certificate or it was not verified).
  std::string Protocol() const;
  const std::vector<std::string>& PeerNames() const { return peerNames_; }
  // The first of PeerNames, or "" without one.
  std::string PeerName() const { return peerNames_.empty() ? std::string() : peerNames_.front(); }
  // Whether the verified certificate names name (ASCII case ignored).
  bool PeerIsNamed(std::string_view name) const;
  const std::string& FailureText() const { return failure_; }
  // The bytes written to the socket so far, handshake and record headers included: what
  // the peer's TCP acknowledges is counted against them.
  std::uint64_t SocketBytesSent() const { return socketBytesSent_; }

 private:
  static ssize_t Push(gnutls_transport_ptr_t self, const giovec_t* parts, int count);
  static ssize_t Pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
  TlsSession(int socket, std::shared_ptr<const TlsCredentials> credentials, unsigned flags);
  Status Fail(int code);
  Status Waiting() const;
  void ReadPeerNames();
  std::string HandshakeFailureText(int code) const;

  std::shared_ptr<const TlsCredentials> credentials_;
  gnutls_session_t session_ = nullptr;
  int socket_ = -1;
  std::string hostName_;  // the name a dialled server's certificate must hold
  std::uint64_t socketBytesSent_ = 0;
  bool verifiesPeer_ = false;
  bool handshakeDone_ = false;
  bool sendPending_ = false;  // the library holds a send interrupted by a full socket
  std::vector<std::string> peerNames_;
  std::string failure_;
};

}  // namespace tarvex
