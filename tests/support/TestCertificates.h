#pragma once
// Certificates made at run time with openssl in a temporary folder, for the TLS tests: an
// authority, a server certificate for localhost, client certificates (named by a subject
// alternative name, or by their common name alone), a client certificate of another
// authority, an expired certificate and a key that matches no certificate. Every key file
// is owner-only, as Tarvex requires.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace tarvex::test {

class TestCertificates {
 public:
  TestCertificates() {
    MakeAuthority("ca", "Tarvex Test CA");
    MakeAuthority("otherca", "Some Other CA");
    MakeSigned("server", "ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", 30);
    MakeSigned("client", "ca", "/CN=branch-01", "DNS:branch-01.example.net", 30);
    MakeSigned("cnonly", "ca", "/CN=till-3", "", 30);
    MakeSigned("stranger", "otherca", "/CN=branch-01", "DNS:branch-01.example.net", 30);
    MakeSigned("expired", "ca", "/CN=localhost", "DNS:localhost", -1);
    MakeKey("unmatched");
  }

  const TempDir& Dir() const { return dir_; }
  // The PEM certificate and key of name ("ca", "server", "client", ...).
  std::string Certificate(const std::string& name) const { return (dir_.path() / (name + ".pem")).string(); }
  std::string Key(const std::string& name) const { return (dir_.path() / (name + ".key")).string(); }

 private:
  void Run(const std::string& command) {
    const std::string line = "cd '" + dir_.str() + "' && " + command + " >>openssl.log 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line << "\n" << ReadFile(dir_.path() / "openssl.log");
  }
  void MakeKey(const std::string& name) {
    Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name + ".key");
    ::chmod(Key(name).c_str(), 0600);
  }
  void MakeAuthority(const std::string& name, const std::string& commonName) {
    MakeKey(name);
    Run("openssl req -x509 -new -key " + name + ".key -out " + name + ".pem -days 30 -subj '/CN=" +
        commonName + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  }
  void MakeSigned(const std::string& name, const std::string& authority, const std::string& subject,
                  const std::string& altNames, int days) {
    MakeKey(name);
    Run("openssl req -new -key " + name + ".key -out " + name + ".csr -subj '" + subject + "'");
    std::string extensions = "basicConstraints=CA:FALSE\n";
    if (!altNames.empty()) extensions += "subjectAltName=" + altNames + "\n";
    WriteFile(dir_.path() / (name + ".ext"), extensions);
    Run("openssl x509 -req -in " + name + ".csr -CA " + authority + ".pem -CAkey " + authority +
        ".key -CAcreateserial -out " + name + ".pem -days " + std::to_string(days) + " -extfile " + name +
        ".ext");
  }

  TempDir dir_;
};

}  // namespace tarvex::test
