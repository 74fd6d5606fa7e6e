// The application core's work for a long-running server, with its real components, a
// window held in memory, an injected clock and real sockets and files: the link kept
// open without clients, retention across midnight and the no-data alarm.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../integration/RelayTestSupport.h"
#include "FakeWindow.h"
#include "TestSupport.h"
#include "core/Application.h"
#include "core/Settings.h"
#include "pbx/PbxLink.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::FakeWindow;
using test::Fd;
using test::HeldPort;
using test::MemorySecretStore;
using test::Ms;
using test::PumpUntil;
using test::TempDir;

class CoreOperationsTest : public ::testing::Test {
 protected:
  CoreOperationsTest()
      : configFile_((dir_.path() / "tarvex.cfg").string()),
        paths_("tarvex", configFile_),
        window_(mainThread_),
        app_(window_, mainThread_, clock_, paths_, secrets_) {
    window_.loop.SetNotificationHandler([this](int code) { app_.HandleNotification(code); });
  }

  // The client port on 127.0.0.1 (any free one), the PBX at pbx_, the link not cycled
  // when idle, and the lines given for [PBX] and [System].
  void WriteSettings(const std::string& pbxLines, const std::string& systemLines = "") {
    test::WriteFile(configFile_, "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx_.port()) +
                                     "\nIPreconnect=0\n" + pbxLines +
                                     "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n[System]\n" +
                                     systemLines);
  }
  bool Pump(const std::function<bool()>& pred, Ms timeout = Ms(5000)) {
    return PumpUntil(mainThread_, pred, timeout);
  }
  // The connection the link made to the PBX, once it came.
  Fd AcceptLink() {
    const bool came = Pump([&] {
      pollfd p{pbx_.fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    });
    return came ? Fd(::accept(pbx_.fd(), nullptr, nullptr)) : Fd();
  }

  TempDir dir_;
  std::string configFile_;
  Paths paths_;
  MainThread mainThread_;
  ManualClock clock_{EncodeDateTime(LocalDateTime{2024, 3, 7, 23, 50, 0, 0})};
  MemorySecretStore secrets_;
  FakeWindow window_;
  Application app_;
  HeldPort pbx_;
};

TEST_F(CoreOperationsTest, StayConnectedOpensTheLinkWithoutClientsAndKeepsIt) {
  WriteSettings("StayConnected=1\n");
  ASSERT_TRUE(app_.Start());
  Fd link = AcceptLink();
  ASSERT_TRUE(link.valid()) << "the link did not open without a client";
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 0"; }));
  // A client that comes and goes leaves the link as it was.
  {
    Client client = Client::Connect(std::stoi(window_.Texts()[0].substr(window_.Texts()[0].rfind(':') + 1)));
    ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 1"; }));
  }
  ASSERT_TRUE(Pump([&] { return window_.Status() == "PBX connected; Total clients: 0"; }));
  EXPECT_EQ(window_.CountEver("PBX disconnected"), 0);
  EXPECT_TRUE(app_.Link()->IsOpen());
}

TEST_F(CoreOperationsTest, WithoutStayConnectedTheLinkWaitsForAClient) {
  WriteSettings("");
  ASSERT_TRUE(app_.Start());
  for (int i = 0; i < 3; ++i) app_.OnTick();
  mainThread_.RunQueuedCalls(50);
  EXPECT_FALSE(app_.Link()->IsOpen());
  pollfd p{pbx_.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
}

std::string DayFile(int year, int month, int day) {
  char name[64];
  std::snprintf(name, sizeof name, "Tarvex-%.4d-%.2d-%.2d.log", year, month, day);
  return name;
}

TEST_F(CoreOperationsTest, RetentionAtStartUpAndAfterEachMidnight) {
  TempDir logs;
  for (int day = 1; day <= 7; ++day) test::WriteFile(logs.path() / DayFile(2024, 3, day), "x");
  for (const char* other : {"notes.txt", "Tarvex-2024-03-01.log.gz", "tarvex-2024-03-01.log"})
    test::WriteFile(logs.path() / other, "keep");
  fs::create_directory(logs.path() / DayFile(2024, 2, 1));
  WriteSettings("", "RawLogFolder=" + logs.str() + "\nRawLogKeepDays=2\n");
  // 23:50 on the 7th: the 5th, 6th and 7th are kept.
  ASSERT_TRUE(app_.Start());
  const std::string prefix = "Deleted old log file: " + logs.str() + "/";
  std::vector<std::string> want;
  for (int day = 1; day <= 4; ++day) want.push_back(prefix + DayFile(2024, 3, day));
  auto deleted = [&] {
    std::vector<std::string> lines;
    for (const auto& text : window_.everyText)
      if (text.rfind("Deleted old log file: ", 0) == 0) lines.push_back(text);
    return lines;
  };
  EXPECT_EQ(deleted(), want);
  // Ticks on the same day delete nothing more.
  clock_.Set(LocalDateTime{2024, 3, 7, 23, 59, 59, 0});
  app_.OnTick();
  EXPECT_EQ(deleted(), want);
  // Past midnight the 5th goes, once.
  clock_.Set(LocalDateTime{2024, 3, 8, 0, 0, 1, 0});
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
  ASSERT_TRUE(Pump([&] { return app_.Link()->LastDataTime() > 0; }));
  app_.OnTick();
  const std::string alarm = "No data from the PBX for 5 minutes";
  // Four minutes and fifty-nine seconds of silence: nothing yet.
  clock_.AdvanceSeconds(299);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 0);
  clock_.AdvanceSeconds(1);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 1);
  EXPECT_EQ(window_.list.Rows().back().imageIndex, kReportError);
  EXPECT_EQ(window_.Status(), "PBX connected; Total clients: 0; " + alarm);
  // It stays raised without a second line.
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceSeconds(600);
    app_.OnTick();
  }
  EXPECT_EQ(window_.CountEver(alarm), 1);
  // Bytes come again.
  const double before = app_.Link()->LastDataTime();
  clock_.AdvanceSeconds(1);
  ASSERT_EQ(::send(link.get(), "again", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(Pump([&] { return app_.Link()->LastDataTime() > before; }));
  app_.OnTick();
  app_.OnTick();
  EXPECT_EQ(window_.CountEver("Data from the PBX again"), 1);
  EXPECT_EQ(window_.Status(), "PBX connected; Total clients: 0");
  // A new silence raises it anew.
  clock_.AdvanceSeconds(300);
  app_.OnTick();
  EXPECT_EQ(window_.CountEver(alarm), 2);
}

}  // namespace
}  // namespace tarvex
