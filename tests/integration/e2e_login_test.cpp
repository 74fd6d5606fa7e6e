// The login dialogue end to end, with the real program: an exchange on a serial line at
// 9600 baud (tarvex-pbxsim) logs in and its records reach two clients byte-exact; the
// reply and records in one write lose no record at the clients or in the raw log; a
// refusal that the exchange hangs up after is named once per attempt, in the log and
// in --status.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRelay.h"
#include "ScriptedPbx.h"
#include "TestClient.h"
#include "TestSupport.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every day file of the raw log folder, oldest first, joined (a run may cross midnight).
std::string RawLogBytes(const fs::path& folder) {
  std::vector<fs::path> days;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("Tarvex-")) days.push_back(entry.path());
  std::sort(days.begin(), days.end());
  std::string bytes;
  for (const fs::path& day : days) bytes += ReadFile(day);
  return bytes;
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class LoginEndToEnd : public ::testing::Test {
 protected:
  LoginEndToEnd() { fs::create_directories(raw_.path()); }
  std::string Settings(const std::string& pbx) const {
    return "[PBX]\nLoginRequired=1\nLogin=SMDR\nPassword=secret\n" + pbx +
           "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n[System]\nRawLogEnabled="
           "1\nRawLogFolder=" +
           raw_.str() + "\n";
  }
  TempDir home_;
  TempDir raw_;
  HeadlessRelay relay_{home_.path() / "config" / "tarvex"};
};

TEST_F(LoginEndToEnd, SimulatorOnASerialLineAt9600LogsInWithinFiveSecondsAndItsRecordsArriveByteExact) {
  const fs::path output = home_.path() / "sim-output";
  // The line carries 960 characters a second, in reads of a few bytes; the records wait
  // a second after the login, so both clients are there for the first.
  ChildProcess sim({TARVEX_PBXSIM, "--serial", "--baud", "9600", "--login", "SMDR", "--password", "secret",
                    "--accept-text", "Login OK", "--silence", "1", "--rate", "0", "--count", "30",
                    "--record-output", output.string()});
  std::string device;
  ASSERT_TRUE(sim.WaitOut([&](const std::string& out) {
    if (out.find('\n') == std::string::npos) return false;
    device = out.substr(0, out.find('\n'));
    return true;
  })) << sim.Err();
  WriteFile(relay_.SettingsFile(),
            Settings("PbxInput=serial\nSerialDevice=" + device + "\nSerialSpeed=9600\nSerialFormat=8N1\n"));
  const auto launched = SteadyClock::now();
  relay_.Launch();
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0);
  TestClient a = TestClient::ConnectRetrying(port);
  TestClient b = TestClient::ConnectRetrying(port);
  // Logged in within 5 s of the start, start-up included.
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected", 1, 5s)) << relay_.process().Out();
  EXPECT_LT(SteadyClock::now() - launched, 5s);
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1", 2));
  // The header's two lines and the 30 records, carried at 9600 baud in about 3 s.
  const auto all = [](TestClient& c) {
    return c.ReadUntil([](const std::string& r) { return Lines(r) >= 32; });
  };
  ASSERT_TRUE(all(a)) << a.Received().size() << " bytes";
  ASSERT_TRUE(all(b)) << b.Received().size() << " bytes";
  ASSERT_EQ(relay_.Stop(), 0);
  // What the line carried after the prompts and the reply, byte for byte.
  const std::string sent = ReadFile(output);
  const std::string reply = "PASSWORD:Login OK\r\n";
  ASSERT_NE(sent.find(reply), std::string::npos) << sent.substr(0, 200);
  const std::string stream = sent.substr(sent.find(reply) + reply.size());
  EXPECT_EQ(a.Received(), stream);
  EXPECT_EQ(b.Received(), stream);
  EXPECT_EQ(RawLogBytes(raw_.path()), stream);
  EXPECT_EQ(relay_.Count("error Connection failed!"), 0);
}

TEST_F(LoginEndToEnd, ReplyAndRecordsInOneWriteReachTwoClientsAndTheRawLog) {
  std::string records;
  for (int i = 0; records.size() < 1060; ++i)
    records += "REC" + std::to_string(1000 + i) + " 01/04 01:02 BADEN-BADEN 0049 7221 123456 201\r\n";
  records.resize(1060);
  ScriptedPbx pbx({SendStep("\r\nSMDR PORT\r\nLOGIN:"), AwaitLinesStep(1), SendStep("PASSWORD:"),
                   AwaitLinesStep(2), SendStep("\r\nLogin OK\r\n" + records)});
  WriteFile(relay_.SettingsFile(),
            Settings("PbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx.Port()) + "\n"));
  relay_.Launch();
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0);
  // The link opens for the clients, so both are there for the reply.
  TestClient a = TestClient::ConnectRetrying(port);
  TestClient b = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1", 2));
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  ASSERT_TRUE(a.ReadAtLeast(records.size()));
  ASSERT_TRUE(b.ReadAtLeast(records.size()));
  ASSERT_TRUE(WaitUntil([&] { return RawLogBytes(raw_.path()).size() >= records.size(); }));
  ASSERT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(a.Received(), records);
  EXPECT_EQ(b.Received(), records);
  EXPECT_EQ(RawLogBytes(raw_.path()), records);
  EXPECT_EQ(pbx.Received(), "SMDR\r\nsecret\r\n");
  // No call record in the system log.
  EXPECT_EQ(relay_.process().Out().find("REC10"), std::string::npos) << relay_.process().Out();
}

TEST_F(LoginEndToEnd, ARefusalTheExchangeHangsUpAfterIsNamedOncePerAttemptAndInTheStatus) {
  ScriptedPbx pbx({SendStep("login:"), AwaitLinesStep(1), SendStep("password:"), AwaitLinesStep(2),
                   SendStep("\r\nLogin incorrect: wrong password\r\n"), CloseStep()});
  WriteFile(relay_.SettingsFile(),
            Settings("PbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx.Port()) + "\nStayConnected=1\n") +
                "MetricsAddress=127.0.0.1:0\n");
  relay_.Launch();
  ASSERT_GT(relay_.WaitListening(), 0);
  const std::string refusal = "error PBX refused the login: Login incorrect: wrong password";
  // Two attempts, 3 s apart.
  ASSERT_TRUE(relay_.WaitEvent(refusal, 2, 15s)) << relay_.process().Out();
  ASSERT_TRUE(relay_.WaitEvent("error PBX closed the connection", 2));
  // The metrics count each refusal (counted just before its line, so a refusal on its way
  // may be counted already) and no connection.
  const std::regex serves("message Serves metrics at: 127\\.0\\.0\\.1:(\\d+)\n");
  std::string metricsPort;
  ASSERT_TRUE(SearchFirstGroup(relay_.process().Out(), serves, metricsPort)) << relay_.process().Out();
  const int toldBefore = relay_.Count(refusal);
  TestClient scrape = TestClient::ConnectRetrying(std::stoi(metricsPort));
  scrape.Send("GET /metrics HTTP/1.0\r\n\r\n");
  scrape.ReadToEnd(10s);
  const int toldAfter = relay_.Count(refusal);
  std::smatch counted;
  const std::string& text = scrape.Received();
  ASSERT_TRUE(std::regex_search(text, counted, std::regex("\ntarvex_pbx_logins_refused_total (\\d+)\n")))
      << text;
  EXPECT_GE(std::stoi(counted[1].str()), toldBefore);
  EXPECT_LE(std::stoi(counted[1].str()), toldAfter + 1);
  EXPECT_NE(text.find("\ntarvex_pbx_connects_total 0\n"), std::string::npos) << text;
  // --status tells the refusal as the last failure.
  ChildProcess status({TARVEX_EXE, "--status", "--config", relay_.SettingsFile().string()},
                      RelayEnvironment(RelayMode::kHeadless, home_.path()));
  ASSERT_EQ(status.WaitExit(20s), 0) << status.Err();
  EXPECT_NE(status.Out().find("Last failure: PBX refused the login: Login incorrect: wrong password\n"),
            std::string::npos)
      << status.Out();
  ASSERT_EQ(relay_.Stop(), 0);
  // Each attempt: its failed state, its refusal once, its hang-up.
  const int attempts = pbx.Accepted();
  EXPECT_EQ(relay_.Count(refusal), relay_.Count("error Connection failed!"));
  EXPECT_GE(relay_.Count(refusal), attempts - 1);
  EXPECT_LE(relay_.Count(refusal), attempts);
  EXPECT_LE(relay_.Count("error PBX closed the connection"), attempts);
  EXPECT_EQ(relay_.Count("state PBX successfully connected"), 0);
}

}  // namespace
}  // namespace tarvex::test
