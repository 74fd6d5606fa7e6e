// Two relays end to end over TLS: a branch relay reads a simulated exchange and dials the
// head office with SendTo=tls://, the head office takes it on its listening input with
// PbxTls=1 and accepts only a certificate of the branch's authority. Across a restart of
// each end, the head office logs and serves exactly what the branch logged; a plain peer,
// a certificate of another authority and a handshake that trickles are refused, naming why.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ChildProcess.h"
#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "RawLogFiles.h"
#include "SimulatedPbx.h"
#include "TestCertificates.h"
#include "TestClient.h"
#include "TlsTestClient.h"
#include "tls/TlsCredentials.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

class BranchToHeadOffice : public ::testing::Test {
 protected:
  // The head office: listens for the branch on hqPort_ with TLS, keeps a raw log and
  // catches its accounting client (127.0.0.1) up after an absence.
  void StartHeadOffice() {
    WriteFile(hq_.SettingsFile(),
              "[PBX]\nPbxInput=listen\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(hqPort_.port()) +
                  "\nStayConnected=1\nPbxTls=1\nPbxTlsCertificate=" + certificates_.Certificate("server") +
                  "\nPbxTlsKey=" + certificates_.Key("server") +
                  "\nPbxTlsClientCA=" + certificates_.Certificate("ca") +
                  "\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\nCatchUpClients=127.0.0.1\n"
                  "[System]\nRawLogEnabled=1\nRawLogFolder=" +
                  hqRaw_.str() + "\n");
    hq_.Launch();
    hqClientPort_ = hq_.WaitListening();
    ASSERT_GT(hqClientPort_, 0) << hq_.process().Out() << hq_.process().Err();
    ASSERT_TRUE(
        hq_.WaitEvent("message Listening for the PBX's connection on port " + std::to_string(hqPort_.port())))
        << hq_.process().Out();
  }
  // The branch: reads the exchange at pbxPort and sends its stream to the head office,
  // showing its own certificate and trusting the head office's authority.
  void StartBranch(int pbxPort) {
    WriteFile(branch_.SettingsFile(),
              "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort) +
                  "\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\nSendTo=tls://127.0.0.1:" +
                  std::to_string(hqPort_.port()) + "\nTlsCertificate=" + certificates_.Certificate("client") +
                  "\nTlsKey=" + certificates_.Key("client") + "\nTlsCA=" + certificates_.Certificate("ca") +
                  "\n[System]\nRawLogEnabled=1\nRawLogFolder=" + branchRaw_.str() + "\n");
    branch_.Launch();
    ASSERT_GT(branch_.WaitListening(), 0) << branch_.process().Out() << branch_.process().Err();
  }
  std::string HqLog() const { return RawLogIn(hqRaw_.path()); }
  std::string BranchLog() const { return RawLogIn(branchRaw_.path()); }

  TestCertificates certificates_;
  ReservedPort hqPort_;
  TempDir home_;
  TempDir hqRaw_;
  TempDir branchRaw_;
  HeadlessRelay hq_{home_.path() / "hq" / "config" / "tarvex"};
  HeadlessRelay branch_{home_.path() / "branch" / "config" / "tarvex"};
  int hqClientPort_ = -1;
};

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(BranchToHeadOffice, EveryRecordReachesTheHeadOfficeClientOnceAcrossOutagesOfBothEnds) {
  constexpr int kRecords = 1200;  // per connection of the branch to the exchange
  StartHeadOffice();
  ASSERT_FALSE(HasFatalFailure());
  auto first = std::make_unique<TestClient>(TestClient::ConnectRetrying(hqClientPort_));
  // A target the branch never reached before starts live: the exchange comes up only once
  // the head office has the branch's connection.
  ReservedPort pbxPort;
  StartBranch(pbxPort.port());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(hq_.WaitEvent("message PBX connection from 127.0.0.1, TLS1.3 as branch-01.example.net"))
      << hq_.process().Out();
  SimulatedPbx pbx({"--rate", "100", "--count", std::to_string(kRecords)}, pbxPort.port());

  // The head office goes away while records keep coming to the branch.
  ASSERT_TRUE(first->ReadUntil([&](const std::string&) { return Lines(HqLog()) >= 200; }, 30s))
      << "awaited 200 lines at the head office; " << HqLog().size() << " bytes";
  ASSERT_TRUE(hq_.Stop().has_value()) << "the head office did not end after SIGTERM";
  ASSERT_TRUE(first->ReadToEnd(10s)) << "awaited the head office's close of its client";
  const std::size_t branchAtStop = BranchLog().size();
  ASSERT_TRUE(WaitUntil([&] { return BranchLog().size() > branchAtStop + 10'000; }, 30s))
      << "awaited records at the branch while the head office was away";

  StartHeadOffice();
  ASSERT_FALSE(HasFatalFailure());
  TestClient second = TestClient::ConnectRetrying(hqClientPort_);
  ASSERT_TRUE(
      second.ReadUntil([&](const std::string&) { return HqLog().size() > branchAtStop + 20'000; }, 30s))
      << "awaited the head office's catch-up from the branch";

  // Then the branch goes away in the middle of the exchange's records, and comes back to
  // a fresh batch of them.
  ASSERT_TRUE(branch_.Stop().has_value()) << "the branch did not end after SIGTERM";
  const std::size_t branchLinesAtStop = Lines(BranchLog());
  ASSERT_LT(branchLinesAtStop, static_cast<std::size_t>(kRecords))
      << "the first batch ended before the outage";
  StartBranch(pbx.port());
  ASSERT_FALSE(HasFatalFailure());
  const auto complete = [&](const std::string& got) {
    const std::string branch = BranchLog();
    return Lines(branch) >= branchLinesAtStop + kRecords + 2 && HqLog() == branch &&
           first->Received() + got == branch;
  };
  EXPECT_TRUE(second.ReadUntil(complete, 60s))
      << "awaited every record at the head office's client: branch " << BranchLog().size()
      << " bytes, head office " << HqLog().size() << ", its client "
      << first->ReceivedSize() + second.ReceivedSize() << "\nhead office:\n"
      << hq_.process().Out() << "\nbranch:\n"
      << branch_.process().Out();
}

// The refused peers of a head office, one per start (a refusal from an address is told
// once a minute).
TEST_F(BranchToHeadOffice, PeersThatCannotShowTheBranchCertificateAreRefusedNamingWhy) {
  struct Case {
    const char* what;
    std::function<void(int port)> peer;
    std::string line;
  };
  const auto tlsPeer = [this](const std::string& name) {
    return [this, name](int port) {
      TlsTestClient client(port,
                           TlsCredentials::Load({certificates_.Certificate(name), certificates_.Key(name),
                                                 certificates_.Certificate("ca")}));
      ASSERT_TRUE(WaitUntil([&] { return client.Ended(); }, 15s)) << "awaited the refusal of " << name;
      EXPECT_EQ(client.Size(), 0u);
    };
  };
  const Case cases[] = {
      {"a plain peer",
       [](int port) {
         TestClient plain = TestClient::ConnectRetrying(port);
         plain.Send("00001 0001 0001 ext 100 to 555 1234\r\n");
         EXPECT_TRUE(plain.ReadToEnd(15s)) << "awaited the close of a plain peer";
         // At most a TLS alert: never a byte of the stream.
         EXPECT_EQ(plain.Received().find('0'), std::string::npos) << plain.Received();
       },
       "error Refused a PBX connection from 127.0.0.1: it does not speak TLS"},
      {"another authority's certificate", tlsPeer("stranger"),
       "error Refused a PBX connection from 127.0.0.1: its certificate was refused"},
      {"a handshake that trickles",
       [](int port) {
         // The first bytes of a handshake record, one a second.
         const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
         TestClient slow = TestClient::ConnectRetrying(port);
         bool closed = false;
         for (std::size_t i = 0; i < hello.size() && !closed; ++i) {
           slow.Send(hello.substr(i, 1));
           closed = slow.ReadToEnd(1s);
         }
         EXPECT_TRUE(closed || slow.ReadToEnd(10s)) << "awaited the close of a trickling handshake";
       },
       "error Refused a PBX connection from 127.0.0.1: no TLS handshake within 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartHeadOffice();
    ASSERT_FALSE(HasFatalFailure());
    c.peer(hqPort_.port());
    EXPECT_TRUE(hq_.process().WaitOut(
        [&](const std::string& out) { return out.find(c.line) != std::string::npos; }, 15000ms))
        << hq_.process().Out();
    EXPECT_EQ(HqLog(), "");
    ASSERT_TRUE(hq_.Stop().has_value());
  }
}

// --check-config and start-up refuse the listening input's TLS settings that cannot serve,
// naming the setting and the file, as they do the TLS port's.
TEST_F(BranchToHeadOffice, CheckAndStartUpRefuseTlsSettingsOfTheListeningInputThatCannotServe) {
  const std::string openKey = (home_.path() / "open.key").string();
  WriteFile(openKey, ReadFile(certificates_.Key("server")));
  ::chmod(openKey.c_str(), 0644);
  struct Case {
    const char* what;
    std::string pbxLines;
    std::string line;
  };
  const std::string server = "PbxTlsCertificate=" + certificates_.Certificate("server") + "\n";
  const Case cases[] = {
      {"a key others may read", "PbxInput=listen\nPbxTls=1\n" + server + "PbxTlsKey=" + openKey + "\n",
       "Settings: [PBX] PbxTls=1: The key " + openKey + " may be read by others than its owner (mode 0644)"},
      {"a key of another certificate",
       "PbxInput=listen\nPbxTls=1\n" + server + "PbxTlsKey=" + certificates_.Key("unmatched") + "\n",
       "Settings: [PBX] PbxTls=1: The key " + certificates_.Key("unmatched") +
           " does not match the certificate " + certificates_.Certificate("server")},
      {"an expired certificate",
       "PbxInput=listen\nPbxTls=1\nPbxTlsCertificate=" + certificates_.Certificate("expired") +
           "\nPbxTlsKey=" + certificates_.Key("expired") + "\n",
       "Settings: [PBX] PbxTls=1: The certificate " + certificates_.Certificate("expired") + " expired on "},
      {"no key named", "PbxInput=listen\nPbxTls=1\n" + server,
       "Settings: [PBX] PbxTls=1: needs PbxTlsCertificate and PbxTlsKey"},
      {"an input that dials",
       "PbxInput=connect\nPbxTls=1\n" + server + "PbxTlsKey=" + certificates_.Key("server") + "\n",
       "Settings: [PBX] PbxTls=1: needs PbxInput=listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(hq_.SettingsFile(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(hqPort_.port()) +
                                      "\n" + c.pbxLines +
                                      "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n");
    ChildProcess check({TARVEX_EXE, "--check-config", "--config", hq_.SettingsFile().string()},
                       RelayEnvironment(RelayMode::kHeadless, home_.path() / "hq"));
    ASSERT_EQ(check.WaitExit(20000ms).value_or(-1), 1) << check.Out() << check.Err();
    EXPECT_NE((check.Out() + check.Err()).find(c.line), std::string::npos) << check.Out() << check.Err();
    hq_.Launch();
    const auto exit = hq_.process().WaitExit(20000ms);
    ASSERT_TRUE(exit.has_value()) << "awaited the refused start-up's end";
    EXPECT_NE(*exit, 0);
    EXPECT_NE(hq_.process().Err().find("tarvex: " + c.line), std::string::npos) << hq_.process().Err();
  }
}

}  // namespace
}  // namespace tarvex::test
