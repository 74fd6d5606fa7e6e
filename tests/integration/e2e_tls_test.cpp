// The program end to end with its TLS client port: certificates made at run time, a TLS
// client of the authority gets every record as the raw log has them and --status names
// it; start-up refuses a key others may read, a key of another certificate and an expired
// certificate, naming the file; SIGHUP reads the certificates again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "ChildProcess.h"
#include "HeadlessRelay.h"
#include "RawLogFiles.h"
#include "ScriptedPbx.h"
#include "SimulatedPbx.h"
#include "TestCertificates.h"
#include "TlsTestClient.h"
#include "tls/TlsCredentials.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// The TLS port the output reports, or -1 while it reports none.
int ReportedTlsPort(const std::string& out) {
  static const std::regex accepts("message Accepts TLS requests at: 127\\.0\\.0\\.1:(\\d+)\n");
  std::string port;
  return SearchFirstGroup(out, accepts, port) ? std::stoi(port) : -1;
}

// The relay runs on settings, certificates and folders made for each test. relay_ is declared
// after the two folders: its path is built from home_, and as members are destroyed in reverse
// order it goes while both folders still exist.
class TlsEndToEnd : public ::testing::Test {
 protected:
  // The settings of a relay whose TLS port shows the certificate and key named, and asks
  // clients for one of the test authority.
  void WriteSettings(int pbxPort, const std::string& certificate, const std::string& key) {
    // Both client ports are set to 0, so no fixed number is needed; tests learn the TLS port from
    // the relay's output through ReportedTlsPort.
    WriteFile(relay_.SettingsFile(),
              "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) +
                  "\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\nTlsIPport=0\nTlsCertificate=" +
                  certificate + "\nTlsKey=" + key + "\nTlsClientCA=" + certificates_.Certificate("ca") +
                  "\n[System]\nRawLogEnabled=1\nRawLogFolder=" + raw_.str() + "\n");
  }
  // Starts the relay with the authority's server certificate and returns its TLS port, or -1 if
  // none was reported within 10 s; the caller has to check for that.
  int StartRelay(int pbxPort) {
    WriteSettings(pbxPort, certificates_.Certificate("server"), certificates_.Key("server"));
    relay_.Launch();
    int port = -1;
    // The predicate stores the port as it tests it, so the wait's own result is not needed:
    // without a matching line port stays -1.
    relay_.process().WaitOut([&](const std::string& out) { return (port = ReportedTlsPort(out)) > 0; },
                             10000ms);
    return port;
  }
  std::shared_ptr<const TlsCredentials> Client(const std::string& name) const {
    return TlsCredentials::Load(
        {certificates_.Certificate(name), certificates_.Key(name), certificates_.Certificate("ca")});
  }
  std::string RawLog() const { return RawLogIn(raw_.path()); }

  TestCertificates certificates_;
  TempDir home_;
  TempDir raw_;
  HeadlessRelay relay_{home_.path() / "config" / "tarvex"};
};

TEST_F(TlsEndToEnd, ClientOfTheAuthorityGetsEveryRecordAndTheStatusNamesIt) {
  SimulatedPbx pbx({"--rate", "0", "--count", "2000"});
  const int port = StartRelay(pbx.port());
  ASSERT_GT(port, 0) << relay_.process().Out() << relay_.process().Err();
  TlsTestClient client(port, Client("client"));
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); }, 10s))
      << client.FailureText() << relay_.process().Out();
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected")) << relay_.process().Out();
  // The client came before the first record: it has the raw log's every byte, the two
  // header lines and 2000 records.
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // Both conditions are needed: equality alone would already hold while both sides are empty, and
  // the line count alone says nothing about the client. 2000 records and two header lines make
  // 2002.
  ASSERT_TRUE(WaitUntil([&] { return lines(RawLog()) == 2002 && client.Data() == RawLog(); }, 20s))
      << client.Size() << " bytes at the client, " << RawLog().size() << " in the raw log";

  // A second process with the same settings file and home folder asks about the relay that is
  // still running, while client is still connected.
  ChildProcess status({TARVEX_EXE, "--status", "--config", relay_.SettingsFile().string()},
                      RelayEnvironment(RelayMode::kHeadless, home_.path()));
  // A process that has not ended in time gives no status; value_or turns that into -1, which fails
  // here like any wrong exit status.
  ASSERT_EQ(status.WaitExit(20000ms).value_or(-1), 0) << status.Err();
  EXPECT_NE(status.Out().find(", TLS1.3 as branch-01.example.net\n"), std::string::npos) << status.Out();
}

TEST_F(TlsEndToEnd, StartUpRefusesCredentialsThatCannotServeNamingTheFile) {
  const std::string openKey = (home_.path() / "open.key").string();
  // The copy holds the key that belongs to the server certificate, so the file mode is the one
  // thing left to refuse.
  WriteFile(openKey, ReadFile(certificates_.Key("server")));
  ::chmod(openKey.c_str(), 0644);
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    std::string line;
  };
  // The expected text for the expired certificate stops before the date, which differs from run to
  // run.
  const Case cases[] = {
      {"a key others may read", certificates_.Certificate("server"), openKey,
       "Settings: [Clients] TlsIPport: The key " + openKey +
           " may be read by others than its owner (mode 0644)"},
      {"a key of another certificate", certificates_.Certificate("server"), certificates_.Key("unmatched"),
       "Settings: [Clients] TlsIPport: The key " + certificates_.Key("unmatched") +
           " does not match the certificate " + certificates_.Certificate("server")},
      {"an expired certificate", certificates_.Certificate("expired"), certificates_.Key("expired"),
       "Settings: [Clients] TlsIPport: The certificate " + certificates_.Certificate("expired") +
           " expired on "},
  };
  // One relay_ is launched again for each case. The ASSERT on its exit leaves the test if the
  // process is still running, so a launch does not follow on a live one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No PBX runs in this test; port 1 merely fills the setting, as start-up is expected to end at
    // the credentials.
    WriteSettings(1, c.certificate, c.key);
    relay_.Launch();
    const auto exit = relay_.process().WaitExit(20000ms);
    ASSERT_TRUE(exit.has_value()) << "awaited the refused start-up's end";
    EXPECT_NE(*exit, 0);
    EXPECT_NE(relay_.process().Err().find("tarvex: " + c.line), std::string::npos) << relay_.process().Err();
    // No TLS port may have been announced before the refusal.
    EXPECT_EQ(ReportedTlsPort(relay_.process().Out()), -1);
    // --check-config finds the same fault before any start.
    ChildProcess check({TARVEX_EXE, "--check-config", "--config", relay_.SettingsFile().string()},
                       RelayEnvironment(RelayMode::kHeadless, home_.path()));
    ASSERT_EQ(check.WaitExit(20000ms).value_or(-1), 1) << check.Out() << check.Err();
    // Both output streams are searched, and without the "tarvex: " prefix that the start-up's
    // message carries.
    EXPECT_NE((check.Out() + check.Err()).find(c.line), std::string::npos) << check.Out() << check.Err();
  }
}

TEST_F(TlsEndToEnd, ReloadReadsTheCertificatesAgainAndRefusesOnesThatCannotServe) {
  SimulatedPbx pbx({"--rate", "0", "--count", "0"});
  const std::string certificate = (home_.path() / "relay.pem").string();
  const std::string key = (home_.path() / "relay.key").string();
  // Certificates are swapped under two fixed paths, so the settings stay the same and a reload
  // differs only in what the files hold. The mode is set after each copy because a key others may
  // read is refused.
  const auto place = [&](const std::string& name) {
    std::filesystem::copy_file(certificates_.Certificate(name), certificate,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certificates_.Key(name), key,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0600);
  };
  place("server");
  WriteSettings(pbx.port(), certificate, key);
  relay_.Launch();
  int port = -1;
  relay_.process().WaitOut([&](const std::string& out) { return (port = ReportedTlsPort(out)) > 0; },
                           10000ms);
  ASSERT_GT(port, 0) << relay_.process().Out();

  // A certificate for another name: after the reload, a client that dials localhost
  // refuses it, so the relay showed the new one.
  place("client");
  relay_.process().Signal(SIGHUP);
  // The signal returns before the relay has acted on it; a client connecting without this wait
  // could still be shown the earlier certificate.
  ASSERT_TRUE(relay_.process().WaitOutContains("message Settings reloaded from ")) << relay_.process().Out();
  TlsTestClient refusing(port, Client("client"));
  ASSERT_TRUE(WaitUntil([&] { return refusing.Ended(); }, 10s)) << "awaited the client's refusal";
  EXPECT_NE(refusing.FailureText().find("The name in the certificate does not match"), std::string::npos)
      << refusing.FailureText();

  // A key others may read refuses the reload and keeps what was served.
  ::chmod(key.c_str(), 0644);
  relay_.process().Signal(SIGHUP);
  ASSERT_TRUE(relay_.process().WaitOutContains("may be read by others than its owner"))
      << relay_.process().Out();
  // The files still hold the "client" pair, so the same name mismatch shows that the port goes on
  // serving that certificate after the refused reload.
  TlsTestClient stillRefusing(port, Client("client"));
  ASSERT_TRUE(WaitUntil([&] { return stillRefusing.Ended(); }, 10s)) << "awaited the client's refusal";
  EXPECT_NE(stillRefusing.FailureText().find("The name in the certificate does not match"),
            std::string::npos);

  ::chmod(key.c_str(), 0600);
  place("server");
  relay_.process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The first reload's line is still in the output, so waiting for the text alone would
        // succeed at once. The count must reach 2: one from the first reload, none from the
        // refused one, one from this.
        return CountEvent(relay_.process().Out(),
                          "message Settings reloaded from " + relay_.SettingsFile().string()) == 2;
      },
      10s))
      << relay_.process().Out();
  TlsTestClient accepted(port, Client("client"));
  // Either outcome ends the wait, so a refusal is reported at once with its reason by the next
  // check.
  EXPECT_TRUE(WaitUntil([&] { return accepted.Connected() || accepted.Ended(); }, 10s));
  EXPECT_TRUE(accepted.Connected()) << accepted.FailureText();
}

// Numbered records "record N\r\n" from first on, count of them.
std::string NumberedRecords(int first, int count) {
  std::string records;
  for (int i = first; i < first + count; ++i) records += "record " + std::to_string(i) + "\r\n";
  return records;
}

// Three runs of records continue one numbering: 0-999 while connected, 1000-5999 while away,
// 6000-6099 after the return. A lost, repeated or misplaced record therefore changes the
// comparison at the end.
TEST_F(TlsEndToEnd, ClientListedByItsCertificateCatchesUpExactlyFromAnotherAddress) {
  ScriptedPbx pbx;
  // Written out here because WriteSettings has neither StayConnected, which keeps the PBX link up
  // with no client there, nor CatchUpClients, which lists the client by its certificate's name
  // instead of an address.
  WriteFile(relay_.SettingsFile(),
            "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx.Port()) +
                "\nStayConnected=1\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\nTlsIPport=0\n"
                "TlsCertificate=" +
                certificates_.Certificate("server") + "\nTlsKey=" + certificates_.Key("server") +
                "\nTlsClientCA=" + certificates_.Certificate("ca") +
                "\nCatchUpClients=cert:branch-01.example.net\n[System]\nRawLogEnabled=1\nRawLogFolder=" +
                raw_.str() + "\n");
  relay_.Launch();
  int port = -1;
  relay_.process().WaitOut([&](const std::string& out) { return (port = ReportedTlsPort(out)) > 0; },
                           10000ms);
  ASSERT_GT(port, 0) << relay_.process().Out() << relay_.process().Err();
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected")) << relay_.process().Out();

  const std::string a = NumberedRecords(0, 1000);
  {
    TlsTestClient first(port, Client("client"), "localhost", "127.0.0.1");
    // The records are sent once the relay has listed the client, so that it is due all of them
    // from record 0.
    ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1"))
        << first.FailureText() << relay_.process().Out();
    ASSERT_TRUE(pbx.SendNow(a));
    ASSERT_TRUE(WaitUntil([&] { return first.Size() >= a.size(); }, 20s)) << first.Size();
    EXPECT_EQ(first.Data(), a);
  }
  // Leaving the block closed the first connection, but the relay notices in its own time. Sent
  // earlier, part of b could go to a client still listed.
  ASSERT_TRUE(relay_.WaitEvent("message Client 127.0.0.1 disconnected")) << relay_.process().Out();

  // Away while more records flow; back from another address.
  const std::string b = NumberedRecords(1000, 5000);
  ASSERT_TRUE(pbx.SendNow(b));
  // The raw log shows that the relay has taken in all of b before the client returns: 11890 bytes
  // of a and 65000 of b make 76890.
  ASSERT_TRUE(WaitUntil([&] { return RawLog().size() == a.size() + b.size(); }, 20s)) << RawLog().size();
  TlsTestClient back(port, Client("client"), "localhost", "127.0.0.3");
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.3"))
      << back.FailureText() << relay_.process().Out();
  // The catch-up is complete before c is sent, so c tests the step from kept records to live ones.
  ASSERT_TRUE(WaitUntil([&] { return back.Size() >= b.size(); }, 20s)) << back.Size() << " of " << b.size();
  const std::string c = NumberedRecords(6000, 100);
  ASSERT_TRUE(pbx.SendNow(c));
  ASSERT_TRUE(WaitUntil([&] { return back.Size() >= b.size() + c.size(); }, 20s)) << back.Size();
  // Equality rules out a repeat of a as well as a gap: 65000 + 1300 = 66300 bytes are due.
  // EXPECT_TRUE keeps a failure from printing both texts whole.
  EXPECT_TRUE(back.Data() == b + c) << back.Size() << " bytes where " << (b + c).size() << " were due";
}

}  // namespace
}  // namespace tarvex::test
