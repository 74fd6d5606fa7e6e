// The texts of the status and the metrics: JSON that stays valid whatever a path or a
// reason holds, absent times and files as null, every metric with its HELP and TYPE;
// and the metrics addresses the settings accept.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "admin/AdminServices.h"
#include "admin/MetricsServer.h"
#include "admin/RelayStatus.h"

namespace tarvex::test {
namespace {

// The JSON is compared as one whole text, so key order, spacing and the closing newline are all
// part of what is checked. Whatever the test leaves unset shows its resting form: null for times
// and the raw log's fields, 0 for the byte count, an empty array for clients.
TEST(RelayStatusJson, EscapesWhatWouldBreakTheObjectAndGivesNullForWhatIsNotThere) {
  RelayStatus status;
  status.link.state = "closed";
  status.link.reason = "bad \"reply\"\\\n\x01";
  status.settings = "/etc/tarvex/a\tb.cfg";
  EXPECT_EQ(
      FormatStatusJson(status),
      "{\"link\": {\"state\": \"closed\", \"since\": null, \"reason\": \"bad \\\"reply\\\"\\\\\\n\\u0001\", "
      "\"bytes\": 0, \"last_byte\": null}, \"clients\": [], \"raw_log\": {\"file\": null, \"size\": null, "
      "\"error\": null}, \"settings\": \"/etc/tarvex/a\\tb.cfg\"}\n");
}

TEST(RelayStatusJson, UnicodeStaysAndEveryByteThatIsNoUtf8BecomesAReplacementCharacter) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Each case pairs raw bytes with their JSON form. The surrogate ED A0 80 is three bytes and so
  // gives three replacements, while F4 8F BF BF, the highest code point, stays as it is. The
  // literal with E2 82 before an a is split in two because a hex escape takes in every hex digit
  // that follows: written together, 82a would be read as one number.
  const Case cases[] = {
      {"json\xff", "json\\ufffd"},
      {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\x9e", "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\x9e"},
      {"\x80x", "\\ufffdx"},                                 // a continuation byte alone
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // an overlong '/'
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // an overlong '/' in three bytes
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},              // U+10FFFF itself
      {"a\xe2\x82", "a\\ufffd\\ufffd"},                      // cut short at the end
      {"\xe2\x82"
       "a",
       "\\ufffd\\ufffda"},             // cut short by an ASCII byte
      {"\xf5\xfe", "\\ufffd\\ufffd"},  // bytes that start nothing
  };
  for (const Case& c : cases) {
    // Names the case in a failure's message, as all cases share the same checks.
    SCOPED_TRACE(c.text);
    RelayStatus status;
    status.link.state = "closed";
    // The bytes stand in the middle of a path, so the slash after them must survive: a sequence
    // that is cut short may not swallow the character that follows it.
    status.settings = "/home/a/" + c.text + "/tarvex.cfg";
    const std::string json = FormatStatusJson(status);
    const std::string key = "\"settings\": \"";
    const auto from = json.find(key);
    // Must stop the test rather than go on: npos plus the key's 13 characters wraps round to 12,
    // and the next check would compare text from a meaningless place.
    ASSERT_NE(from, std::string::npos);
    // Takes everything from the value to the end of the text, which works because settings is the
    // last key. The closing quote, brace and newline are therefore checked too.
    EXPECT_EQ(json.substr(from + key.size()), "/home/a/" + c.json + "/tarvex.cfg\"}\n");
  }
}

TEST(RelayStatusJson, TellsTimesInUtcAndBacklogsInWholeKilobytes) {
  RelayStatus status;
  status.link.state = "connected";
  status.link.since = WallTimeFromMs(1798894800000);  // 2027-01-02 13:00:00 UTC
  status.link.bytes = 5;
  // One and a half seconds past the link's start. The expected text ends in 13:00:01Z, so the
  // fraction is cut off, not rounded up to 02.
  status.link.lastByte = WallTimeFromMs(1798894801500);
  // A client's time is a plain time point, hence the dereference, while the link's times may be
  // absent and take the result as it is. The backlog of 4095 bytes is one short of 4 KB: 4095 /
  // 1024 cuts down to 3, where rounding or dividing by 1000 would give 4.
  status.clients.push_back({"10.0.0.7", *WallTimeFromMs(1798894802000), 42, 4095, true, "", ""});
  status.rawLog = {true, "/var/lib/tarvex/Tarvex-2027-01-02.log", 5, "Disk full"};
  const std::string json = FormatStatusJson(status);
  EXPECT_NE(json.find("\"since\": \"2027-01-02T13:00:00Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"last_byte\": \"2027-01-02T13:00:01Z\""), std::string::npos) << json;
  // The brackets at both ends make this the whole array: one client, with nothing after
  // catching_up.
  EXPECT_NE(json.find("[{\"address\": \"10.0.0.7\", \"since\": \"2027-01-02T13:00:02Z\", \"bytes_sent\": 42, "
                      "\"backlog_kb\": 3, \"catching_up\": true}]"),
            std::string::npos)
      << json;
  EXPECT_NE(
      json.find(
          "{\"file\": \"/var/lib/tarvex/Tarvex-2027-01-02.log\", \"size\": 5, \"error\": \"Disk full\"}"),
      std::string::npos)
      << json;
  const std::string lines = FormatStatusLines(status);
  // Stops before the time itself, so this test does not fix how the plain lines write it.
  EXPECT_NE(lines.find("10.0.0.7 since "), std::string::npos) << lines;
  EXPECT_NE(lines.find(", 42 bytes sent, backlog 3 KB, catching up\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Raw log error: Disk full\n"), std::string::npos) << lines;
}

TEST(RelayStatus, TlsClientsTellTheirProtocolAndTheirCertificatesName) {
  RelayStatus status;
  status.clients.push_back(
      {"10.0.0.8", *WallTimeFromMs(1798894802000), 7, 0, false, "TLS1.3", "branch-01.example.net"});
  status.clients.push_back({"10.0.0.9", *WallTimeFromMs(1798894802000), 7, 0, false, "TLS1.2", ""});
  const std::string json = FormatStatusJson(status);
  // Ends with the comma after the client's closing brace, which shows that the tls object lies
  // inside the first client and that another client follows.
  EXPECT_NE(json.find("\"catching_up\": false, \"tls\": {\"protocol\": \"TLS1.3\", \"peer\": "
                      "\"branch-01.example.net\"}}, "),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"tls\": {\"protocol\": \"TLS1.2\", \"peer\": null}}]"), std::string::npos) << json;
  const std::string lines = FormatStatusLines(status);
  // In the plain lines a client that is not catching up is called live, and the protocol comes
  // after that.
  EXPECT_NE(lines.find(", 7 bytes sent, backlog 0 KB, live, TLS1.3 as branch-01.example.net\n"),
            std::string::npos)
      << lines;
  // The newline directly after the protocol shows that no "as" part is written for this client.
  EXPECT_NE(lines.find(", 7 bytes sent, backlog 0 KB, live, TLS1.2\n"), std::string::npos) << lines;
}

// Nearly every field gets a number of its own, so two metrics that were swapped in the formatter
// would fail here.
TEST(RelayMetricsText, EveryMetricHasItsHelpTypeAndOneSample) {
  RelayMetrics metrics;
  metrics.pbxConnected = true;
  metrics.pbxBytes = 1048576;
  // Times are kept in milliseconds but written in seconds with three decimals. The 5 ms here must
  // become .005, which catches a fraction written without its leading zeros.
  metrics.lastByteMs = 1798894801005;
  metrics.clients = 2;
  metrics.clientsRefused = 3;
  metrics.clientsDropped = 4;
  metrics.rawLogBytes = 5;
  metrics.rawLogErrors = 6;
  metrics.catchUpBytes = 7;
  metrics.startMs = 1798894000250;
  metrics.pbxConnects = 8;
  metrics.pbxConnectFailures = 9;
  metrics.pbxLoginsRefused = 10;
  metrics.pbxPushesRefused = 11;
  metrics.clientsArrived = 12;
  metrics.rawLogPendingBytes = 13;
  metrics.rawLogMissedBytes = 14;
  metrics.logLinesDropped = 15;
  metrics.lastReloadMs = 1798894802000;
  metrics.lastReloadApplied = false;
  const std::string text = FormatMetrics(metrics);
  // Each entry is a name, a type and a value parted by single spaces, which the loop below takes
  // apart. A new metric needs an entry here to be checked.
  const std::vector<std::string> samples{"process_start_time_seconds gauge 1798894000.250",
                                         "tarvex_pbx_connects_total counter 8",
                                         "tarvex_pbx_connect_failures_total counter 9",
                                         "tarvex_pbx_logins_refused_total counter 10",
                                         "tarvex_pbx_pushes_refused_total counter 11",
                                         "tarvex_client_arrivals_total counter 12",
                                         "tarvex_rawlog_pending_bytes gauge 13",
                                         "tarvex_rawlog_missed_bytes_total counter 14",
                                         "tarvex_log_lines_dropped_total counter 15",
                                         "tarvex_last_reload_successful gauge 0",
                                         "tarvex_last_reload_timestamp_seconds gauge 1798894802.000",
                                         "tarvex_pbx_connected gauge 1",
                                         "tarvex_pbx_bytes_total counter 1048576",
                                         "tarvex_pbx_last_byte_timestamp_seconds gauge 1798894801.005",
                                         "tarvex_clients gauge 2",
                                         "tarvex_clients_refused_total counter 3",
                                         "tarvex_clients_dropped_total counter 4",
                                         "tarvex_rawlog_bytes_total counter 5",
                                         "tarvex_rawlog_errors_total counter 6",
                                         "tarvex_catchup_bytes_total counter 7"};
  for (const std::string& sample : samples) {
    // For "tarvex_clients gauge 2" this gives the name tarvex_clients, then the type gauge and the
    // value 2.
    const std::string name = sample.substr(0, sample.find(' '));
    const std::string rest = sample.substr(name.size() + 1);
    const std::string type = rest.substr(0, rest.find(' '));
    const std::string value = rest.substr(type.size() + 1);
    // The space after the name keeps tarvex_clients from being found in the HELP line of
    // tarvex_clients_refused_total.
    EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
    // Searches for the TYPE line and its sample as one piece, so the sample must follow at once.
    // The newline at the end keeps a value of 1 from matching 10.
    EXPECT_NE(text.find("# TYPE " + name + " " + type + "\n" + name + " " + value + "\n"), std::string::npos)
        << text;
  }
  // The Prometheus text format wants the last line ended by a newline as well.
  EXPECT_EQ(text.back(), '\n');
}

// The labelled series: a departure count for every reason, and for each listed client
// what is known of it (its address escaped as a label value).
TEST(RelayMetricsText, LabelledSeriesCarryEveryReasonAndOnlyTheListedClients) {
  RelayMetrics metrics;
  // Ends in a quote and a backslash, both of which must be escaped inside a label value.
  metrics.version = "0.4.0+git20270104.1.abc\"\\";
  // The array is indexed by the reason's enumerator. The counts 1 to 5 all differ, so a reason
  // written under another's label is noticed.
  metrics.clientDepartures[static_cast<std::size_t>(ClientDepartureReason::kClosed)] = 1;
  metrics.clientDepartures[static_cast<std::size_t>(ClientDepartureReason::kFailed)] = 2;
  metrics.clientDepartures[static_cast<std::size_t>(ClientDepartureReason::kBacklog)] = 3;
  metrics.clientDepartures[static_cast<std::size_t>(ClientDepartureReason::kRefused)] = 4;
  metrics.clientDepartures[static_cast<std::size_t>(ClientDepartureReason::kMemory)] = 5;
  // An age of 0.0 is a known value and must be written as 0.000. The next two clients lack the
  // backlog, and the last lacks the age too, which is not the same as zero.
  metrics.listedClients.push_back({"10.0.0.2", true, 4096, 0.0});
  metrics.listedClients.push_back({"2001:db8::1", false, std::nullopt, 12.5});
  metrics.listedClients.push_back({"10.0.0.3", false, std::nullopt, std::nullopt});
  const std::string text = FormatMetrics(metrics);
  for (const char* line : {
           "tarvex_build_info{version=\"0.4.0+git20270104.1.abc\\\"\\\\\"} 1",
           "tarvex_client_departures_total{reason=\"closed\"} 1",
           "tarvex_client_departures_total{reason=\"failed\"} 2",
           "tarvex_client_departures_total{reason=\"backlog\"} 3",
           "tarvex_client_departures_total{reason=\"refused\"} 4",
           "tarvex_client_departures_total{reason=\"memory\"} 5",
           "tarvex_listed_client_connected{client=\"10.0.0.2\"} 1",
           "tarvex_listed_client_connected{client=\"2001:db8::1\"} 0",
           "tarvex_listed_client_connected{client=\"10.0.0.3\"} 0",
           "tarvex_listed_client_backlog_bytes{client=\"10.0.0.2\"} 4096",
           "tarvex_listed_client_cursor_age_seconds{client=\"10.0.0.2\"} 0.000",
           "tarvex_listed_client_cursor_age_seconds{client=\"2001:db8::1\"} 12.500",
       })
    EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  // What is not known is left out, not written as 0.
  EXPECT_EQ(text.find("tarvex_listed_client_backlog_bytes{client=\"2001:db8::1\"}"), std::string::npos);
  // The search starts at the backlog's TYPE line because the connected series rightly holds a
  // sample for this client. That series must therefore come before this line, and no later one may
  // name the client.
  EXPECT_EQ(text.find("{client=\"10.0.0.3\"} ", text.find("# TYPE tarvex_listed_client_backlog_bytes")),
            std::string::npos);
}

// The facts are carried in the labels and the sample's value is a constant 1. A missing name is an
// empty peer label here, where the status JSON writes null.
TEST(RelayMetricsText, TlsClientsCarryTheirProtocolAndCertificatesName) {
  RelayMetrics metrics;
  metrics.tlsClients.push_back(
      {"10.0.0.8", std::chrono::system_clock::time_point{}, 7, 0, false, "TLS1.3", "branch-01.example.net"});
  metrics.tlsClients.push_back(
      {"10.0.0.9", std::chrono::system_clock::time_point{}, 7, 0, false, "TLS1.2", ""});
  const std::string text = FormatMetrics(metrics);
  for (const char* line : {
           "# TYPE tarvex_tls_client_info gauge",
           "tarvex_tls_client_info{client=\"10.0.0.8\",protocol=\"TLS1.3\",peer=\"branch-01.example.net\"} 1",
           "tarvex_tls_client_info{client=\"10.0.0.9\",protocol=\"TLS1.2\",peer=\"\"} 1",
       })
    EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

TEST(MetricsAddressSetting, AcceptsNumericAddressesWithPortsAndNamesTheSettingOtherwise) {
  // Port 0 is allowed and lets the system pick a free port; 65535 is the highest there is.
  for (const char* good : {"", "127.0.0.1:9464", "0.0.0.0:0", "[::1]:9464", "[::]:65535"})
    EXPECT_NO_THROW(CheckMetricsAddress(good)) << good;
  // Covers a missing host or port, a port that is no number or too large, an IPv6 address without
  // brackets, an IPv4 address within them, a trailing space, and a host name, since only numeric
  // addresses count.
  for (const char* bad : {"9464", ":9464", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:99999", "::1:9464",
                          "[::1]", "host.example:9464", "127.0.0.1:9464 ", "[127.0.0.1]:9464"}) {
    try {
      CheckMetricsAddress(bad);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining addresses are still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      // With a start position of 0, rfind can match only at the very beginning, so this asks
      // whether the message starts with the setting's name.
      EXPECT_EQ(std::string(e.what()).rfind("Settings: [System] MetricsAddress: ", 0), 0u) << e.what();
    }
  }
  // The brackets only part the address from the port; the family shows that what lay within was
  // read as IPv6.
  const MetricsEndpoint v6 = ParseMetricsEndpoint("[::1]:9464");
  EXPECT_EQ(v6.address.ss_family, AF_INET6);
}

}  // namespace
}  // namespace tarvex::test
