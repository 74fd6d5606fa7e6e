// The texts of the status and the metrics: JSON that stays valid whatever a path or a
// reason holds, absent times and files as null, every metric with its HELP and TYPE;
// and the metrics addresses the settings accept.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/AdminServices.h"
#include "core/RelayStatus.h"
#include "platform/MetricsServer.h"

namespace tarvex::test {
namespace {

// The whole text is compared, so key order, spacing and the closing newline are pinned as well as
// the escapes. Any change to the object's layout has to be made here too.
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
  // The literal E2 82 followed by "a" is split in two because a hex escape takes every hex digit
  // after it, and "a" is one; joined, it would no longer be the byte 82 and a letter.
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
    SCOPED_TRACE(c.text);
    RelayStatus status;
    status.link.state = "closed";
    // The text sits inside a path, so each case also shows that reading resumes correctly: after a
    // cut-off sequence the following slash must survive.
    status.settings = "/home/a/" + c.text + "/tarvex.cfg";
    const std::string json = FormatStatusJson(status);
    const std::string key = "\"settings\": \"";
    const auto from = json.find(key);
    // Without the stop here, npos plus the key's length would wrap round to a small offset and the
    // comparison would run on an unrelated piece.
    ASSERT_NE(from, std::string::npos);
    // The settings are the object's last key, so the rest of the text is the value, its closing
    // quote, the brace and the newline.
    EXPECT_EQ(json.substr(from + key.size()), "/home/a/" + c.json + "/tarvex.cfg\"}\n");
  }
}

TEST(RelayStatusJson, TellsTimesInUtcAndBacklogsInWholeKilobytes) {
  RelayStatus status;
  status.link.state = "connected";
  status.link.since = WallTimeFromMs(1798894800000);  // 2027-01-02 13:00:00 UTC
  status.link.bytes = 5;
  // Half a second past 13:00:01; the fraction is dropped, not rounded up to :02.
  status.link.lastByte = WallTimeFromMs(1798894801500);
  // A backlog of 4095 bytes is one short of 4 KB, so rounding down gives 3 in both the JSON and
  // the lines.
  status.clients.push_back({"10.0.0.7", *WallTimeFromMs(1798894802000), 42, 4095, true});
  status.rawLog = {true, "/var/lib/tarvex/Tarvex-2027-01-02.log", 5, "Disk full"};
  const std::string json = FormatStatusJson(status);
  EXPECT_NE(json.find("\"since\": \"2027-01-02T13:00:00Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"last_byte\": \"2027-01-02T13:00:01Z\""), std::string::npos) << json;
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
  EXPECT_NE(lines.find("10.0.0.7 since "), std::string::npos) << lines;
  EXPECT_NE(lines.find(", 42 bytes sent, backlog 3 KB, catching up\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Raw log error: Disk full\n"), std::string::npos) << lines;
}

// The values differ from one another, so two metrics with swapped fields fail the test.
TEST(RelayMetricsText, EveryMetricHasItsHelpTypeAndOneSample) {
  RelayMetrics metrics;
  metrics.pbxConnected = true;
  metrics.pbxBytes = 1048576;
  // Five milliseconds past the second must print as .005; without zero padding it would read .5.
  metrics.lastByteMs = 1798894801005;
  metrics.clients = 2;
  metrics.clientsRefused = 3;
  metrics.clientsDropped = 4;
  metrics.rawLogBytes = 5;
  metrics.rawLogErrors = 6;
  metrics.catchUpBytes = 7;
  const std::string text = FormatMetrics(metrics);
  // Each entry is name, type and value, split at the spaces below.
  const std::vector<std::string> samples{"tarvex_pbx_connected gauge 1",
                                         "tarvex_pbx_bytes_total counter 1048576",
                                         "tarvex_pbx_last_byte_timestamp_seconds gauge 1798894801.005",
                                         "tarvex_clients gauge 2",
                                         "tarvex_clients_refused_total counter 3",
                                         "tarvex_clients_dropped_total counter 4",
                                         "tarvex_rawlog_bytes_total counter 5",
                                         "tarvex_rawlog_errors_total counter 6",
                                         "tarvex_catchup_bytes_total counter 7"};
  for (const std::string& sample : samples) {
    const std::string name = sample.substr(0, sample.find(' '));
    const std::string rest = sample.substr(name.size() + 1);
    const std::string type = rest.substr(0, rest.find(' '));
    const std::string value = rest.substr(type.size() + 1);
    EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
    // One search string spans both lines, so the sample must directly follow its TYPE line.
    EXPECT_NE(text.find("# TYPE " + name + " " + type + "\n" + name + " " + value + "\n"), std::string::npos)
        << text;
  }
  EXPECT_EQ(text.back(), '\n');
}

// IPv6 needs brackets to set its colons apart from the port's, and brackets round an IPv4 address
// are refused. Ports 0 and 65535 pass, 99999 does not.
TEST(MetricsAddressSetting, AcceptsNumericAddressesWithPortsAndNamesTheSettingOtherwise) {
  for (const char* good : {"", "127.0.0.1:9464", "0.0.0.0:0", "[::1]:9464", "[::]:65535"})
    EXPECT_NO_THROW(CheckMetricsAddress(good)) << good;
  for (const char* bad : {"9464", ":9464", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:99999", "::1:9464",
                          "[::1]", "host.example:9464", "127.0.0.1:9464 ", "[127.0.0.1]:9464"}) {
    try {
      CheckMetricsAddress(bad);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      // Searching backwards from position 0 can match only at the very start, so this checks the
      // message's prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Settings: [System] MetricsAddress: ", 0), 0u) << e.what();
    }
  }
  const MetricsEndpoint v6 = ParseMetricsEndpoint("[::1]:9464");
  EXPECT_EQ(v6.address.ss_family, AF_INET6);
}

}  // namespace
}  // namespace tarvex::test
