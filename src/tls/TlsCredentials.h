#pragma once
// What one side of Tarvex's TLS connections shows and trusts: its certificate chain and
// key (PEM files), and the authorities a peer's certificate must be signed by. Loaded in
// one go and never changed after: a reload (SIGHUP) loads a new one, and connections
// made before keep the one they began with through their shared_ptr.
//
// Load refuses, with a text that names the file and the fault, a key file that others
// than its owner may read, a key that does not match its certificate, and a certificate
// that has expired or is not valid yet. Every session made from one set of credentials
// speaks TLS 1.2 or 1.3 only (kPriorities).
//
// Threads: Load on any thread; the loaded credentials are read by any number of threads.

#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarvex {

// A fault in TLS credentials or a session, with the text users see.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where one side's credentials are. An empty certificate shows none (a dialling client
// may need none); the key is then unused. trustedAuthorities is a PEM file of the
// authorities a peer's certificate must come from; empty: the system's authorities when
// useSystemAuthorities, else peers are not asked for a certificate at all.
struct TlsFiles {
  std::string certificate;
  std::string key;
  std::string trustedAuthorities;
  bool useSystemAuthorities = false;
};

class TlsCredentials {
 public:
  // GnuTLS's SECURE128 set (ciphers and signatures of at least 128-bit strength, no RC4,
  // 3DES, MD5 or SHA-1 signatures), narrowed to TLS 1.3 and 1.2, with the server's order
  // of preference, so an old client cannot steer a connection to its weakest choice.
  static constexpr const char* kPriorities =
      "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:%SERVER_PRECEDENCE";

  // Throws TlsError naming the file and the fault. now is when a certificate must be valid.
  static std::shared_ptr<const TlsCredentials> Load(
      const TlsFiles& files, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  gnutls_certificate_credentials_t Handle() const { return credentials_; }
  gnutls_priority_t Priorities() const { return priorities_; }
  // Whether a peer is asked for a certificate and must show one signed by a trusted
  // authority (some authorities are loaded).
  bool VerifiesPeers() const { return verifiesPeers_; }
  // Whether a certificate of our own is shown.
  bool ShowsCertificate() const { return showsCertificate_; }

 private:
  TlsCredentials();
  void LoadKeyPair(const TlsFiles& files, std::chrono::system_clock::time_point now);
  void LoadAuthorities(const TlsFiles& files);

  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;
  bool verifiesPeers_ = false;
  bool showsCertificate_ = false;
};

// Throws TlsError unless the key file at path is a file that its owner alone may read.
void CheckKeyFileIsPrivate(const std::string& path);

}  // namespace tarvex
