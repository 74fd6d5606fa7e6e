// The application core with its real components, a window held in memory and a
// settings file in a temporary folder; clients are real sockets on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeWindow.h"
#include "LoopbackPorts.h"
#include "MemorySecretStore.h"
#include "OrdinaryUser.h"
#include "RefusingPort.h"
#include "SimulatedPbx.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "admin/StatusSocket.h"
#include "clients/ClientHub.h"
#include "core/Application.h"
#include "display/MemoryLineView.h"
#include "display/MemoryRowView.h"
#include "pbx/PbxLink.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/PlainEventLoop.h"
#include "rawlog/RawLogWriter.h"
#include "settings/SecretStore.h"
#include "settings/Settings.h"

namespace tarvex {
namespace {

using test::FakeWindow;
using test::HeldPort;
using test::MemorySecretStore;
using test::Ms;
using test::PumpUntil;
using test::TempDir;
using test::TestClient;

class CoreTest : public ::testing::Test {
 protected:
  CoreTest()
      : configFile_((dir_.path() / "tarvex.cfg").string()),
        paths_("tarvex", configFile_),
        window_(mainThread_),
        app_(window_, mainThread_, clock_, paths_, secrets_) {
    window_.loop.SetNotificationHandler(app_.DeferredWorkHandler());
  }

  // A settings file with the client port on 127.0.0.1 and, unless another PBX port is
  // given, a PBX that stays silent.
  void WriteSettings(int clientPort, bool rawLog, const std::string& rawFolder, int pbxPort = 0) {
    test::WriteFile(
        configFile_,
        "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbxPort ? pbxPort : pbxPort_.port()) +
            "\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=" + std::to_string(clientPort) +
            "\n[System]\nRawLogEnabled=" + (rawLog ? "1" : "0") + "\nRawLogFolder=" + rawFolder + "\n");
  }

  // The port the listener last reported it accepts requests on.
  int ListeningPort() const {
    int port = -1;
    for (const auto& text : window_.Texts()) {
      const std::string prefix = "Accepts request at: 127.0.0.1:";
      if (text.rfind(prefix, 0) == 0) port = std::stoi(text.substr(prefix.size()));
    }
    return port;
  }

  bool Pump(const std::function<bool()>& pred, Ms timeout = Ms(5000)) {
    return PumpUntil(mainThread_, pred, timeout);
  }

  TempDir dir_;
  std::string configFile_;
  Paths paths_;
  MainThread mainThread_;
  SystemClock clock_;
  MemorySecretStore secrets_;
  FakeWindow window_;
  Application app_;
  // The PBX port: connections queue there but nothing is ever sent.
  HeldPort pbxPort_;
};

TEST(CoreTexts, LinkStateTable) {
  struct Case {
    LinkState state;
    bool shown;
    ReportKind kind;
    std::string text;
  };
  const Case cases[] = {
      {LinkState::kConnecting, true, ReportKind::kMessage, "Trying to connect to the PBX"},
      {LinkState::kLoginFailed, true, ReportKind::kError, "Connection failed!"},
      {LinkState::kConnected, true, ReportKind::kState, "PBX successfully connected"},
      {LinkState::kWaiting, true, ReportKind::kMessage, "Waiting for the PBX to connect"},
      {LinkState::kClosed, false, ReportKind::kMessage, ""},
      {static_cast<LinkState>(5), false, ReportKind::kMessage, ""},
      {static_cast<LinkState>(-1), false, ReportKind::kMessage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    StateMessage message;
    ASSERT_EQ(LookUpLinkState(c.state, message), c.shown);
    if (c.shown) {
      EXPECT_EQ(message.kind, c.kind);
      EXPECT_EQ(std::string(message.text), c.text);
    }
  }
}

TEST(CoreTexts, StatusText) {
  EXPECT_EQ(FormatStatusText(false, 0), "PBX not connected; Total clients: 0");
  EXPECT_EQ(FormatStatusText(true, 1), "PBX connected; Total clients: 1");
  EXPECT_EQ(FormatStatusText(true, 12345), "PBX connected; Total clients: 12345");
}

TEST_F(CoreTest, StartUpListensAndRefreshesStatusOnce) {
  WriteSettings(0, false, dir_.str());
  ASSERT_TRUE(app_.Start());
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_GT(ListeningPort(), 0);
  // With port 0 in the settings the report names the port the system picked.
  EXPECT_EQ(ListeningPort(), app_.Hub()->BoundPort());
  // The status is posted, not set during start-up.
  EXPECT_TRUE(window_.statusTexts.empty());
  ASSERT_TRUE(Pump([&] { return !window_.statusTexts.empty(); }));
  EXPECT_EQ(window_.Status(), "PBX not connected; Total clients: 0");
  // The link stays closed at start-up.
  EXPECT_FALSE(app_.Link()->IsOpen());
}

TEST_F(CoreTest, StateChangesGoToSystemLogAndRefreshStatus) {
  WriteSettings(0, false, dir_.str());
  ASSERT_TRUE(app_.Start());
  const size_t rowsBefore = window_.list.Rows().size();
  const size_t statusBefore = window_.statusTexts.size();
  for (LinkState state : std::vector<LinkState>{LinkState::kConnecting, static_cast<LinkState>(7),
                                                LinkState::kConnected, LinkState::kLoginFailed})
    app_.LinkStateChanged(state);
  const auto& rows = window_.list.Rows();
  ASSERT_EQ(rows.size(), rowsBefore + 3);
  EXPECT_EQ(rows[rowsBefore].text, "Trying to connect to the PBX");
  EXPECT_EQ(rows[rowsBefore].kind, ReportKind::kMessage);
  EXPECT_EQ(rows[rowsBefore + 1].text, "PBX successfully connected");
  EXPECT_EQ(rows[rowsBefore + 1].kind, ReportKind::kState);
  EXPECT_EQ(rows[rowsBefore + 2].text, "Connection failed!");
  EXPECT_EQ(rows[rowsBefore + 2].kind, ReportKind::kError);
  // Every state change refreshes the status, the unknown one included.
  EXPECT_EQ(window_.statusTexts.size(), statusBefore + 4);
}

TEST_F(CoreTest, WhyThePbxIsDownIsToldWithTheStatusUntilItIsConnected) {
  WriteSettings(0, false, dir_.str());
  ASSERT_TRUE(app_.Start());
  struct Step {
    const char* name;
    std::function<void()> event;
    std::string problem;  // what the window is told last
    std::string line;     // the system log's last line afterwards
  };
  const Step steps[] = {
      {"a failed attempt", [&] { app_.LinkConnectFailed("10.0.0.5", 23, "Connection refused"); },
       "PBX 10.0.0.5:23: Connection refused", "PBX 10.0.0.5:23: Connection refused"},
      {"a failed login without a reply", [&] { app_.LinkStateChanged(LinkState::kLoginFailed); },
       "Connection failed!", "Connection failed!"},
      {"no login prompt: why follows \"Connection failed!\"",
       [&] {
         app_.LinkLoginResult({LoginOutcome::kNoLoginPrompt, LoginStepEnd::kWindowClosed, ""});
         app_.LinkStateChanged(LinkState::kLoginFailed);
       },
       "No login prompt from the PBX within 3 s", "No login prompt from the PBX within 3 s"},
      {"a refused login: its reply follows \"Connection failed!\"",
       [&] {
         app_.LinkLoginResult({LoginOutcome::kRefused, LoginStepEnd::kInputEnded, "Wrong\tpassword"});
         app_.LinkStateChanged(LinkState::kLoginFailed);
       },
       "PBX refused the login: Wrong password", "PBX refused the login: Wrong password"},
      {"the hang-up after it is told, the refusal stays the reason", [&] { app_.LinkDropped(""); },
       "PBX refused the login: Wrong password", "PBX closed the connection"},
      {"connected: nothing is wrong", [&] { app_.LinkStateChanged(LinkState::kConnected); }, "",
       "PBX successfully connected"},
      {"an orderly close by the exchange", [&] { app_.LinkDropped(""); }, "PBX closed the connection",
       "PBX closed the connection"},
      {"a connection that failed", [&] { app_.LinkDropped("Connection reset by peer"); },
       "PBX connection lost: Connection reset by peer", "PBX connection lost: Connection reset by peer"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.event();
    ASSERT_FALSE(window_.pbxProblems.empty());
    EXPECT_EQ(window_.pbxProblems.back(), step.problem);
    EXPECT_EQ(window_.list.Rows().back().text, step.line);
    // The status text keeps its own words.
    EXPECT_EQ(window_.Status(), "PBX not connected; Total clients: 0");
  }
}

TEST_F(CoreTest, ALoginDialogueThatEndedUnusuallySaysHowAndAPlainOneSaysNothing) {
  WriteSettings(0, false, dir_.str());
  ASSERT_TRUE(app_.Start());
  struct Case {
    const char* name;
    LoginResult result;
    std::string line;  // the system log's new line, "" for none
  };
  const Case cases[] = {
      {"a plain success", {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"}, ""},
      {"no reply at all: a success", {LoginOutcome::kLoggedIn, LoginStepEnd::kWindowClosed, ""}, ""},
      {"a reply that did not end in its window",
       {LoginOutcome::kLoggedIn, LoginStepEnd::kWindowClosed, "Welc"},
       "The PBX's reply to the login did not end within 3 s (Welc)"},
      {"a reply past its bound",
       {LoginOutcome::kLoggedIn, LoginStepEnd::kByteBound, std::string(256, 'x')},
       "The PBX's reply to the login has no line end in its first 256 bytes (" + std::string(117, 'x') +
           "...); what follows them is passed on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows = window_.list.Rows().size();
    app_.LinkLoginResult(c.result);
    app_.LinkStateChanged(LinkState::kConnected);
    ASSERT_EQ(window_.list.Rows().size(), rows + (c.line.empty() ? 1 : 2));
    if (!c.line.empty()) {
      EXPECT_EQ(window_.list.Rows()[rows].text, c.line);
      EXPECT_EQ(window_.list.Rows()[rows].kind, ReportKind::kMessage);
    }
    EXPECT_EQ(window_.list.Rows().back().text, "PBX successfully connected");
  }
  // A prompt step that gave up at its bound says so, and is why the PBX is down.
  app_.LinkLoginResult({LoginOutcome::kNoPasswordPrompt, LoginStepEnd::kByteBound, ""});
  app_.LinkStateChanged(LinkState::kLoginFailed);
  const std::string why =
      "No password prompt from the PBX in the first 4096 bytes it sent; what follows them is passed on";
  EXPECT_EQ(window_.list.Rows().back().text, why);
  EXPECT_EQ(window_.pbxProblems.back(), why);
  EXPECT_EQ(app_.StatusNow().link.reason, why);
  ASSERT_TRUE(app_.StatusNow().link.login.has_value());
  EXPECT_EQ(app_.StatusNow().link.login->outcome, LoginOutcome::kNoPasswordPrompt);
}

TEST_F(CoreTest, ClientArrivalShowsInStatusAndOpensLinkOnTick) {
  WriteSettings(0, false, dir_.str());
  ASSERT_TRUE(app_.Start());
  TestClient client = TestClient::ConnectRetrying(ListeningPort());
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX not connected; Total clients: 1"; }));
  EXPECT_EQ(window_.CountRows("New client: 127.0.0.1"), 1);
  // A new client alone does not open the link; the tick does.
  EXPECT_FALSE(app_.Link()->IsOpen());
  app_.OnTick();
  ASSERT_TRUE(Pump([&] { return window_.CountRows("Trying to connect to the PBX") >= 1; }));
}

// A start-up whose client port is taken, with a window that stays: what it starts besides
// the port is all there, the status socket included, while the tick tries the port.
TEST_F(CoreTest, BindFailureAtStartUpWithAWindowStillAnswersStatus) {
  const HeldPort taken;
  WriteSettings(taken.port(), false, dir_.str());
  ASSERT_FALSE(window_.FailedStartUpEnds());
  EXPECT_FALSE(app_.Start());
  ASSERT_EQ(window_.errors.size(), 1u);
  // The status socket's answer needs the main thread, which serves here.
  std::future<StatusQueryResult> asked = std::async(std::launch::async, [&] {
    return QueryStatusSocket(paths_.StatusSocket(), "status json", std::chrono::milliseconds(5000));
  });
  ASSERT_TRUE(
      Pump([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, Ms(10000)))
      << "the status socket's answer";
  const StatusQueryResult answer = asked.get();
  EXPECT_EQ(answer.outcome, StatusQueryResult::Outcome::kAnswered) << answer.text;
  EXPECT_NE(answer.text.find(configFile_), std::string::npos) << answer.text;
  EXPECT_EQ(window_.errors.size(), 1u);
}

TEST_F(CoreTest, BindFailureEndsStartUpNamingThePortAndTheTickBindsOnceItIsFree) {
  auto taken = std::make_unique<HeldPort>();
  const int port = taken->port();
  WriteSettings(port, false, dir_.str());
  EXPECT_FALSE(app_.Start());
  const std::string error =
      "Cannot accept requests at 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_EQ(window_.errors[0], error);
  // The same text as an error line of the system log, and the status line says so.
  ASSERT_EQ(window_.CountRows(error), 1);
  EXPECT_EQ(window_.list.Rows().back().kind, ReportKind::kError);
  EXPECT_EQ(window_.Status(), "Not accepting clients; Total clients: 0");
  EXPECT_FALSE(app_.AcceptingClients());
  EXPECT_NE(app_.Hub(), nullptr);

  // The tick tries again, telling nothing new while the reason stays.
  for (int i = 0; i < 3; ++i) app_.OnTick();
  mainThread_.RunQueuedCalls(50);
  EXPECT_EQ(window_.CountRows(error), 1);
  EXPECT_EQ(window_.errors.size(), 1u);
  EXPECT_EQ(window_.Status(), "Not accepting clients; Total clients: 0");

  // Once the port is free the next tick binds it and the status line recovers.
  taken.reset();
  app_.OnTick();
  EXPECT_TRUE(app_.AcceptingClients());
  EXPECT_EQ(ListeningPort(), port);
  EXPECT_EQ(window_.Status(), "PBX not connected; Total clients: 0");
  TestClient client = TestClient::ConnectRetrying(port, Ms(2000));
  EXPECT_TRUE(Pump([&] { return window_.Status() == "PBX not connected; Total clients: 1"; }));
  EXPECT_EQ(window_.errors.size(), 1u);
  app_.Stop();
}

TEST_F(CoreTest, FailedPbxConnectionTellsTheAddressAndReasonOncePerReason) {
  const test::RefusingPort refusing;
  const int pbxPort = refusing.port();
  WriteSettings(0, false, dir_.str(), pbxPort);
  ASSERT_TRUE(app_.Start());
  TestClient client = TestClient::ConnectRetrying(ListeningPort());
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX not connected; Total clients: 1"; }));
  app_.OnTick();
  // Three attempts: the second failure (handled before the third attempt) tells nothing
  // new, and neither does the second attempt of the outage.
  ASSERT_TRUE(Pump([&] { return app_.ConnectAttempts() >= 3; }, Ms(15000)));
  EXPECT_EQ(window_.CountRows("Trying to connect to the PBX"), 1);
  const std::string reason = "PBX 127.0.0.1:" + std::to_string(pbxPort) + ": Connection refused";
  EXPECT_EQ(window_.CountRows(reason), 1);
  EXPECT_EQ(window_.CountRows("Connection failed!"), 1);
  // In this order, both errors, right after the first attempt.
  const auto texts = window_.Texts();
  const auto first = std::find(texts.begin(), texts.end(), "Trying to connect to the PBX");
  ASSERT_GE(std::distance(first, texts.end()), std::ptrdiff_t{3});
  EXPECT_EQ(*(first + 1), "Connection failed!");
  EXPECT_EQ(*(first + 2), reason);
  for (const auto& row : window_.list.Rows()) {
    if (row.text == reason || row.text == "Connection failed!") {
      EXPECT_EQ(row.kind, ReportKind::kError);
    }
  }
  app_.Stop();
}

TEST_F(CoreTest, UnreadableSettingsEndStartUp) {
  std::filesystem::create_directory(configFile_);  // a folder where the file should be
  EXPECT_FALSE(app_.Start());
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_NE(window_.errors[0].find(configFile_), std::string::npos);
  EXPECT_EQ(app_.Link(), nullptr);
  EXPECT_EQ(app_.Hub(), nullptr);
  // The tick finds no link and does nothing.
  app_.OnTick();
}

TEST_F(CoreTest, SettingsFileWithoutReadRightsIsReportedAndNeverReplaced) {
  WriteSettings(0, false, dir_.str());
  const std::string before = test::ReadFile(configFile_);
  ::chmod(configFile_.c_str(), 0200);
  test::OrdinaryUser user(dir_.path());
  if (!user.Failure().empty()) GTEST_SKIP() << user.Failure();
  EXPECT_FALSE(app_.Start());
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_NE(window_.errors[0].find(configFile_), std::string::npos) << window_.errors[0];
  EXPECT_EQ(app_.Hub(), nullptr);
  // Settings confirmed in the dialog afterwards are not saved over the file.
  window_.setup = [](Settings& data) {
    data.clientPort = 4100;
    return true;
  };
  app_.EditSettings();
  EXPECT_EQ(window_.setupCalls, 1);
  ASSERT_EQ(window_.errors.size(), 2u);
  EXPECT_NE(window_.errors[1].find(configFile_), std::string::npos) << window_.errors[1];
  user.GiveBack();
  ::chmod(configFile_.c_str(), 0600);
  EXPECT_EQ(test::ReadFile(configFile_), before);
}

// Accepts the link's connection on the held PBX port; the test writes the stream.
test::Fd AcceptPbxConnection(const HeldPort& port) {
  pollfd ready{port.fd(), POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return test::Fd();
  return test::Fd(::accept4(port.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendAll(const test::Fd& fd, const std::string& bytes) {
  return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST_F(CoreTest, RawLogSwitchedOnStartsWithNewBytes) {
  TempDir logs;
  WriteSettings(0, false, logs.str());
  ASSERT_TRUE(app_.Start());
  TestClient client = TestClient::ConnectRetrying(ListeningPort());
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX not connected; Total clients: 1"; }));
  app_.OnTick();
  ASSERT_TRUE(Pump([&] { return app_.Link()->IsOpen(); }));
  const test::Fd pbx = AcceptPbxConnection(pbxPort_);
  ASSERT_TRUE(pbx.valid());

  const std::string before = "while off\r\n";
  const std::string after = std::string("on\0\r\n", 5);
  ASSERT_TRUE(SendAll(pbx, before));
  ASSERT_TRUE(client.ReadAtLeast(before.size()));
  app_.CurrentSettings()->rawLogEnabled = true;
  ASSERT_TRUE(SendAll(pbx, after));
  ASSERT_TRUE(client.ReadAtLeast(before.size() + after.size()));
  EXPECT_EQ(client.Received(), before + after);

  app_.Stop();  // the final write stores what is still pending
  const auto date = ToCalendar(clock_.Now());
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", date.year, date.month, date.day);
  EXPECT_EQ(test::ReadFile(logs.path() / name), after);
}

// The last client leaving while the PBX streams and the call log display is fed: the
// link is closed from a handler on the main thread while the reader is busy handing
// chunks on. Nothing on the main thread may wait for the reader, and the reader never
// waits for the main thread, so every cycle ends with the link closed and the window
// still served.
TEST_F(CoreTest, LastClientLeavingWhileThePbxStreamsNeverFreezesTheMainThread) {
  MemoryLineView lineView(200, 10);
  window_.lineView = &lineView;
  test::SimulatedPbx pbx({"--layout", "fixed90", "--rate", "2000"});
  WriteSettings(0, false, dir_.str(), pbx.port());
  ASSERT_TRUE(app_.Start());
  const int port = ListeningPort();
  constexpr int kCycles = 15;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    TestClient client = TestClient::ConnectRetrying(port);
    ASSERT_TRUE(Pump([&] { return app_.Hub()->ClientCount() == 1; }));
    // The tick opens the link; records then flow to the client and the display. The
    // reader of the cycle before may still hand on its last reads meanwhile, so the
    // client leaves only once its own link is up.
    const int shownBefore = lineView.BeginBatchCount();
    ASSERT_TRUE(Pump(
        [&] {
          app_.OnTick();
          client.ReadFor(Ms(5));
          return app_.Link()->IsConnected() && client.Received().size() > 2000 &&
                 lineView.BeginBatchCount() > shownBefore;
        },
        Ms(10000)));
    client.Close();  // leaves while records keep arriving
    ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX not connected; Total clients: 0"; }, Ms(10000)));
    EXPECT_FALSE(app_.Link()->IsOpen());
  }
  EXPECT_EQ(std::count(window_.everyText.begin(), window_.everyText.end(), "PBX disconnected"), kCycles);
  // Every cycle's reader ended and was reaped; none is left stopping.
  ASSERT_TRUE(Pump([&] { return app_.Link()->StoppingReaders() == 0; }));
  // The call log shows whole records, as many as its height holds.
  ASSERT_FALSE(lineView.Lines().empty());
  EXPECT_LE(lineView.LineCount(), 200 / 13);
  app_.Stop();
}

class CoreSettingsTest : public CoreTest {
 protected:
  void SetUp() override {
    WriteSettings(0, false, dir_.str());
    ASSERT_TRUE(app_.Start());
    ASSERT_TRUE(Pump([&] { return !window_.statusTexts.empty(); }));
    port_ = ListeningPort();
    std::filesystem::remove(configFile_);
  }
  int AcceptReports() const { return window_.CountRows("Accepts request at: "); }

  TempDir newFolder_;
  int port_ = 0;
};

TEST_F(CoreSettingsTest, CancelChangesNothing) {
  window_.setup = [&](Settings& data) {
    data.rawLogFolder = newFolder_.str();  // as a dialog might before its Cancel
    return false;
  };
  const std::string folder = app_.RawLog()->Folder();
  app_.EditSettings();
  EXPECT_EQ(window_.setupCalls, 1);
  EXPECT_FALSE(std::filesystem::exists(configFile_));
  EXPECT_EQ(app_.RawLog()->Folder(), folder);
  EXPECT_EQ(AcceptReports(), 1);
  EXPECT_TRUE(window_.errors.empty());
}

TEST_F(CoreSettingsTest, UnchangedPortKeepsListenerAndSetsFolder) {
  window_.setup = [&](Settings& data) {
    data.rawLogFolder = newFolder_.str();
    return true;
  };
  app_.EditSettings();
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_TRUE(std::filesystem::exists(configFile_));
  EXPECT_EQ(app_.RawLog()->Folder(), newFolder_.str() + "/");
  EXPECT_EQ(AcceptReports(), 1);
  // The old listening socket still serves.
  TestClient client = TestClient::ConnectRetrying(port_, Ms(2000));
  EXPECT_TRUE(Pump([&] { return window_.CountRows("New client: ") == 1; }));
}

TEST_F(CoreSettingsTest, ChangedPortIsBoundAtOnce) {
  // The new port must be known before the program binds it: a port kept for the test,
  // where nothing else listens, that the program (binding with SO_REUSEADDR) can take.
  test::ReservedPort next;
  const int newPort = next.port();
  window_.setup = [&](Settings& data) {
    data.clientPort = newPort;
    return true;
  };
  app_.EditSettings();
  ASSERT_TRUE(window_.errors.empty()) << window_.errors[0];
  EXPECT_EQ(AcceptReports(), 2);
  EXPECT_EQ(ListeningPort(), newPort);
  EXPECT_EQ(app_.Hub()->BoundPort(), newPort);
  TestClient client = TestClient::ConnectRetrying(newPort, Ms(2000));
  EXPECT_TRUE(Pump([&] { return window_.CountRows("New client: ") == 1; }));
  EXPECT_NE(test::ReadFile(configFile_).find("ClientIPport=" + std::to_string(newPort)), std::string::npos);
}

TEST_F(CoreSettingsTest, BindFailureIsReportedAndTheRestOfTheSettingsTakes) {
  auto taken = std::make_unique<HeldPort>();
  const int port = taken->port();
  window_.setup = [&](Settings& data) {
    data.clientPort = port;
    data.rawLogFolder = newFolder_.str();
    data.allowClients = "10.9.9.9";
    return true;
  };
  app_.EditSettings();
  const std::string error =
      "Cannot accept requests at 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_EQ(window_.errors[0], error);
  EXPECT_EQ(window_.CountRows(error), 1);
  EXPECT_EQ(window_.Status(), "Not accepting clients; Total clients: 0");
  // The saved settings are the running ones: the rest of them took as well.
  EXPECT_EQ(app_.CurrentSettings()->rawLogFolder, newFolder_.str());
  EXPECT_EQ(app_.RawLog()->Folder(), newFolder_.str() + "/");
  // Saved before the re-bind failed.
  EXPECT_NE(test::ReadFile(configFile_).find("ClientIPport=" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(AcceptReports(), 1);
  // The new port serves once it is free.
  taken.reset();
  app_.OnTick();
  EXPECT_EQ(AcceptReports(), 2);
  EXPECT_EQ(ListeningPort(), port);
  EXPECT_EQ(window_.Status(), "PBX not connected; Total clients: 0");
  EXPECT_EQ(window_.errors.size(), 1u);
  // The new allow list took with the rest: a client from an address not on it is refused.
  TestClient refused = TestClient::ConnectRetrying(port, Ms(2000));
  EXPECT_TRUE(Pump([&] { return window_.CountRows("Client 127.0.0.1 refused") == 1; }));
  EXPECT_EQ(window_.CountRows("New client: "), 0);
}

}  // namespace
}  // namespace tarvex
