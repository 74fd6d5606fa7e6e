// What an administrator asks a running relay, end to end: tarvex --status (and --json)
// against tarvex --headless with a PBX played by the test and real clients, and GET
// /metrics over real HTTP on 127.0.0.1; the settings that stop start-up.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "ChildProcess.h"
#include "Fd.h"
#include "HeadlessRelay.h"
#include "LoopbackPorts.h"
#include "RawLogFiles.h"
#include "ScriptedPbx.h"
#include "TestClient.h"
#include "TestSupport.h"
#include "platform/Version.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

// Runs the real relay executable as a child process and checks what it tells an administrator
// through exit codes, printed text and HTTP answers. Most tests write settings, start the relay,
// send a known number of bytes from the scripted PBX, wait until the clients or the raw log have
// them, and then compare --status or /metrics with that number. The waits matter because the relay
// works in its own process, so a check made too early could see a partial count. The fixture holds
// the folder, the PBX, the relay and the port its metrics were announced on, which is known only
// after start-up.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// tarvex with args, to its end.
Finished Tarvex(std::vector<std::string> args, const fs::path& home) {
  // The executable goes in front as the program to run, so callers pass only the options. The
  // vector is taken by value, which leaves the caller's own list as it was.
  args.insert(args.begin(), TARVEX_EXE);
  ChildProcess process(args, RelayEnvironment(RelayMode::kHeadless, home));
  Finished run;
  // No exit within 20 seconds becomes -1, a status that no test here expects, so a hang shows as a
  // failed status check. The output is read only after this wait.
  run.status = process.WaitExit(Ms(20000)).value_or(-1);
  run.out = process.Out();
  run.err = process.Err();
  return run;
}

// An HTTP/1.0 request to 127.0.0.1:port; the whole response, head and body.
std::string HttpGet(int port, const std::string& path) {
  TestClient client = TestClient::ConnectRetrying(port);
  // With HTTP/1.0 and no keep-alive asked for, the end of the connection marks the end of the
  // response. That is why the caller can simply read to the end and parse no length.
  client.Send("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  client.ReadToEnd(Ms(10000));
  return client.Received();
}

// The value of one sample line ("name value") of a metrics text; -1 when missing.
double Sample(const std::string& text, const std::string& name) {
  // The name becomes part of the pattern as it stands, so a caller must escape any special
  // characters in it. The line start before it and the space after it keep tarvex_clients from
  // matching tarvex_clients_refused_total. The number part accepts no minus sign, so -1 can only
  // mean that nothing matched.
  const std::regex line("(^|\n)" + name + " ([0-9.e+]+)\n");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stod(m[2].str()) : -1;
}

// A connection to 127.0.0.1:port that is not waited for (the server may not accept it yet).
Fd ConnectWithoutWaiting(int port) {
  // Non-blocking, so connect returns without waiting for the handshake even when the server's
  // queue is full. Close-on-exec keeps the socket out of child processes started later, which
  // would otherwise hold the connection open.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_in addr = Loopback(port);
  ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return fd;
}

int ReportedMetricsPort(const std::string& out) {
  static const std::regex serves("message Serves metrics at: 127\\.0\\.0\\.1:(\\d+)\n");
  std::string port;
  return SearchFirstGroup(out, serves, port) ? std::stoi(port) : -1;
}

// GoogleTest builds a new fixture for each test, so folder, PBX, relay and metrics port start
// afresh and no test depends on what another one left behind.
class AdminTest : public ::testing::Test {
 protected:
  fs::path Home() const { return dir_.path(); }
  fs::path Settings() const { return relay_.SettingsFile(); }

  // The relay on the scripted PBX with raw logging and metrics; returns the client port.
  int StartRelay() {
    RelaySettings settings;
    settings.pbxPort = pbx_.Port();
    settings.rawLog = true;
    settings.rawFolder = (dir_.path() / "raw").string();
    // Port 0 lets the system choose a free port, so a run cannot collide with another server on a
    // fixed one.
    settings.systemLines = "MetricsAddress=127.0.0.1:0\n";
    fs::create_directories(settings.rawFolder);
    const int port = relay_.Start(settings);
    // The condition also stores the port it finds, so metricsPort_ is set as soon as the wait
    // succeeds. If the line does not come, it stays at -1 and this method still returns the client
    // port; a test that uses the metrics should therefore assert metricsPort_ as well.
    relay_.process().WaitOut(
        [&](const std::string& out) { return (metricsPort_ = ReportedMetricsPort(out)) > 0; });
    return port;
  }

  // Asks from a second process, as an administrator would. It must name the same settings file the
  // relay was started with, because that is how --status picks out the copy to ask.
  Finished Status(bool json) {
    std::vector<std::string> args{"--status"};
    if (json) args.push_back("--json");
    args.push_back("--config");
    args.push_back(Settings().string());
    return Tarvex(args, Home());
  }

  // Declared first because relay_ builds its own folder from this path, and members are
  // initialised in order of declaration. Destruction runs the other way, so the relay goes before
  // the PBX it talks to and the folder it writes in.
  TempDir dir_;
  ScriptedPbx pbx_;
  HeadlessRelay relay_{dir_.path() / "config"};
  int metricsPort_ = -1;
};

TEST_F(AdminTest, StatusTellsTheLinkTheClientsAndTheRawLogAsTheyAre) {
  WaitForTodayToLast();  // the status names today's file
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  ASSERT_GT(metricsPort_, 0);
  TestClient first = TestClient::ConnectRetrying(port);
  TestClient second = TestClient::ConnectRetrying(port);
  // Both clients must be in before the PBX sends, so that each one's count of bytes sent can be
  // expected to equal the whole 300000.
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1", 2));
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  const std::string records = Pattern(300000, 7);
  ASSERT_TRUE(pbx_.SendNow(records));
  ASSERT_TRUE(first.ReadAtLeast(records.size()));
  ASSERT_TRUE(second.ReadAtLeast(records.size()));
  // The raw log has it all once its writer caught up.
  const fs::path day = dir_.path() / "raw" / RawLogFileName();
  // The existence check comes first because file_size throws for a missing file. Waiting for the
  // exact size matters, since the status is compared with that same number below.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(day) && fs::file_size(day) == records.size(); }));

  const Finished json = Status(true);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const std::string& j = json.out;
  EXPECT_NE(j.find("\"link\": {\"state\": \"connected\", \"since\": \""), std::string::npos) << j;
  EXPECT_NE(j.find("\"bytes\": " + std::to_string(records.size()) + ", \"last_byte\": \""), std::string::npos)
      << j;
  // Only the time is left open. The byte count must be exact and the backlog zero, so a client
  // that is still behind does not match.
  const std::regex client("\\{\"address\": \"127\\.0\\.0\\.1\", \"since\": \"[0-9T:Z-]+\", \"bytes_sent\": " +
                          std::to_string(records.size()) + ", \"backlog_kb\": 0, \"catching_up\": false\\}");
  // The distance between the iterators is the number of matches, so both clients must fit the
  // pattern. With one of them still catching up the count would be 1.
  EXPECT_EQ(std::distance(std::sregex_iterator(j.begin(), j.end(), client), std::sregex_iterator()), 2) << j;
  EXPECT_NE(j.find("\"raw_log\": {\"file\": \"" + day.string() +
                   "\", \"size\": " + std::to_string(records.size()) + ", \"error\": null}"),
            std::string::npos)
      << j;
  // The closing brace in the search text requires settings to be the last entry of its object.
  EXPECT_NE(j.find("\"settings\": \"" + Settings().string() + "\"}"), std::string::npos) << j;

  const Finished text = Status(false);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(
      text.out.find("Input: connect 127.0.0.1:" + std::to_string(pbx_.Port()) + "\nState: connected since "),
      std::string::npos)
      << text.out;
  // The search stops after the first two digits of the year, since the exact time cannot be known
  // here.
  EXPECT_NE(text.out.find("From the PBX: " + std::to_string(records.size()) + " bytes, the last at 20"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Clients: 2\n  127.0.0.1 since "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(", " + std::to_string(records.size()) + " bytes sent, backlog 0 KB, live\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Raw log: " + day.string() + ", " + std::to_string(records.size()) + " bytes\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(relay_.Stop(), 0);
}

// A raw log that cannot be written where it points is a state, not only a line: the status
// line, --status and the metrics tell it while it lasts, and stop telling it once it is
// written again.
TEST_F(AdminTest, ARawLogThatCannotBeWrittenIsShownAsAStateUntilItIsWrittenAgain) {
  WaitForTodayToLast();  // the link is planted as today's file
  const fs::path raw = dir_.path() / "raw";
  fs::create_directories(raw);
  const fs::path day = raw / RawLogFileName();
  // The link's target does not exist, and the link is planted before the start so that the very
  // first write meets it. Taking write permission away would not do the same for a test run by
  // root, whom permission bits do not stop.
  fs::create_symlink(dir_.path() / "elsewhere", day);
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  ASSERT_GT(metricsPort_, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  ASSERT_TRUE(pbx_.SendNow(Pattern(500, 3)));
  // The client still gets its 500 bytes: a raw log that fails must not hold up the relaying.
  ASSERT_TRUE(client.ReadAtLeast(500));
  ASSERT_TRUE(relay_.process().WaitOut([](const std::string& out) {
    // Finding the text at position 0 means the status line begins with it. The reason after the
    // colon is left open because its wording is not what is tested.
    return LastStatusIn(out).rfind("status PBX connected; Total clients: 1; Raw log not written: ", 0) == 0;
  })) << relay_.process().Out();
  std::string metrics;
  // Each round makes a new request, and the last response is kept so that a failure can show it. A
  // missing sample reads as -1 and so cannot pass for either 0 or 1.
  ASSERT_TRUE(WaitUntil([&] {
    metrics = HttpGet(metricsPort_, "/metrics");
    return Sample(metrics, "tarvex_rawlog_failing") == 1;
  })) << metrics;
  EXPECT_NE(metrics.find("# TYPE tarvex_rawlog_failing gauge\n"), std::string::npos) << metrics;
  const Finished failing = Status(false);
  // The status still exits with 0 while the raw log fails: the relay answered, and the trouble is
  // told in the text instead of the exit code.
  ASSERT_EQ(failing.status, 0) << failing.err;
  EXPECT_NE(failing.out.find("Raw log error: "), std::string::npos) << failing.out;

  // The folder mended: the bytes kept pending are written, and every view says so.
  fs::remove(day);
  // The PBX has sent nothing new, so a size of exactly 500 shows that the bytes from the failing
  // time were kept and written once. Removing the link took away only the link itself, which left
  // the name free for a real file.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(day) && fs::file_size(day) == 500; }));
  // The last status line is what counts, because the earlier one with the error is still in the
  // captured output.
  ASSERT_TRUE(relay_.WaitLastStatus("status PBX connected; Total clients: 1")) << relay_.process().Out();
  ASSERT_TRUE(WaitUntil([&] {
    metrics = HttpGet(metricsPort_, "/metrics");
    return Sample(metrics, "tarvex_rawlog_failing") == 0;
  })) << metrics;
  const Finished mended = Status(false);
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(mended.out.find("Raw log error: "), std::string::npos) << mended.out;
  EXPECT_EQ(relay_.Stop(), 0);
}

// Compares two scrapes around a send of known size, so the counters are tested by how far they
// move as well as by their first values.
TEST_F(AdminTest, MetricsMoveByWhatWasRelayedAndOtherPathsAreNotFound) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  ASSERT_GT(metricsPort_, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  ASSERT_TRUE(pbx_.SendNow(Pattern(1000, 1)));
  ASSERT_TRUE(client.ReadAtLeast(1000));
  // The size is asked of the raw folder and not of a file named after today's date, so this test
  // does not wait for a day that lasts, as those that name the day file do.
  ASSERT_TRUE(WaitUntil([&] { return RawLogSizeIn(dir_.path() / "raw") == 1000; }));

  const std::string before = HttpGet(metricsPort_, "/metrics");
  ASSERT_EQ(before.rfind("HTTP/1.", 0), 0u) << before;
  EXPECT_NE(before.find(" 200 OK\r\n"), std::string::npos) << before;
  EXPECT_NE(before.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << before;
  // Each of these must be present from the start, including the counters of events that have not
  // happened here, such as refused clients.
  const std::map<std::string, std::string> kinds{{"tarvex_pbx_connected", "gauge"},
                                                 {"tarvex_pbx_bytes_total", "counter"},
                                                 {"tarvex_pbx_last_byte_timestamp_seconds", "gauge"},
                                                 {"tarvex_clients", "gauge"},
                                                 {"tarvex_clients_refused_total", "counter"},
                                                 {"tarvex_clients_dropped_total", "counter"},
                                                 {"tarvex_rawlog_bytes_total", "counter"},
                                                 {"tarvex_rawlog_errors_total", "counter"},
                                                 {"tarvex_rawlog_failing", "gauge"},
                                                 {"tarvex_catchup_bytes_total", "counter"}};
  for (const auto& [name, kind] : kinds) {
    // The newline in front ties the match to the start of a line. It works for the first metric
    // too, because the whole response is searched and the blank line after the headers ends in a
    // newline.
    EXPECT_NE(before.find("\n# HELP " + name + " "), std::string::npos) << name;
    // The type line must be followed directly by a sample of the same name without labels, so type
    // and value are checked as one piece.
    EXPECT_NE(before.find("\n# TYPE " + name + " " + kind + "\n" + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(Sample(before, "tarvex_pbx_connected"), 1);
  EXPECT_EQ(Sample(before, "tarvex_clients"), 1);
  EXPECT_EQ(Sample(before, "tarvex_pbx_bytes_total"), 1000);
  EXPECT_EQ(Sample(before, "tarvex_rawlog_bytes_total"), 1000);
  // The bound is a Unix time in seconds from 2020. A stamp that was never set, or one counted from
  // the relay's start, would fall below it.
  EXPECT_GT(Sample(before, "tarvex_pbx_last_byte_timestamp_seconds"), 1.6e9);

  const std::string megabyte = Pattern(1 << 20, 2);
  ASSERT_TRUE(pbx_.SendNow(megabyte));
  // The amount to read counts from the start of the connection, so the first 1000 bytes are
  // included: 1000 + 1048576 = 1049576.
  ASSERT_TRUE(client.ReadAtLeast(1000 + megabyte.size()));
  ASSERT_TRUE(WaitUntil([&] { return RawLogSizeIn(dir_.path() / "raw") == 1000 + megabyte.size(); }));
  std::string after;
  // The writer's counter follows its write.
  ASSERT_TRUE(WaitUntil([&] {
    after = HttpGet(metricsPort_, "/metrics");
    return Sample(after, "tarvex_rawlog_bytes_total") == 1000 + megabyte.size();
  })) << after;
  // The difference must be exactly 1048576. Comparing doubles for equality works here because they
  // hold whole numbers of this size without rounding.
  EXPECT_EQ(Sample(after, "tarvex_pbx_bytes_total") - Sample(before, "tarvex_pbx_bytes_total"),
            megabyte.size());
  EXPECT_EQ(Sample(after, "tarvex_rawlog_errors_total"), 0);
  EXPECT_EQ(Sample(after, "tarvex_clients_dropped_total"), 0);
  EXPECT_GE(Sample(after, "tarvex_pbx_last_byte_timestamp_seconds"),
            Sample(before, "tarvex_pbx_last_byte_timestamp_seconds"));

  const std::string other = HttpGet(metricsPort_, "/");
  EXPECT_NE(other.find(" 404 "), std::string::npos) << other;
  // A path that merely begins with /metrics must not be served as if it were /metrics.
  EXPECT_NE(HttpGet(metricsPort_, "/metrics/x").find(" 404 "), std::string::npos);
  EXPECT_EQ(relay_.Stop(), 0);
}

// The value of a labelled sample ("name{label="value"} value"); -1 when missing.
double LabelledSample(const std::string& text, const std::string& name, const std::string& label,
                      const std::string& value) {
  return Sample(text,
                name + "\\{" + label + "=\"" + std::regex_replace(value, std::regex("\\."), "\\.") + "\"\\}");
}

// promtool's check of a scrape (the whole response; its body is checked): no problem
// told. Where promtool is not installed (scripts/install-deps installs it) it is said.
void ExpectCleanForPromtool(const std::string& response) {
  const std::string promtool = "/usr/bin/promtool";
  if (!fs::exists(promtool)) {
    std::cout << "promtool not installed: the metrics' text is not checked by it\n";
    return;
  }
  const TempDir dir;
  const fs::path body = dir.path() / "metrics.txt";
  // The body starts four characters after the beginning of the blank line that ends the headers.
  // The response must therefore contain its complete head.
  WriteFile(body, response.substr(response.find("\r\n\r\n") + 4));
  // promtool reads the metrics from its standard input, so a shell is needed to redirect the file.
  // The path stands in single quotes and must not contain one itself.
  ChildProcess check({"/bin/sh", "-c", promtool + " check metrics < '" + body.string() + "'"});
  EXPECT_EQ(check.WaitExit(Ms(20000)), 0) << check.Out() << check.Err();
  // Silence is required as well as exit code 0, so a remark that does not change the exit code
  // also fails the test.
  EXPECT_EQ(check.Out() + check.Err(), "") << response;
}

// What the metrics count, each moved by a known event: clients arriving and leaving (in
// order and by a reset), a listed client's backlog while it is away (exactly the bytes
// sent since), its cursor's age, and a good and a bad reload.
TEST_F(AdminTest, MetricsCountEachEventByItsExactAmount) {
  // An away client's backlog is counted within one day file: the run must not cross midnight.
  WaitForTodayToLast();
  const fs::path raw = dir_.path() / "raw";
  fs::create_directories(raw);
  const auto settingsText = [&](int clientPort) {
    return "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx_.Port()) +
           "\nLoginRequired=0\nIPreconnect=1\nIPreconnectDelay=15\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
           "ClientIPport=" +
           std::to_string(clientPort) +
           "\nCatchUpClients=127.0.0.1\n[System]\nRawLogEnabled=1\nRawLogFolder=" + raw.string() +
           "\nMetricsAddress=127.0.0.1:0\n";
  };
  // Taken before the launch, so the relay's own start time cannot be earlier. The second of slack
  // in the checks allows for rounding to whole seconds.
  const double started = static_cast<double>(std::time(nullptr));
  WriteFile(Settings(), settingsText(0));
  relay_.Launch();
  const int port = relay_.WaitListening();
  ASSERT_GT(port, 0);
  relay_.process().WaitOut(
      [&](const std::string& out) { return (metricsPort_ = ReportedMetricsPort(out)) > 0; });
  ASSERT_GT(metricsPort_, 0);
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));

  std::string text = HttpGet(metricsPort_, "/metrics");
  EXPECT_NE(text.find("\ntarvex_build_info{version=\"" TARVEX_VERSION "\"} 1\n"), std::string::npos) << text;
  EXPECT_GE(Sample(text, "process_start_time_seconds"), started - 1);
  EXPECT_LE(Sample(text, "process_start_time_seconds"), static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_EQ(Sample(text, "tarvex_pbx_connects_total"), 1);
  EXPECT_EQ(Sample(text, "tarvex_pbx_connect_failures_total"), 0);
  EXPECT_EQ(Sample(text, "tarvex_pbx_logins_refused_total"), 0);
  EXPECT_EQ(Sample(text, "tarvex_client_arrivals_total"), 0);
  EXPECT_EQ(Sample(text, "tarvex_last_reload_successful"), 1);
  // Before any reload the state reads as successful with time 0, so the time tells "none yet"
  // apart from a reload that took place.
  EXPECT_EQ(Sample(text, "tarvex_last_reload_timestamp_seconds"), 0);
  // A listed client has its sample before it ever connects. The expected 0 is a real value, as a
  // missing line would give -1.
  EXPECT_EQ(LabelledSample(text, "tarvex_listed_client_connected", "client", "127.0.0.1"), 0) << text;
  // No cursor yet: nothing to tell of its backlog or age.
  EXPECT_EQ(text.find("tarvex_listed_client_backlog_bytes{"), std::string::npos) << text;

  // The listed client reads 1000 bytes; a second connection of its address gets the
  // live stream and leaves with a reset.
  TestClient listed = TestClient::ConnectRetrying(port);
  // The first connection must have arrived before the second one is made, so that it is the one
  // that takes the listed client's place.
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1"));
  TestClient other = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("message New client: 127.0.0.1", 2));
  ASSERT_TRUE(pbx_.SendNow(Pattern(1000, 3)));
  ASSERT_TRUE(listed.ReadAtLeast(1000));
  ASSERT_TRUE(other.ReadAtLeast(1000));
  // An age of 0 says that the cursor has reached the end of the stream. Reading the bytes in the
  // test does not prove that yet, and the backlog of 0 is checked on this same scrape.
  ASSERT_TRUE(WaitUntil([&] {
    text = HttpGet(metricsPort_, "/metrics");
    return LabelledSample(text, "tarvex_listed_client_cursor_age_seconds", "client", "127.0.0.1") == 0;
  })) << "the listed client's cursor reaching the stream's end: "
      << text;
  EXPECT_EQ(Sample(text, "tarvex_client_arrivals_total"), 2);
  EXPECT_EQ(LabelledSample(text, "tarvex_listed_client_connected", "client", "127.0.0.1"), 1);
  EXPECT_EQ(LabelledSample(text, "tarvex_listed_client_backlog_bytes", "client", "127.0.0.1"), 0);
  // Closed with a reset (no linger).
  const linger hard{1, 0};
  ::setsockopt(other.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  // Linger switched on with a time of 0 makes this close send a reset, which the relay counts as a
  // failed departure. The plain close of the other client further down counts as closed.
  other.Close();
  ASSERT_TRUE(relay_.WaitEvent("message Client 127.0.0.1 disconnected"));
  listed.Close();
  // Both departures must be known before the PBX sends again. Otherwise some of the 5000 bytes
  // could still go to the leaving connection instead of to its backlog.
  ASSERT_TRUE(relay_.WaitEvent("message Client 127.0.0.1 disconnected", 2));

  // Away, the listed client's backlog is what came since it left, to the byte.
  ASSERT_TRUE(pbx_.SendNow(Pattern(5000, 4)));
  // The raw log now holds 1000 + 5000 = 6000 bytes, and the cursor stopped at 1000, which leaves
  // the backlog of 5000 awaited next.
  ASSERT_TRUE(WaitUntil([&] { return RawLogSizeIn(raw) == 6000; }));
  ASSERT_TRUE(WaitUntil([&] {
    // Both conditions are read from one scrape, and the checks after the wait use that same text,
    // so all the values belong to the same moment.
    text = HttpGet(metricsPort_, "/metrics");
    return LabelledSample(text, "tarvex_listed_client_backlog_bytes", "client", "127.0.0.1") == 5000 &&
           LabelledSample(text, "tarvex_listed_client_cursor_age_seconds", "client", "127.0.0.1") > 0;
  })) << "a backlog of 5000 bytes and a cursor that ages: "
      << text;
  EXPECT_EQ(LabelledSample(text, "tarvex_listed_client_connected", "client", "127.0.0.1"), 0);
  // One closed and one failed departure account for the two arrivals. The other reasons must be
  // reported as 0, since a line left out would read as -1.
  EXPECT_EQ(LabelledSample(text, "tarvex_client_departures_total", "reason", "closed"), 1) << text;
  EXPECT_EQ(LabelledSample(text, "tarvex_client_departures_total", "reason", "failed"), 1) << text;
  EXPECT_EQ(LabelledSample(text, "tarvex_client_departures_total", "reason", "backlog"), 0) << text;
  EXPECT_EQ(LabelledSample(text, "tarvex_client_departures_total", "reason", "refused"), 0) << text;
  EXPECT_EQ(LabelledSample(text, "tarvex_client_departures_total", "reason", "memory"), 0) << text;
  // Bytes from the PBX are counted once, however many clients they were sent to.
  EXPECT_EQ(Sample(text, "tarvex_pbx_bytes_total"), 6000);
  EXPECT_EQ(Sample(text, "tarvex_rawlog_pending_bytes"), 0);
  EXPECT_EQ(Sample(text, "tarvex_rawlog_missed_bytes_total"), 0);
  EXPECT_EQ(Sample(text, "tarvex_log_lines_dropped_total"), 0);
  ExpectCleanForPromtool(text);

  // A good reload, then one the relay refuses: each is told with its time.
  relay_.process().Signal(SIGHUP);
  // A signal is handled at some later moment, so the event has to be awaited before the scrape.
  // Without it the metrics could still tell the state before the reload.
  ASSERT_TRUE(relay_.WaitEvent("message Settings reloaded from " + Settings().string()));
  text = HttpGet(metricsPort_, "/metrics");
  EXPECT_EQ(Sample(text, "tarvex_last_reload_successful"), 1);
  const double goodReload = Sample(text, "tarvex_last_reload_timestamp_seconds");
  EXPECT_GE(goodReload, started - 1);
  WriteFile(Settings(), settingsText(70000));
  relay_.process().Signal(SIGHUP);
  ASSERT_TRUE(
      relay_.WaitEvent("error Settings not reloaded, the running ones stay: Settings: [Clients] "
                       "ClientIPport=70000 is not a port"))
      << relay_.process().Out();
  text = HttpGet(metricsPort_, "/metrics");
  EXPECT_EQ(Sample(text, "tarvex_last_reload_successful"), 0);
  // A refused reload also gets its time. Equality is allowed because both reloads can fall within
  // the same second.
  EXPECT_GE(Sample(text, "tarvex_last_reload_timestamp_seconds"), goodReload);
  // The count of arrivals is carried through both reloads and does not start again.
  EXPECT_EQ(Sample(text, "tarvex_client_arrivals_total"), 2);
  EXPECT_EQ(relay_.Stop(), 0);
}

TEST_F(AdminTest, ManyMetricsRequestsAtOnceLeaveTheRelayServing) {
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  TestClient client = TestClient::ConnectRetrying(port);
  ASSERT_TRUE(relay_.WaitEvent("state PBX successfully connected"));
  // Connections that never send a request hold the server's few places, and the rest wait.
  std::vector<Fd> idle;
  // The vector keeps the descriptors, and with them the connections, open until it is cleared.
  // Without it each would close at once and hold no place.
  for (int i = 0; i < 500; ++i) idle.push_back(ConnectWithoutWaiting(metricsPort_));
  const std::string records = Pattern(200000, 3);
  ASSERT_TRUE(pbx_.SendNow(records));
  // The client must get all its bytes while the metrics server is taken up, so the relaying may
  // not wait for that server.
  EXPECT_TRUE(client.ReadAtLeast(records.size()));
  idle.clear();
  // Once they are gone, the next request is served again.
  std::string answer;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Polled for up to 20 seconds, because the server may first have to work through the
        // abandoned connections before it comes to a new request.
        answer = HttpGet(metricsPort_, "/metrics");
        return answer.find(" 200 OK") != std::string::npos;
      },
      Ms(20000)));
  EXPECT_EQ(Sample(answer, "tarvex_pbx_bytes_total"), records.size());
  EXPECT_EQ(relay_.Stop(), 0);
}

// --status alone asks every copy it finds, as an administrator's shell would find the
// packaged service, each tarvex@NAME and the user's own: here copies run from state
// folders of the test's (the search root given as TARVEX_STATUS_ROOTS).
TEST_F(AdminTest, StatusWithoutSettingsAsksEveryRunningCopyOneBlockEach) {
  // The three copies differ in where their state lies: the root itself, a folder for one named
  // copy inside it, and, for the user's own, no state folder at all.
  const fs::path root = Home() / "lib";
  const fs::path etc = Home() / "etc";
  const fs::path own = Home() / "config" / "tarvex" / "tarvex.cfg";
  fs::create_directories(root / "site2");
  fs::create_directories(etc);
  fs::create_directories(own.parent_path());
  // The copies need no PBX for this test, since they only have to run and answer. Client port 0
  // lets all three listen on the same address without a clash.
  const std::string text = "[PBX]\nPbxIPport=1\n[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n";
  struct Copy {
    fs::path settings;
    std::optional<std::string> stateDirectory;
  };
  const Copy copies[] = {{etc / "tarvex.cfg", root.string()},
                         {etc / "site2.cfg", (root / "site2").string()},
                         {own, std::nullopt}};
  std::vector<std::unique_ptr<ChildProcess>> running;
  for (const Copy& copy : copies) {
    WriteFile(copy.settings, text);
    auto env = RelayEnvironment(RelayMode::kHeadless, Home());
    env["STATE_DIRECTORY"] = copy.stateDirectory;
    running.push_back(
        std::make_unique<ChildProcess>(RelayCommand(RelayMode::kHeadless, copy.settings.string()), env));
    // A reported client port is the sign that a copy is up. Each one is awaited, so that no copy
    // is still starting when the status is asked.
    ASSERT_TRUE(running.back()->WaitOut([](const std::string& out) { return ReportedClientPort(out) > 0; }))
        << running.back()->Err();
  }
  // In the same order as copies, because the loops below pair the two by index. A socket is named
  // after its settings file with .socket added, in a status folder under the state folder, or
  // beside the settings when there is none.
  const std::vector<std::string> sockets{(root / "status" / "tarvex.cfg.socket").string(),
                                         (root / "site2" / "status" / "site2.cfg.socket").string(),
                                         (own.parent_path() / "status" / "tarvex.cfg.socket").string()};
  auto env = RelayEnvironment(RelayMode::kHeadless, Home());
  env["TARVEX_STATUS_ROOTS"] = root.string();

  ChildProcess text_({TARVEX_EXE, "--status"}, env);
  ASSERT_EQ(text_.WaitExit(Ms(20000)), 0) << text_.Err();
  EXPECT_EQ(text_.Err(), "");
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sockets[i]);
    // The search starts where the previous block's settings line was found. The blocks must
    // therefore come in this order, each with its own socket and settings.
    const std::size_t block = text_.Out().find("Status socket: " + sockets[i] + "\nInput: connect ", at);
    ASSERT_NE(block, std::string::npos) << text_.Out();
    const std::size_t settings = text_.Out().find("\nSettings: " + copies[i].settings.string() + "\n", block);
    ASSERT_NE(settings, std::string::npos) << text_.Out();
    at = settings;
  }

  ChildProcess json({TARVEX_EXE, "--status", "--json"}, env);
  ASSERT_EQ(json.WaitExit(Ms(20000)), 0) << json.Err();
  std::vector<std::string> objects;
  std::istringstream lines(json.Out());
  // With --json each copy gives one object on a line of its own and no array around them, so
  // counting lines counts copies.
  for (std::string line; std::getline(lines, line);) objects.push_back(line);
  ASSERT_EQ(objects.size(), 3u) << json.Out();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(objects[i].front(), '{') << objects[i];
    EXPECT_NE(objects[i].find("\"settings\": \"" + copies[i].settings.string() + "\"}"), std::string::npos)
        << objects[i];
  }

  // One copy stopped: the others are told, and a copy stopping is no failure of theirs.
  running[1]->Signal(SIGTERM);
  // The copy must be gone before the status is asked again, or it might still answer and be
  // listed.
  ASSERT_EQ(running[1]->WaitExit(Ms(10000)), 0);
  ChildProcess fewer({TARVEX_EXE, "--status"}, env);
  ASSERT_EQ(fewer.WaitExit(Ms(20000)), 0) << fewer.Err();
  EXPECT_EQ(fewer.Out().find(sockets[1]), std::string::npos) << fewer.Out();
  EXPECT_NE(fewer.Out().find("Status socket: " + sockets[2]), std::string::npos) << fewer.Out();

  for (auto& copy : running) copy->Signal(SIGTERM);
  for (auto& copy : running) copy->WaitExit(Ms(10000));
  ChildProcess none({TARVEX_EXE, "--status"}, env);
  // Exit code 3 means that no copy is running. It differs from 1, which the refusal test expects
  // when the user may not look.
  ASSERT_EQ(none.WaitExit(Ms(20000)), 3) << none.Err();
  EXPECT_NE(none.Err().find("Tarvex is not running (no copy answers in " + root.string() + "/status/"),
            std::string::npos)
      << none.Err();
}

// Asked by a user who may not, --status names the folder the service keeps its socket in
// (not the settings folder) and who may ask.
TEST_F(AdminTest, AStatusRefusalNamesTheServicesFolderAndWhoMayAsk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a copy as a service user and ask as another";
  // The record lies in storage owned by the C library that a later lookup may overwrite, so
  // nothing in this test should look up another user while service is in use.
  const passwd* service = ::getpwnam("daemon");
  // The service user must not be root itself, because the message is expected to name root and the
  // folder's owner as two different users.
  if (!service || service->pw_uid == 0) GTEST_SKIP() << "no user daemon";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  // Opens the test's own folder to everyone, so that the refusal comes from the service's folder
  // below it and not from a folder on the way there.
  fs::permissions(Home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path root = Home() / "lib";
  fs::create_directories(root / "status");
  // As the package lays it out: the service user's state folder, 0750.
  ASSERT_EQ(::chown(root.c_str(), service->pw_uid, service->pw_gid), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  auto env = RelayEnvironment(RelayMode::kHeadless, "/nonexistent/tarvex-test-home");
  env["TARVEX_STATUS_ROOTS"] = root.string();

  // The user and group 65534 neither own the folder nor belong to its group. Clearing the
  // supplementary groups matters, as root's would otherwise be kept and might let the process in.
  ChildProcess refused(
      {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", TARVEX_EXE, "--status"},
      env);
  ASSERT_EQ(refused.WaitExit(Ms(20000)), 1) << refused.Err();
  EXPECT_NE(refused.Err().find("tarvex: Cannot look in " + root.string() +
                               ": Permission denied; only root and the user " + service->pw_name +
                               " (the owner of " + root.string() + ") may ask"),
            std::string::npos)
      << refused.Err();

  // With the settings named, the socket's real place is named, not the settings folder.
  const fs::path etc = Home() / "etc";
  fs::create_directories(etc);
  WriteFile(etc / "tarvex.cfg", "");
  // Closes the settings folder to the asking user as well. The message must still name the socket
  // under the service's folder, so the two places cannot be mistaken for each other.
  ASSERT_EQ(::chmod(etc.c_str(), 0750), 0);
  ChildProcess named({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                      TARVEX_EXE, "--status", "--config", (etc / "tarvex.cfg").string()},
                     env);
  ASSERT_EQ(named.WaitExit(Ms(20000)), 1) << named.Err();
  EXPECT_NE(named.Err().find("tarvex: Cannot ask " + (root / "status" / "tarvex.cfg.socket").string() + ": " +
                             root.string() + "/status: Permission denied; only root and the user " +
                             service->pw_name),
            std::string::npos)
      << named.Err();
}

TEST_F(AdminTest, WithoutARunningCopyStatusSaysSoAndExits3) {
  // Only the settings are written and no relay is started, which is the first of the two ways a
  // copy can be absent here.
  relay_.WriteSettings(RelaySettings{});
  Finished run = Status(false);
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("Tarvex is not running with " + Settings().string()), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");

  // A copy that was killed leaves its socket: nobody answers on it.
  const int port = StartRelay();
  ASSERT_GT(port, 0);
  // SIGKILL cannot be caught, so the relay has no chance to remove its socket. The wait after it
  // makes sure that nobody is left to answer.
  relay_.process().Signal(SIGKILL);
  relay_.process().WaitExit(Ms(10000));
  // Checks that the leftover is really there, without following a link. If it were missing, the
  // next part would only repeat the case without a socket.
  ASSERT_TRUE(fs::exists(fs::symlink_status(relay_.Folder() / "status" / "tarvex.cfg.socket")));
  run = Status(true);
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("nobody answers on"), std::string::npos) << run.err;

  // The next start takes the stale socket over.
  ASSERT_GT(StartRelay(), 0);
  // Exit code 0 shows that the new copy answers at the place where the dead one's socket lay.
  EXPECT_EQ(Status(true).status, 0);
  EXPECT_EQ(relay_.Stop(), 0);
}

TEST_F(AdminTest, AMetricsAddressThatCannotBeServedStopsStartUpNamingIt) {
  // Holds the port for the whole test, so that the relay's attempt to bind it finds the address in
  // use.
  HeldPort taken;
  struct Case {
    std::string value;
    std::string says;
    bool checkConfigRefuses;  // junk: --check-config refuses it too; a bind only start-up can try
  };
  // The first five values fail when they are read: 65536, for instance, is one above the highest
  // port. The last two are well formed and fail only when bound, so --check-config accepts them
  // and start-up does not.
  const std::vector<Case> cases{
      {"junk", "Settings: [System] MetricsAddress: \"junk\" is no address and port", true},
      {"127.0.0.1", "Settings: [System] MetricsAddress: \"127.0.0.1\" is no address and port", true},
      {"127.0.0.1:65536", "Settings: [System] MetricsAddress: \"65536\" is no port", true},
      {"localhost:9464", "Settings: [System] MetricsAddress: \"localhost\" is no IPv4 address", true},
      {"[::1:9464", "Settings: [System] MetricsAddress: \"[::1\" is no IPv4 address", true},
      {"127.0.0.1:" + std::to_string(taken.port()),
       "Cannot serve metrics at 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use",
       false},
      // TEST-NET-1: an address of no interface here.
      {"192.0.2.1:9464", "Cannot serve metrics at 192.0.2.1:9464: Cannot assign requested address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RelaySettings settings;
    settings.pbxPort = pbx_.Port();
    settings.systemLines = "MetricsAddress=" + c.value + "\n";
    relay_.WriteSettings(settings);
    const Finished check = Tarvex({"--check-config", "--config", Settings().string()}, Home());
    EXPECT_EQ(check.status, c.checkConfigRefuses ? 1 : 0) << check.err;
    if (c.checkConfigRefuses) {
      EXPECT_NE(check.err.find(c.says), std::string::npos) << check.err;
    }
    // Tarvex waits for the process to end. A relay that started in spite of the bad address would
    // run into the time limit and give -1 instead of 1.
    const Finished start = Tarvex({"--headless", "--config", Settings().string()}, Home());
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find(c.says), std::string::npos) << start.err;
  }
}

TEST_F(AdminTest, AReloadWithAJunkMetricsAddressKeepsTheRunningSettingsAndTheMetrics) {
  ASSERT_GT(StartRelay(), 0);
  ASSERT_GT(metricsPort_, 0);
  RelaySettings settings;
  settings.pbxPort = pbx_.Port();
  settings.systemLines = "MetricsAddress=junk\n";
  relay_.WriteSettings(settings);
  relay_.process().Signal(SIGHUP);
  EXPECT_TRUE(relay_.WaitEvent(
      "error Settings not reloaded, the running ones stay: Settings: [System] MetricsAddress: \"junk\" is no "
      "address and port (such as 127.0.0.1:9464)"))
      << relay_.process().Out();
  // Asked on the port announced at the first start, so an answer shows that the metrics server was
  // neither stopped nor moved by the refused reload.
  EXPECT_NE(HttpGet(metricsPort_, "/metrics").find(" 200 OK"), std::string::npos);
  EXPECT_EQ(relay_.Stop(), 0);
}

}  // namespace
}  // namespace tarvex::test
