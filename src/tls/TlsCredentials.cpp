/*
 * Builds one set of GnuTLS credentials from PEM files or throws TlsError. Load drives it: the
 * constructor allocates the credentials and priorities, then the key pair is loaded if a
 * certificate is named, then the authorities. The key file's mode is checked before GnuTLS opens
 * it; the dates come after, since they are read back from the loaded credentials. Two flags record
 * what was loaded, and sessions read the one for authorities to decide on verification.
 */
#include "tls/TlsCredentials.h"

#include <gnutls/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/SystemReason.h"

namespace tarvex {

namespace {

std::string OctalMode(mode_t mode) {
  // The mask drops the file type, so 0100644 becomes "0644"; four digits and the terminator fit in
  // the eight bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string UtcDate(std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// How far ahead of now a certificate's start may lie: 300 seconds ahead passes, 301 is refused.
// The expiry gets no such tolerance.
constexpr std::time_t kClockSkewSeconds = 300;

// The certificate at the head of the chain the credentials show, checked for its dates.
void CheckValidity(gnutls_certificate_credentials_t credentials, const std::string& path,
                   std::chrono::system_clock::time_point now) {
  // raw points into memory the credentials own, so it is not freed here; certificate is this
  // function's to release.
  gnutls_datum_t raw{};
  if (gnutls_certificate_get_crt_raw(credentials, 0, 0, &raw) < 0) return;
  gnutls_x509_crt_t certificate = nullptr;
  if (gnutls_x509_crt_init(&certificate) < 0) return;
  const int imported = gnutls_x509_crt_import(certificate, &raw, GNUTLS_X509_FMT_DER);
  // -1 marks a date that could not be read, and the checks below pass over it. Both dates are
  // taken first so that the certificate is released before either throw.
  const std::time_t notAfter = imported < 0 ? -1 : gnutls_x509_crt_get_expiration_time(certificate);
  const std::time_t notBefore = imported < 0 ? -1 : gnutls_x509_crt_get_activation_time(certificate);
  gnutls_x509_crt_deinit(certificate);
  const std::time_t at = std::chrono::system_clock::to_time_t(now);
  if (notAfter != -1 && notAfter < at) {
    throw TlsError("The certificate " + path + " expired on " + UtcDate(notAfter));
  }
  // A certificate made a moment ago on a machine whose clock runs a little ahead is fine.
  if (notBefore != -1 && notBefore > at + kClockSkewSeconds) {
    throw TlsError("The certificate " + path + " is not valid before " + UtcDate(notBefore));
  }
}

}  // namespace

void CheckKeyFileIsPrivate(const std::string& path) {
  // stat follows a symbolic link, so the type and mode are those of the file it leads to.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw TlsError("Cannot read the key " + path + ": " + SystemReason(errno));
  }
  if (!S_ISREG(status.st_mode)) throw TlsError("The key " + path + " is not a file");
  // Any group or other bit refuses the file, write and execute included: 0640 leaves 040 and
  // fails, 0600 leaves 0 and passes.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw TlsError("The key " + path + " may be read by others than its owner (mode " +
                   OctalMode(status.st_mode) + "); allow its owner alone (chmod 600)");
  }
}

TlsCredentials::TlsCredentials() {
  if (gnutls_certificate_allocate_credentials(&credentials_) < 0) {
    throw TlsError("Cannot make TLS credentials: out of memory");
  }
  const char* where = nullptr;
  const int result = gnutls_priority_init(&priorities_, kPriorities, &where);
  if (result < 0) {
    // The destructor does not run when a constructor throws, so the credentials are freed here.
    gnutls_certificate_free_credentials(credentials_);
    throw TlsError(std::string("Cannot set the TLS priorities: ") + gnutls_strerror(result));
  }
}

TlsCredentials::~TlsCredentials() {
  gnutls_priority_deinit(priorities_);
  gnutls_certificate_free_credentials(credentials_);
}

std::shared_ptr<const TlsCredentials> TlsCredentials::Load(const TlsFiles& files,
                                                           std::chrono::system_clock::time_point now) {
  // Owned from the start, so a throw while loading frees both handles.
  std::shared_ptr<TlsCredentials> loaded(new TlsCredentials());
  if (!files.certificate.empty()) loaded->LoadKeyPair(files, now);
  loaded->LoadAuthorities(files);
  return loaded;
}

void TlsCredentials::LoadKeyPair(const TlsFiles& files, std::chrono::system_clock::time_point now) {
  if (files.key.empty()) throw TlsError("The certificate " + files.certificate + " has no key file");
  CheckKeyFileIsPrivate(files.key);
  const int result = gnutls_certificate_set_x509_key_file(credentials_, files.certificate.c_str(),
                                                          files.key.c_str(), GNUTLS_X509_FMT_PEM);
  if (result == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    throw TlsError("The key " + files.key + " does not match the certificate " + files.certificate);
  }
  if (result < 0) {
    throw TlsError("Cannot load the certificate " + files.certificate + " with the key " + files.key + ": " +
                   gnutls_strerror(result));
  }
  CheckValidity(credentials_, files.certificate, now);
  showsCertificate_ = true;
}

// A named file wins over the system's authorities, which are then not added. With neither,
// verifiesPeers_ stays false: Accepting asks for no certificate and Dialling throws.
void TlsCredentials::LoadAuthorities(const TlsFiles& files) {
  if (!files.trustedAuthorities.empty()) {
    const int count = gnutls_certificate_set_x509_trust_file(credentials_, files.trustedAuthorities.c_str(),
                                                             GNUTLS_X509_FMT_PEM);
    if (count < 0) {
      throw TlsError("Cannot load the authorities " + files.trustedAuthorities + ": " +
                     gnutls_strerror(count));
    }
    // No certificate is not an error code, but verifiesPeers_ promises at least one authority.
    if (count == 0) throw TlsError("The authorities " + files.trustedAuthorities + " hold no certificate");
    verifiesPeers_ = true;
  } else if (files.useSystemAuthorities) {
    const int count = gnutls_certificate_set_x509_system_trust(credentials_);
    if (count <= 0) throw TlsError("Cannot load the system's certificate authorities");
    verifiesPeers_ = true;
  }
}

}  // namespace tarvex
