// The application core's work for a long-running server, with its real components, a
// window held in memory, an injected clock and real sockets and files: the link kept
// open without clients, retention across midnight, the no-data alarm, and the service
// manager's notifications from the main loop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FakeWindow.h"
#include "Fd.h"
#include "LoopbackPorts.h"
#include "MemorySecretStore.h"
#include "RefusingPort.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "admin/ServiceNotifier.h"
#include "clients/ClientHub.h"
#include "core/Application.h"
#include "pbx/PbxLink.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::FakeWindow;
using test::Fd;
using test::HeldPort;
using test::MemorySecretStore;
using test::Ms;
using test::PumpUntil;
using test::ScopedEnv;
using test::TempDir;
using test::TestClient;

// Members are built in the order they are declared and destroyed in reverse, and the tests depend
// on that. dir_ must exist before configFile_ can name a path in it, paths_ needs configFile_, and
// app_ is handed five of the objects declared above it, so it has to come after them and go before
// them. A test first writes the settings file and then calls app_.Start(), because the constructor
// starts nothing.
class CoreOperationsTest : public ::testing::Test {
 protected:
  CoreOperationsTest()
      : configFile_((dir_.path() / "tarvex.cfg").string()),
        paths_("tarvex", configFile_),
        window_(mainThread_),
        app_(window_, mainThread_, clock_, paths_, secrets_) {
    // This joins the window's event loop to the application's deferred work. It stands in the body
    // because app_ is the last member of the initialiser list to be built, and its handler can be
    // asked for only once it exists.
    window_.loop.SetNotificationHandler(app_.DeferredWorkHandler());
  }

  // The client port on 127.0.0.1 (any free one), the PBX at pbx_, the link not cycled
  // when idle, and the lines given for [PBX], [System] and [Clients].
  void WriteSettings(const std::string& pbxLines, const std::string& systemLines = "",
                     const std::string& clientLines = "") {
    // The order of the pieces decides which section a line lands in: pbxLines follow the [PBX]
    // keys, clientLines the [Clients] keys, and systemLines close the file. A non-empty argument
    // must therefore end in a newline. Without it, "StayConnected=1" would run straight into
    // "[Clients]" and that section would lose its header.
    test::WriteFile(configFile_, "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx_.port()) +
                                     "\nIPreconnect=0\n" + pbxLines +
                                     "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n" +
                                     clientLines + "[System]\n" + systemLines);
  }
  // The test's own thread plays the main thread, so work posted to mainThread_ waits until
  // something like this pumps it. The result is false when pred did not come true within the
  // timeout, and callers assert on it.
  bool Pump(const std::function<bool()>& pred, Ms timeout = Ms(5000)) {
    return PumpUntil(mainThread_, pred, timeout);
  }
  // The connection the link made to the PBX, once it came.
  Fd AcceptLink() {
    // The poll inside the predicate has a zero timeout, so it only looks and returns. Waiting in
    // poll itself would stop the main thread's queued calls, which the link may need before it
    // connects.
    const bool came = Pump([&] {
      pollfd p{pbx_.fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    });
    // An invalid Fd stands for "no connection within the pump's timeout", so accept is reached
    // only when one is already queued and cannot block. Callers check valid() before they use the
    // result.
    return came ? Fd(::accept(pbx_.fd(), nullptr, nullptr)) : Fd();
  }

  TempDir dir_;
  std::string configFile_;
  Paths paths_;
  MainThread mainThread_;
  // The clock starts ten minutes before midnight and stands still until a test moves it. The tests
  // move it in two ways: Set changes the calendar time, which decides the retention day, while
  // AdvanceSeconds lets time pass, which is what the no-data alarm measures.
  ManualClock clock_{ToLocalTime(CalendarTime{2024, 3, 7, 23, 50, 0, 0})};
  MemorySecretStore secrets_;
  FakeWindow window_;
  Application app_;
  // It listens without accepting, so a connection from the link stays queued until AcceptLink
  // takes it. WriteSettings reads its port number, which is therefore known before app_ starts.
  HeldPort pbx_;
};

TEST_F(CoreOperationsTest, StayConnectedOpensTheLinkWithoutClientsAndKeepsIt) {
  WriteSettings("StayConnected=1\n");
  ASSERT_TRUE(app_.Start());
  // The accepted socket is kept in a variable for the rest of the test. The checks below are about
  // what the relay does with a living connection, so the PBX side must not hang up in between.
  Fd link = AcceptLink();
  ASSERT_TRUE(link.valid()) << "the link did not open without a client";
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 0"; }));
  // A client that comes and goes leaves the link as it was.
  {
    TestClient client =
        TestClient::ConnectRetrying(std::stoi(window_.Texts()[0].substr(window_.Texts()[0].rfind(':') + 1)));
    ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 1"; }));
  }
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 0"; }));
  // This looks through what was shown during the whole test, so a link that was dropped and
  // quickly reopened would be noticed even though the status reads "PBX connected" again.
  EXPECT_EQ(window_.CountEver("PBX disconnected"), 0);
  EXPECT_TRUE(app_.Link()->IsOpen());
}

TEST_F(CoreOperationsTest, WithoutStayConnectedTheLinkWaitsForAClient) {
  WriteSettings("");
  ASSERT_TRUE(app_.Start());
  // A tick is what opens a wanted link, so three of them, followed by the queued calls, give it
  // every chance to open wrongly. The poll at the end also looks from the PBX side, where a
  // connection attempt would show up as a queued connection.
  for (int i = 0; i < 3; ++i) app_.OnTick();
  mainThread_.RunQueuedCalls(50);
  EXPECT_FALSE(app_.Link()->IsOpen());
  pollfd p{pbx_.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
}

TEST_F(CoreOperationsTest, SettingsConfirmedInTheDialogApplyAllowListAndStayConnected) {
  WriteSettings("");
  ASSERT_TRUE(app_.Start());
  // The callback stands in for the dialog: it edits the settings it is given and returns true for
  // a confirmation, where false would be a Cancel.
  window_.setup = [](Settings& data) {
    data.allowClients = "10.9.8.7";
    data.stayConnected = true;
    return true;
  };
  app_.EditSettings();
  ASSERT_TRUE(window_.errors.empty()) << window_.errors.front();
  // The link opens without a client, and a client from an address not listed is refused.
  ASSERT_TRUE(AcceptLink().valid());
  const std::string prefix = "Accepts request at: 127.0.0.1:";
  // The dialog left the client port alone, so the listener from start-up still serves and the
  // first log line still names the right port.
  const int port = std::stoi(window_.Texts()[0].substr(prefix.size()));
  TestClient refused = TestClient::ConnectRetrying(port);
  // A refused client does get a TCP connection, which is then closed. ReadToEnd sees that close,
  // and the empty Received() shows that not a byte was sent to it first.
  EXPECT_TRUE(refused.ReadToEnd(Ms(5000)));
  EXPECT_EQ(refused.Received(), "");
  ASSERT_TRUE(Pump([&] { return window_.CountEver("Client 127.0.0.1 refused") == 1; }));
  EXPECT_EQ(app_.Hub()->ClientCount(), 0);
  // A malformed list is reported and nothing is saved.
  const std::string saved = test::ReadFile(configFile_);
  // The first entry is valid and the second is not, so this shows that one bad entry rejects the
  // whole list. The file is compared as a whole with its earlier content, which would also reveal
  // a partial save.
  window_.setup = [](Settings& data) {
    data.allowClients = "10.9.8.7, nonsense";
    return true;
  };
  app_.EditSettings();
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_EQ(window_.errors[0],
            "Settings: [Clients] AllowClients: \"nonsense\" is not an address or an address range");
  EXPECT_EQ(test::ReadFile(configFile_), saved);
}

TEST_F(CoreOperationsTest, CatchUpListThatCannotWorkStopsStartUpNamingTheSetting) {
  const std::string needsRawLog =
      "Settings: [Clients] CatchUpClients needs the raw log: set [System] RawLogEnabled=1";
  struct Case {
    std::string list, system, error;  // error "": it starts
  };
  const Case cases[] = {
      {"127.0.0.2", "RawLogEnabled=0\n", needsRawLog},
      {"127.0.0.2", "", needsRawLog},  // off by default
      {"::1, 127.0.0.2", "RawLogEnabled=0\n", needsRawLog},
      {"127.0.0.2, pbx-server", "RawLogEnabled=1\n",
       "Settings: [Clients] CatchUpClients: \"pbx-server\" is not an address"},
      {"10.0.0.0/8", "RawLogEnabled=1\n",
       "Settings: [Clients] CatchUpClients: \"10.0.0.0/8\" is an address range; list single addresses"},
      // A malformed entry is named whether or not raw logging is on.
      {"127.0.0.2, 300.1.1.1", "RawLogEnabled=0\n",
       "Settings: [Clients] CatchUpClients: \"300.1.1.1\" is not an address"},
      {" , ", "RawLogEnabled=0\n", ""},
      {"", "RawLogEnabled=0\n", ""},
      {"127.0.0.2", "RawLogEnabled=1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " with " + c.system);
    WriteSettings("", c.system + "RawLogFolder=" + dir_.str() + "/raw\n", "CatchUpClients=" + c.list + "\n");
    // Start runs once per case, so each case gets a window and an application of its own and the
    // fixture's app_ stays unstarted. The errors compared below are then those of this case alone.
    FakeWindow window(mainThread_);
    Application app(window, mainThread_, clock_, paths_, secrets_);
    window.loop.SetNotificationHandler(app.DeferredWorkHandler());
    EXPECT_EQ(app.Start(), c.error.empty());
    EXPECT_EQ(window.errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    // Nothing was turned on or off quietly.
    ASSERT_NE(app.CurrentSettings(), nullptr);
    // The flag must equal what the file says: true for the cases that write RawLogEnabled=1, false
    // for the others, including the one that leaves the key out. A start-up that switched raw
    // logging on to satisfy the catch-up list would fail here.
    EXPECT_EQ(app.CurrentSettings()->rawLogEnabled.load(), c.system == "RawLogEnabled=1\n");
    if (!c.error.empty()) {
      // The settings were read, yet there is no hub: the check ends start-up before anything
      // listens for clients.
      EXPECT_EQ(app.Hub(), nullptr);
    }
    app.Stop();
  }
}

TEST_F(CoreOperationsTest, SendTargetsThatCannotWorkStopStartUpNamingTheSetting) {
  struct Case {
    std::string list;
    int32_t clientPort = 4000;
    std::string listenAddress;
    std::string error;  // "": taken
  };
  const Case cases[] = {
      {"collector.example.com:9000, [2001:db8::5]:9000", 4000, "", ""},
      {"127.0.0.1:4001", 4000, "", ""},
      {"10.0.0.9:4000", 4000, "", ""},  // another machine's port 4000
      {"collector:port", 4000, "", "Settings: [Clients] SendTo: \"collector:port\" is not HOST:PORT"},
      {"ssh://hq:4443", 4000, "",
       "Settings: [Clients] SendTo: \"ssh://hq:4443\" names a scheme; give HOST:PORT or tls://HOST:PORT"},
      {"tls://hq.example.com:4443, TLS://10.0.0.9:4443", 4000, "", ""},
      {"tls://tls://hq:4443", 4000, "",
       "Settings: [Clients] SendTo: \"tls://tls://hq:4443\" names a scheme; give HOST:PORT or "
       "tls://HOST:PORT"},
      {"127.0.0.1:4000", 4000, "",
       "Settings: [Clients] SendTo: 127.0.0.1:4000 is this relay's own client port: it would feed itself"},
      {"a:1, LOCALHOST:4000", 4000, "",
       "Settings: [Clients] SendTo: localhost:4000 is this relay's own client port: it would feed itself"},
      {"[::1]:4000", 4000, "",
       "Settings: [Clients] SendTo: [::1]:4000 is this relay's own client port: it would feed itself"},
      {"10.0.0.9:4000", 4000, "10.0.0.9",
       "Settings: [Clients] SendTo: 10.0.0.9:4000 is this relay's own client port: it would feed itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Settings settings(paths_, secrets_);
    settings.sendTo = c.list;
    settings.clientPort = c.clientPort;
    settings.clientListenAddress = c.listenAddress;
    if (c.error.empty()) {
      // The list is read directly, without starting an application, so no target is dialled.
      // Acceptance simply means that no exception is thrown.
      EXPECT_NO_THROW(ReadSendTargets(settings));
      continue;
    }
    try {
      ReadSendTargets(settings);
      // This is reached only if no exception came, meaning that a list which should be refused was
      // accepted.
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(CoreOperationsTest, SendToNamingTheTlsClientPortIsRefused) {
  Settings settings(paths_, secrets_);
  settings.clientPort = 4000;
  settings.tlsClientPort = "4443";
  settings.tlsCertificate = "/etc/tarvex/relay.pem";
  settings.tlsKey = "/etc/tarvex/relay.key";
  // The plain client port is 4000, so only the TLS port can match here. The error names the target
  // without its scheme, as localhost:4443.
  settings.sendTo = "tls://localhost:4443";
  try {
    ReadSendTargets(settings);
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Settings: [Clients] SendTo: localhost:4443 is this relay's own client port: it would feed itself");
  }
  // The same port on another host is accepted, so it is not the port number alone that refuses a
  // target.
  settings.sendTo = "tls://hq.example.com:4443";
  EXPECT_NO_THROW(ReadSendTargets(settings));
}

TEST_F(CoreOperationsTest, AReloadDialsAnAddedTargetAndClosesARemovedOne) {
  Fd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the initialisation, so the system picks a free port. getsockname
  // then writes it back into address, and ntohs turns it into the number used in the target's
  // name.
  ASSERT_EQ(::bind(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(target.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(target.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string name = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string raw = "RawLogEnabled=1\nRawLogFolder=" + dir_.str() + "/raw\n";
  WriteSettings("", raw);
  ASSERT_TRUE(app_.Start());
  // Without a client, a send target, a catch-up list or StayConnected, the link has no reason to
  // run. That makes the connection further down attributable to the added target.
  EXPECT_FALSE(app_.Link()->IsRunning()) << "nobody wants the stream yet";

  WriteSettings("", raw, "SendTo=" + name + "\n");
  // ReloadSettings reads the file again, so the new content has to be written before the call. No
  // client joins and no tick is given here; the reload itself leads to the dialling.
  app_.ReloadSettings();
  ASSERT_TRUE(Pump([&] {
    pollfd p{target.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  })) << "the added target was not dialled";
  Fd connection(::accept4(target.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(Pump([&] { return window_.CountEver("New client: " + name) == 1; }));
  const Fd link = AcceptLink();
  EXPECT_TRUE(link.valid()) << "a target keeps the link open";

  WriteSettings("", raw);
  app_.ReloadSettings();
  ASSERT_TRUE(Pump([&] { return window_.CountEver("Client " + name + " disconnected") == 1; }));
  // One byte of room is enough, because the expected result of recv is 0, an orderly close by the
  // relay. Stray data would give 1 and a reset would give -1, and both fail the check.
  char byte = 0;
  pollfd p{connection.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(connection.get(), &byte, 1, 0), 0) << "the removed target's connection is closed";
}

TEST_F(CoreOperationsTest, CatchUpListKeepsTheLinkOpenWithoutClients) {
  WriteSettings("", "RawLogEnabled=1\nRawLogFolder=" + dir_.str() + "/raw\n", "CatchUpClients=127.0.0.2\n");
  ASSERT_TRUE(app_.Start());
  Fd link = AcceptLink();
  ASSERT_TRUE(link.valid()) << "the link did not open without a client";
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 0"; }));
  // A tick could also close a link that nobody wants, so a few of them show that a catch-up list
  // alone holds it open with no client connected.
  for (int i = 0; i < 3; ++i) app_.OnTick();
  EXPECT_TRUE(app_.Link()->IsOpen());
  EXPECT_EQ(window_.CountEver("PBX disconnected"), 0);
  // A list emptied by a reload lets the link go with the last client (here: at once).
  WriteSettings("", "RawLogEnabled=1\nRawLogFolder=" + dir_.str() + "/raw\n", "CatchUpClients=\n");
  app_.ReloadSettings();
  // There is no pump between the reload and this check: the link has to be closed by the time
  // ReloadSettings returns.
  EXPECT_FALSE(app_.Link()->IsOpen());
  // And one listed again opens it.
  WriteSettings("", "RawLogEnabled=1\nRawLogFolder=" + dir_.str() + "/raw\n", "CatchUpClients=::1\n");
  app_.ReloadSettings();
  // The first connection was already taken off the queue, so whatever AcceptLink finds now is a
  // new one, made because of the second reload.
  link = AcceptLink();
  EXPECT_TRUE(link.valid());
}

TEST_F(CoreOperationsTest, CatchUpListThatCannotWorkIsNotReloaded) {
  const std::string raw = "RawLogFolder=" + dir_.str() + "/raw\n";
  WriteSettings("", "RawLogEnabled=1\n" + raw, "CatchUpClients=127.0.0.2\n");
  ASSERT_TRUE(app_.Start());
  const std::string notReloaded = "Settings not reloaded, the running ones stay: ";
  struct Case {
    std::string system, clients, line;
  };
  // Both files also carry MaxClientBacklogKB=100, which is valid by itself. It must still not take
  // effect: a reload is all or nothing, and the check for the default value below shows it.
  const Case cases[] = {
      {"RawLogEnabled=1\n", "CatchUpClients=127.0.0.2, bogus\nMaxClientBacklogKB=100\n",
       notReloaded + "Settings: [Clients] CatchUpClients: \"bogus\" is not an address"},
      {"RawLogEnabled=0\n", "CatchUpClients=127.0.0.2\nMaxClientBacklogKB=100\n",
       notReloaded + "Settings: [Clients] CatchUpClients needs the raw log: set [System] RawLogEnabled=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteSettings("", c.system + raw, c.clients);
    app_.ReloadSettings();
    // A failed reload leaves one error line that gives the reason. No message box is involved
    // here, unlike in the settings dialog, whose errors go to window_.errors.
    EXPECT_EQ(window_.CountEver(c.line), 1);
    EXPECT_EQ(window_.list.Rows().back().text, c.line);
    EXPECT_EQ(window_.list.Rows().back().kind, ReportKind::kError);
    EXPECT_EQ(window_.CountEver("Settings reloaded from "), 0);
    EXPECT_TRUE(app_.CurrentSettings()->rawLogEnabled.load());
    EXPECT_EQ(app_.CurrentSettings()->catchUpClients, "127.0.0.2");
    EXPECT_EQ(app_.CurrentSettings()->maxClientBacklogKB, Settings::kDefaultMaxClientBacklogKB);
  }
  // A good file is taken.
  WriteSettings("", "RawLogEnabled=1\n" + raw, "CatchUpClients=127.0.0.2, ::1\n");
  app_.ReloadSettings();
  EXPECT_EQ(window_.CountEver("Settings reloaded from "), 1);
  EXPECT_EQ(app_.CurrentSettings()->catchUpClients, "127.0.0.2, ::1");
}

TEST_F(CoreOperationsTest, SettingsDialogValuesThatCannotWorkAreNotSavedNorApplied) {
  WriteSettings("", "RawLogEnabled=1\nRawLogFolder=" + dir_.str() + "/raw\n");
  ASSERT_TRUE(app_.Start());
  const std::string saved = test::ReadFile(configFile_);
  struct Case {
    std::function<void(Settings&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](Settings& data) { data.catchUpClients = "127.0.0.2, 10.0.0.0/24"; },
       "Settings: [Clients] CatchUpClients: \"10.0.0.0/24\" is an address range; list single addresses"},
      {[](Settings& data) {
         // Each value is fine alone; it is the pair that cannot work. The check must therefore
         // look at the settings as a whole and not field by field.
         data.catchUpClients = "127.0.0.2";
         data.rawLogEnabled = false;
       },
       "Settings: [Clients] CatchUpClients needs the raw log: set [System] RawLogEnabled=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    window_.errors.clear();
    // Every case also sets stayConnected, a valid change that would open the link. Finding the
    // link still closed afterwards proves that the good part of a rejected edit was dropped as
    // well.
    window_.setup = [&](Settings& data) {
      c.edit(data);
      data.stayConnected = true;
      return true;
    };
    app_.EditSettings();
    EXPECT_EQ(window_.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(test::ReadFile(configFile_), saved);
    // The running settings are as they were: raw logging goes on, the link stays closed.
    EXPECT_TRUE(app_.CurrentSettings()->rawLogEnabled.load());
    EXPECT_EQ(app_.CurrentSettings()->catchUpClients, "");
    EXPECT_FALSE(app_.CurrentSettings()->stayConnected);
    EXPECT_FALSE(app_.Link()->IsOpen());
  }
  // A good list is saved and opens the link.
  window_.errors.clear();
  window_.setup = [](Settings& data) {
    data.catchUpClients = "127.0.0.2";
    return true;
  };
  app_.EditSettings();
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_NE(test::ReadFile(configFile_).find("CatchUpClients=127.0.0.2\n"), std::string::npos);
  // The saved list is applied at once: the link opens with no client, no tick and no restart.
  EXPECT_TRUE(AcceptLink().valid());
}

// The precision in the format pads with zeros, so DayFile(2024, 3, 5) gives
// "Tarvex-2024-03-05.log".
std::string DayFile(int year, int month, int day) {
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", year, month, day);
  return name;
}

TEST_F(CoreOperationsTest, RetentionAtStartUpAndAfterEachMidnight) {
  TempDir logs;
  for (int day = 1; day <= 7; ++day) test::WriteFile(logs.path() / DayFile(2024, 3, day), "x");
  // These names come close to a day file's without matching: another extension, an extra suffix, a
  // lower-case first letter. Retention must leave them alone, whatever date they contain.
  for (const char* other : {"notes.txt", "Tarvex-2024-03-01.log.gz", "tarvex-2024-03-01.log"})
    test::WriteFile(logs.path() / other, "keep");
  // This is a folder with the name of a day file older than the rest. Its date alone would have it
  // deleted, so its survival shows that retention removes files and not folders.
  fs::create_directory(logs.path() / DayFile(2024, 2, 1));
  WriteSettings("", "RawLogFolder=" + logs.str() + "\nRawLogKeepDays=2\n");
  // 23:50 on the 7th: the 5th, 6th and 7th are kept.
  ASSERT_TRUE(app_.Start());
  const std::string prefix = "Deleted old log file: " + logs.str() + "/";
  std::vector<std::string> want;
  // The whole list is compared in order, so deletions must be reported from the oldest day to the
  // newest. RawLogKeepDays=2 keeps today and the two days before it: on the 7th the 1st to the 4th
  // go.
  for (int day = 1; day <= 4; ++day) want.push_back(prefix + DayFile(2024, 3, day));
  auto deleted = [&] {
    std::vector<std::string> lines;
    for (const auto& text : window_.everyText)
      if (text.rfind("Deleted old log file: ", 0) == 0) lines.push_back(text);
    return lines;
  };
  EXPECT_EQ(deleted(), want);
  // Ticks on the same day delete nothing more.
  clock_.Set(CalendarTime{2024, 3, 7, 23, 59, 59, 0});
  app_.OnTick();
  EXPECT_EQ(deleted(), want);
  // Past midnight the 5th goes, once.
  clock_.Set(CalendarTime{2024, 3, 8, 0, 0, 1, 0});
  // On the 8th the kept days are the 6th, 7th and 8th, so the 5th falls out. The second tick on
  // the same day shows that the work is done once per day.
  app_.OnTick();
  app_.OnTick();
  want.push_back(prefix + DayFile(2024, 3, 5));
  EXPECT_EQ(deleted(), want);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(logs.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{DayFile(2024, 3, 6), DayFile(2024, 3, 7), DayFile(2024, 2, 1),
                                         "notes.txt", "Tarvex-2024-03-01.log.gz", "tarvex-2024-03-01.log"}));
}

TEST_F(CoreOperationsTest, NoDataAlarmRisesOnceAndFallsWhenBytesReturn) {
  WriteSettings("StayConnected=1\nNoDataAlarmMinutes=5\n");
  ASSERT_TRUE(app_.Start());
  Fd link = AcceptLink();
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 0"; }));
  ASSERT_EQ(::send(link.get(), "first", 5, MSG_NOSIGNAL), 5);
  // The clock must not move before the link has noted these bytes. Otherwise they could count as
  // arriving after the step, and the 299 and 300 second limits below would no longer be exact.
  ASSERT_TRUE(Pump([&] { return app_.Link()->LastDataAt().has_value(); }));
  app_.OnTick();
  const std::string alarm = "No data from the PBX for 5 minutes";
  // The wall clock jumps an hour and a day both ways (daylight saving, a clock set by
  // hand): no time passed, no alarm.
  for (const std::chrono::hours jump :
       {std::chrono::hours(1), -std::chrono::hours(1), -std::chrono::hours(24), std::chrono::hours(24)}) {
    // The four jumps add up to zero, so the wall clock ends where it began, while the tick after
    // each one still sees a time that is off by up to a day.
    clock_.Set(clock_.Now() + jump);
    app_.OnTick();
  }
  EXPECT_EQ(window_.CountEver(alarm), 0);
  // Four minutes and fifty-nine seconds of silence: nothing yet.
  clock_.AdvanceSeconds(299);
  // The limit is 5 minutes, or 300 seconds: at 299 there must be no alarm, and the one second
  // added next brings it.
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 0);
  clock_.AdvanceSeconds(1);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 1);
  EXPECT_EQ(window_.list.Rows().back().kind, ReportKind::kError);
  // The alarm text is appended to the usual status after "; " and leaves the connection part as it
  // was: the PBX is still connected, only silent.
  EXPECT_EQ(window_.Status(), "PBX connected; Total clients: 0; " + alarm);
  // It stays raised without a second line.
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceSeconds(600);
    app_.OnTick();
  }
  EXPECT_EQ(window_.CountEver(alarm), 1);
  // Bytes come again.
  const auto before = app_.Link()->LastDataAt();
  // The manual clock does not run by itself. This second gives the new bytes a later time than the
  // one held in before, which the wait below compares against.
  clock_.AdvanceSeconds(1);
  ASSERT_EQ(::send(link.get(), "again", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(Pump([&] { return app_.Link()->LastDataAt() > before; }));
  // The first tick notices the data and lowers the alarm; the second would show up as a repeated
  // line if the news were told on each tick.
  app_.OnTick();
  app_.OnTick();
  EXPECT_EQ(window_.CountEver("Data from the PBX again"), 1);
  EXPECT_EQ(window_.Status(), "PBX connected; Total clients: 0");
  // A new silence raises it anew, after five minutes whatever the wall clock says.
  clock_.Set(clock_.Now() - std::chrono::hours(1));
  // The hour taken off the wall clock just before must not count, so the new silence again needs
  // its full 300 seconds. The second alarm brings the total to 2.
  clock_.AdvanceSeconds(299);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 1);
  clock_.AdvanceSeconds(1);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 2);
}

TEST_F(CoreOperationsTest, AnAlarmTooLongForTheClockIsReadAsAYearAndNeverRisesEarly) {
  WriteSettings("StayConnected=1\nNoDataAlarmMinutes=2147483647\n");
  ASSERT_TRUE(app_.Start());
  EXPECT_EQ(window_.CountEver("Settings: [PBX] NoDataAlarmMinutes=2147483647 is above 525600; using 525600"),
            1);
  Fd link = AcceptLink();
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 0"; }));
  app_.OnTick();
  const std::string alarm = "No data from the PBX for 525600 minutes";
  // Together these steps come to 364 days, 1 hour, 1 minute and 1 second, which is still short of
  // the 525600 minutes, or 365 days, that the setting was cut down to. The day added afterwards
  // passes that limit. An overflow in turning minutes into a duration could show up here as an
  // early alarm.
  for (const int seconds : {1, 60, 3600, 364 * 24 * 3600}) {
    clock_.AdvanceSeconds(seconds);
    app_.OnTick();
  }
  EXPECT_EQ(window_.CountEver("No data from the PBX"), 0);
  // A year of silence.
  clock_.AdvanceSeconds(24 * 3600);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 1);
}

TEST_F(CoreOperationsTest, NoDataAlarmAlsoRisesWhileThePbxCannotBeReached) {
  test::RefusingPort down;
  // WriteSettings would point the link at pbx_, which accepts connections into its queue. This
  // test needs a port that refuses them, so it writes the file itself.
  test::WriteFile(configFile_, "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(down.port()) +
                                   "\nIPreconnect=0\nStayConnected=1\nNoDataAlarmMinutes=5\n"
                                   "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n");
  ASSERT_TRUE(app_.Start());
  ASSERT_TRUE(Pump([&] { return app_.Link()->IsRunning() && window_.CountEver("Connection failed!") > 0; }));
  app_.OnTick();
  const std::string alarm = "No data from the PBX for 5 minutes";
  clock_.AdvanceSeconds(299);
  app_.OnTick();
  // No byte has ever arrived in this test, so the silence is measured without any last data to
  // count from, and the limit is the same 300 seconds.
  EXPECT_EQ(window_.CountEver(alarm), 0);
  clock_.AdvanceSeconds(1);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 1);
  EXPECT_EQ(window_.Status(), "PBX not connected; Total clients: 0; " + alarm);
}

// The lines of an hour-long outage and more: the PBX refuses every attempt, one every 3 s.
TEST_F(CoreOperationsTest, AnOutageIsToldOnceAndThenAtMostHourly) {
  WriteSettings("");
  ASSERT_TRUE(app_.Start());
  const std::size_t before = window_.everyText.size();
  // The expected lines carry the time the outage began, so it has to be taken before the loop
  // moves the clock.
  const std::string since = FormatIsoTime(clock_.Now());
  // Two hours and a minute of attempts.
  for (int attempt = 1; attempt <= 2421; ++attempt) {
    // The state is reported directly, without a real link, so two hours of attempts take no real
    // time. Attempt n comes (n - 1) * 3 seconds after the first: attempt 1201 falls at 3600 s and
    // attempt 2401 at 7200 s, which are the counts in the expected lines. The last one, 2421,
    // comes at 7260 s and adds nothing.
    app_.LinkStateChanged(LinkState::kConnecting);
    clock_.AdvanceSeconds(3);
  }
  std::vector<std::string> told;
  // Start wrote lines of its own, so the comparison begins at the count noted before the first
  // attempt.
  for (std::size_t i = before; i < window_.everyText.size(); ++i) told.push_back(window_.everyText[i]);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Trying to connect to the PBX",
                      "Still trying to connect to the PBX since " + since + " (1201 attempts)",
                      "Still trying to connect to the PBX since " + since + " (2401 attempts)",
                  }));
  // Once connected, the next outage is news again.
  app_.LinkStateChanged(LinkState::kConnected);
  // The first attempt after a connection is told and the second is not. With the line from the
  // first outage that makes two.
  app_.LinkStateChanged(LinkState::kConnecting);
  app_.LinkStateChanged(LinkState::kConnecting);
  EXPECT_EQ(window_.CountEver("Trying to connect to the PBX"), 2);
}

// A datagram socket standing in for the service manager's NOTIFY_SOCKET; a thread of its
// own notes each message with the moment it arrived, until the object goes.
class FakeServiceManager {
 public:
  using SteadyClock = std::chrono::steady_clock;
  struct Message {
    SteadyClock::time_point at;
    std::string text;
  };

  // The socket is bound before the thread starts and before the constructor returns, so a notifier
  // created afterwards finds the address in place. If bind fails, the exception leaves while there
  // is no thread yet that would have to be joined.
  explicit FakeServiceManager(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path.string());
    reader_ = std::thread([this] {
      while (!stop_) {
        // The short timeout lets the loop look at stop_ about every 20 ms. A plain blocking recv
        // would wait for a message that may never come, and the join in the destructor would hang
        // with it.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        // On a datagram socket one recv returns one whole message, so messages never run together.
        // The lock is taken only after this, so the test thread is not held up while the reader
        // waits.
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back({SteadyClock::now(), std::string(buffer, static_cast<std::size_t>(n))});
      }
    });
  }
  ~FakeServiceManager() {
    // The order matters: join would not return without the flag. The thread also uses the socket,
    // the mutex and the list, so it must have ended before those members are destroyed.
    stop_ = true;
    reader_.join();
  }
  // The reader thread holds a pointer to this object, so a copy would have no working reader of
  // its own.
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller gets a copy made under the lock and can go through it while further messages
    // arrive.
    return messages_;
  }
  // How many times text arrived between from and to.
  int Count(const std::string& text, SteadyClock::time_point from = SteadyClock::time_point::min(),
            SteadyClock::time_point to = SteadyClock::time_point::max()) const {
    int n = 0;
    // Both limits are exclusive. The defaults reach from the earliest to the latest time point, so
    // a call with the text alone counts the whole run.
    for (const Message& m : Messages()) n += m.text == text && m.at > from && m.at < to ? 1 : 0;
    return n;
  }

 private:
  Fd fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;  // guarded by mutex_
  std::thread reader_;
};

TEST(ServiceNotifierTest, WatchdogPingsComeFromTheRunningMainLoopOnly) {
  if (!ServiceNotifier::Available()) GTEST_SKIP() << "built without libsystemd";
  using SteadyClock = FakeServiceManager::SteadyClock;
  TempDir dir;
  FakeServiceManager manager(dir.path() / "notify");
  const ScopedEnv socket("NOTIFY_SOCKET", (dir.path() / "notify").string());
  const ScopedEnv watchdog("WATCHDOG_USEC", "2000000");
  // libsystemd ignores the watchdog settings when WATCHDOG_PID names another process. Unsetting it
  // keeps a value inherited from the test's surroundings from switching the watchdog off.
  const ScopedEnv watchdogPid("WATCHDOG_PID", std::nullopt);
  const std::string configFile = (dir.path() / "tarvex.cfg").string();
  test::WriteFile(configFile, "[PBX]\nPbxIPport=1\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n");
  const Paths paths("tarvex", configFile);
  MainThread mainThread;
  SystemClock clock;
  MemorySecretStore secrets;
  FakeWindow window(mainThread);
  // The notifier is created after the environment is set and declared before app, so it outlives
  // the application that holds a pointer to it.
  ServiceNotifier notifier;
  ASSERT_TRUE(notifier.WatchdogEnabled());
  Application app(window, mainThread, clock, paths, secrets);
  // This has to happen before Start, because READY=1 is expected as the very first message.
  app.SetServiceNotifier(&notifier);
  window.loop.SetNotificationHandler(app.DeferredWorkHandler());
  ASSERT_TRUE(app.Start());

  // The loop ticks every second; its fourth tick blocks it for 3 s (after that tick's ping),
  // its eighth ends it.
  int ticks = 0;
  SteadyClock::time_point blockedFrom, blockedTo;
  window.loop.StartTimer(1000, [&] {
    // OnTick comes before the count, so the fourth tick has sent its ping when the block begins.
    // Sleeping inside the timer callback stops the loop itself, just as a hung main thread would.
    app.OnTick();
    if (++ticks == 4) {
      blockedFrom = SteadyClock::now();
      std::this_thread::sleep_for(Ms(3000));
      blockedTo = SteadyClock::now();
    }
    if (ticks == 8) window.loop.Quit(0);
  });
  window.loop.Run();
  app.Stop();

  const auto messages = manager.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].text, "READY=1");
  EXPECT_EQ(manager.Count("STATUS=PBX not connected; Total clients: 0"), 1);
  // Four ticks precede the block, but three pings are enough: ticks and pace are both one second,
  // so a tick that comes slightly early may send none.
  EXPECT_GE(manager.Count("WATCHDOG=1", SteadyClock::time_point::min(), blockedFrom), 3);
  // The blocking tick's own ping may arrive a little after the block began.
  EXPECT_EQ(manager.Count("WATCHDOG=1", blockedFrom + Ms(500), blockedTo), 0)
      << "pings while the main loop was blocked";
  // Ticks five to eight follow the block. The same allowance of one missing ping applies, and the
  // check shows that the pings resume once the loop runs again.
  EXPECT_GE(manager.Count("WATCHDOG=1", blockedTo, SteadyClock::time_point::max()), 3);
  // The messages are noted by another thread, so STOPPING=1 may be recorded a little after Stop
  // has returned; hence the wait.
  EXPECT_TRUE(test::WaitUntil([&] { return manager.Count("STOPPING=1") == 1; }));
}

TEST(ServiceNotifierTest, KeepAliveComesAtHalfTheWatchdogsInterval) {
  if (!ServiceNotifier::Available()) GTEST_SKIP() << "built without libsystemd";
  using SteadyClock = FakeServiceManager::SteadyClock;
  TempDir dir;
  FakeServiceManager manager(dir.path() / "notify");
  const ScopedEnv socket("NOTIFY_SOCKET", (dir.path() / "notify").string());
  const ScopedEnv watchdogPid("WATCHDOG_PID", std::nullopt);
  struct Case {
    std::optional<std::string> usec;
    std::chrono::microseconds pace;
  };
  const Case cases[] = {
      {"2000000", std::chrono::seconds(1)},
      {"600000", std::chrono::milliseconds(300)},
      {"30000000", std::chrono::seconds(15)},
      {std::nullopt, std::chrono::microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec.value_or("no watchdog"));
    // The variable is set for one round of the loop and the notifier is created after it, so each
    // notifier meets its own interval. An interval of 600000 microseconds gives a pace of 300 ms;
    // with the variable unset the pace is 0 and the watchdog is off.
    const ScopedEnv watchdog("WATCHDOG_USEC", c.usec);
    const ServiceNotifier notifier;
    EXPECT_EQ(notifier.WatchdogPace(), c.pace);
    EXPECT_EQ(notifier.WatchdogEnabled(), c.usec.has_value());
  }
  // Asked far more often than its pace, the notifier pings once per pace.
  const ScopedEnv watchdog("WATCHDOG_USEC", "1000000");
  // The interval is now one second, so the pace is 500 ms. The loop below asks roughly every 10 ms
  // for 1.2 s, over a hundred calls, of which two or three may become pings.
  ServiceNotifier notifier;
  const auto from = SteadyClock::now();
  while (SteadyClock::now() - from < Ms(1200)) {
    notifier.Watchdog();
    std::this_thread::sleep_for(Ms(10));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return manager.Count("WATCHDOG=1") >= 2; }));
  std::this_thread::sleep_for(Ms(100));  // a third, were there one, arrives meanwhile
  // Pings at 0, 0.5 and 1 s; a loaded machine may miss the last before the loop ends.
  EXPECT_LE(manager.Count("WATCHDOG=1"), 3);
  const auto messages = manager.Messages();
  // The pace is 500 ms, but the times compared are those of arrival, noted by the reader thread.
  // The limit of 400 ms leaves room for one ping noted late and the next one on time.
  for (std::size_t i = 1; i < messages.size(); ++i)
    EXPECT_GE(messages[i].at - messages[i - 1].at, Ms(400)) << "ping " << i << " came early";
}

TEST(ServiceNotifierTest, ReloadingCarriesTheMonotonicTime) {
  if (!ServiceNotifier::Available()) GTEST_SKIP() << "built without libsystemd";
  TempDir dir;
  FakeServiceManager manager(dir.path() / "notify");
  const ScopedEnv socket("NOTIFY_SOCKET", (dir.path() / "notify").string());
  // This computes microseconds of the monotonic clock from its two fields: 12 s and 345678901 ns
  // give 12345678. The division drops the rest, so readings taken before and after a call can be
  // compared with a value in whole microseconds.
  const auto usecNow = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
           static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  };
  ServiceNotifier notifier;
  // The exact time in the message cannot be known in advance, so it is enclosed between two
  // readings of the same clock. Equal values are allowed, since the call may take less than a
  // microsecond.
  const unsigned long long before = usecNow();
  notifier.Reloading();
  const unsigned long long after = usecNow();
  ASSERT_TRUE(test::WaitUntil([&] { return !manager.Messages().empty(); }));
  std::smatch m;
  const std::string text = manager.Messages().front().text;
  // regex_match has to cover the whole text, so both fields must come in one datagram, in this
  // order and with nothing after the digits.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("RELOADING=1\nMONOTONIC_USEC=([0-9]+)"))) << text;
  const unsigned long long told = std::stoull(m[1].str());
  EXPECT_GE(told, before);
  EXPECT_LE(told, after);
}

}  // namespace
}  // namespace tarvex
