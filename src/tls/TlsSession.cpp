/*
 * Drives one GnuTLS connection over a non-blocking socket and turns the library's result codes
 * into a Status the owner's loop can act on. Accepting or Dialling makes the session and sets how
 * the peer is verified, Handshake is repeated until kDone, and then Send, Receive and Bye do their
 * work. The library reaches the socket through Push and Pull, which do not wait; a socket that is
 * not ready comes back as GNUTLS_E_AGAIN and becomes a want status. Fatal codes go through Fail,
 * which keeps the text for FailureText.
 */
#include "tls/TlsSession.h"

#include <gnutls/x509.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarvex {

namespace {

bool SameAsciiText(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would read past the end of a shorter b. The
  // casts matter too: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The DNS subject alternative names of certificate, else its common name.
std::vector<std::string> CertificateNames(gnutls_x509_crt_t certificate) {
  std::vector<std::string> names;
  for (unsigned index = 0;; ++index) {
    char name[256];
    // The call overwrites size with the name's length, so it is set back to 256 for each index.
    // Entries of other types, such as IP addresses, are passed over.
    std::size_t size = sizeof name;
    const int type = gnutls_x509_crt_get_subject_alt_name(certificate, index, name, &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) names.emplace_back(name, size);
  }
  // The common name is only a fallback: one DNS name is enough to leave it out.
  if (!names.empty()) return names;
  char commonName[256];
  std::size_t size = sizeof commonName;
  if (gnutls_x509_crt_get_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, 0, commonName, &size) >= 0) {
    names.emplace_back(commonName, size);
  }
  return names;
}

std::string VerificationText(gnutls_session_t session) {
  gnutls_datum_t text{};
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0) {
    return "its certificate is not trusted";
  }
  // Copied because GnuTLS allocated the text and gnutls_free must release it.
  std::string result(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  while (!result.empty() && (result.back() == ' ' || result.back() == '.')) result.pop_back();
  return "its certificate was refused: " + result;
}

}  // namespace

TlsSession::TlsSession(int socket, std::shared_ptr<const TlsCredentials> credentials, unsigned flags)
    : credentials_(std::move(credentials)), socket_(socket) {
  if (gnutls_init(&session_, flags | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0) {
    throw TlsError("Cannot begin a TLS session: out of memory");
  }
  gnutls_priority_set(session_, credentials_->Priorities());
  // The session keeps the handle, not a copy, so credentials_ must hold its share for as long as
  // the session lives.
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->Handle());
  // Its own transport, so the bytes that reach the socket are counted and no send ever
  // raises SIGPIPE or waits.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_vec_push_function(session_, &TlsSession::Push);
  gnutls_transport_set_pull_function(session_, &TlsSession::Pull);
  // The owner's loop keeps the deadline; the library must never wait on its own.
  gnutls_handshake_set_timeout(session_, 0);
}

TlsSession::~TlsSession() {
  // Runs before the members are destroyed, so the credentials and host name the library points to
  // still exist.
  gnutls_deinit(session_);
}

ssize_t TlsSession::Push(gnutls_transport_ptr_t self, const giovec_t* parts, int count) {
  auto& session = *static_cast<TlsSession*>(self);
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  // GnuTLS tells a full socket from a broken one by the errno left here, so nothing after the call
  // may change it. A partial send counts what the socket took: 600 of 1000 bytes add 600.
  const ssize_t sent = ::sendmsg(session.socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent > 0) session.socketBytesSent_ += static_cast<std::uint64_t>(sent);
  return sent;
}

ssize_t TlsSession::Pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
  return ::recv(static_cast<TlsSession*>(self)->socket_, data, size, MSG_DONTWAIT);
}

std::unique_ptr<TlsSession> TlsSession::Accepting(int socket,
                                                  std::shared_ptr<const TlsCredentials> credentials) {
  std::unique_ptr<TlsSession> session(new TlsSession(socket, std::move(credentials), GNUTLS_SERVER));
  if (session->credentials_->VerifiesPeers()) {
    gnutls_certificate_server_set_request(session->session_, GNUTLS_CERT_REQUIRE);
    // Without a host name only the chain is verified; which peer it is can be asked of PeerIsNamed
    // after the handshake.
    gnutls_session_set_verify_cert(session->session_, nullptr, 0);
    // No list of acceptable authorities: a client then shows the certificate it has,
    // and a refusal names the real fault (another authority) rather than "no certificate".
    gnutls_certificate_send_x509_rdn_sequence(session->session_, 1);
    session->verifiesPeer_ = true;
  }
  return session;
}

std::unique_ptr<TlsSession> TlsSession::Dialling(int socket,
                                                 std::shared_ptr<const TlsCredentials> credentials,
                                                 const std::string& hostName) {
  if (!credentials->VerifiesPeers()) throw TlsError("No authority to verify " + hostName + " with");
  std::unique_ptr<TlsSession> session(new TlsSession(socket, std::move(credentials), GNUTLS_CLIENT));
  // The library keeps the pointer, not a copy: the name lives as long as the session.
  session->hostName_ = hostName;
  gnutls_server_name_set(session->session_, GNUTLS_NAME_DNS, hostName.data(), hostName.size());
  gnutls_session_set_verify_cert(session->session_, session->hostName_.c_str(), 0);
  session->verifiesPeer_ = true;
  return session;
}

TlsSession::Status TlsSession::Waiting() const {
  // A handshake both reads and writes, so the library is asked which it stopped in; 1 means
  // writing.
  return gnutls_record_get_direction(session_) == 1 ? Status::kWantWrite : Status::kWantRead;
}

TlsSession::Status TlsSession::Fail(int code) {
  // Until the handshake is done, the code is put in terms of what the peer did; afterwards the
  // library's own text serves.
  failure_ = handshakeDone_ ? std::string(gnutls_strerror(code)) : HandshakeFailureText(code);
  // Best effort: a full socket loses the alert, never the loop's time.
  if (code != GNUTLS_E_PUSH_ERROR && code != GNUTLS_E_PREMATURE_TERMINATION) {
    gnutls_alert_send_appropriate(session_, code);
  }
  return Status::kFailed;
}

std::string TlsSession::HandshakeFailureText(int code) const {
  switch (code) {
    case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR:
      return VerificationText(session_);
    case GNUTLS_E_NO_CERTIFICATE_FOUND:
    case GNUTLS_E_CERTIFICATE_REQUIRED:
      return "it showed no certificate";
    case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
    case GNUTLS_E_UNSUPPORTED_VERSION_PACKET:
    case GNUTLS_E_UNEXPECTED_PACKET:
      return "it does not speak TLS";
    case GNUTLS_E_FATAL_ALERT_RECEIVED:
      return std::string("it ended the handshake: ") + gnutls_alert_get_name(gnutls_alert_get(session_));
    case GNUTLS_E_PREMATURE_TERMINATION:
    case GNUTLS_E_PULL_ERROR:
    case GNUTLS_E_PUSH_ERROR:
      return "the connection ended during the handshake";
    default:
      return gnutls_strerror(code);
  }
}

TlsSession::Status TlsSession::Handshake() {
  if (handshakeDone_) return Status::kDone;
  for (;;) {
    const int result = gnutls_handshake(session_);
    if (result == GNUTLS_E_SUCCESS) break;
    // GNUTLS_E_AGAIN is not fatal either, so it must be tested before the next line, or the loop
    // would spin on a socket that is not ready.
    if (result == GNUTLS_E_AGAIN) return Waiting();
    if (result == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(result)) continue;
    return Fail(result);
  }
  handshakeDone_ = true;
  ReadPeerNames();
  return Status::kDone;
}

void TlsSession::ReadPeerNames() {
  // An unverified peer leaves peerNames_ empty, so PeerIsNamed is false for every name.
  if (!verifiesPeer_) return;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session_, &count);
  if (chain == nullptr || count == 0) return;
  gnutls_x509_crt_t certificate = nullptr;
  if (gnutls_x509_crt_init(&certificate) < 0) return;
  // The first entry is the peer's own certificate, the rest its issuers. The chain belongs to the
  // session and is not freed here.
  if (gnutls_x509_crt_import(certificate, &chain[0], GNUTLS_X509_FMT_DER) >= 0) {
    peerNames_ = CertificateNames(certificate);
  }
  gnutls_x509_crt_deinit(certificate);
}

TlsSession::Result TlsSession::Send(const void* data, std::size_t size) {
  for (;;) {
    // A send the full socket interrupted is finished with no new bytes; the library
    // still holds the ones it was given and counts them now.
    const ssize_t result =
        sendPending_ ? gnutls_record_send(session_, nullptr, 0) : gnutls_record_send(session_, data, size);
    if (result >= 0) {
      sendPending_ = false;
      return {Status::kDone, static_cast<std::size_t>(result)};
    }
    if (result == GNUTLS_E_AGAIN) {
      sendPending_ = true;
      return {Status::kWantWrite, 0};
    }
    if (result == GNUTLS_E_INTERRUPTED) continue;
    return {Fail(static_cast<int>(result)), 0};
  }
}

TlsSession::Result TlsSession::Receive(void* data, std::size_t size) {
  for (;;) {
    const ssize_t result = gnutls_record_recv(session_, data, size);
    if (result > 0) return {Status::kDone, static_cast<std::size_t>(result)};
    // A peer that closes its socket without close_notify has ended too: a reader owes the
    // relay no orderly goodbye.
    if (result == 0 || result == GNUTLS_E_PREMATURE_TERMINATION) return {Status::kClosed, 0};
    if (result == GNUTLS_E_AGAIN) return {Status::kWantRead, 0};
    if (result == GNUTLS_E_INTERRUPTED) continue;
    // This code is not fatal, so it must be caught before the test below, which would go on
    // reading. It bypasses Fail and therefore sets failure_ itself.
    if (result == GNUTLS_E_REHANDSHAKE) {
      failure_ = "it asked to renegotiate, which is refused";
      gnutls_alert_send(session_, GNUTLS_AL_FATAL, GNUTLS_A_NO_RENEGOTIATION);
      return {Status::kFailed, 0};
    }
    // A warning alert, for example, does not end the connection; the next record is read.
    if (!gnutls_error_is_fatal(static_cast<int>(result))) continue;
    return {Fail(static_cast<int>(result)), 0};
  }
}

bool TlsSession::HasBufferedInput() const {
  // If a 16000-byte record is read into a 4096-byte buffer, 11904 bytes stay here while the socket
  // may be silent, so a loop must ask before it waits.
  return gnutls_record_check_pending(session_) > 0;
}

TlsSession::Status TlsSession::Bye() {
  for (;;) {
    // GNUTLS_SHUT_WR sends close_notify without waiting for the peer's, so Receive can go on.
    const int result = gnutls_bye(session_, GNUTLS_SHUT_WR);
    if (result == GNUTLS_E_SUCCESS) return Status::kDone;
    if (result == GNUTLS_E_AGAIN) return Waiting();
    if (result == GNUTLS_E_INTERRUPTED) continue;
    return Fail(result);
  }
}

std::string TlsSession::Protocol() const {
  const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(session_));
  // An unknown version has no name, and a std::string must not be made from null.
  return name != nullptr ? name : "";
}

bool TlsSession::PeerIsNamed(std::string_view name) const {
  // Whole names are compared, with no wildcard matching: a listed "*.test" equals only that text.
  return std::any_of(peerNames_.begin(), peerNames_.end(),
                     [name](const std::string& peerName) { return SameAsciiText(peerName, name); });
}

}  // namespace tarvex
