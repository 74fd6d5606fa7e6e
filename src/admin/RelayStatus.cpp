/*
 * Turns the relay's gathered state into text: a JSON document or plain lines for a status request,
 * and the Prometheus text format for a scrape. The formatters work only on the record they are
 * given; they take no lock and read no clock, so the caller hands them a finished copy. Strings
 * pass through the escaper of their format, JsonText for JSON and LabelValue for metric labels.
 * LinkHistory supplies the other side, noting when the link's state changed and dropping the last
 * failure once it connects.
 */
#include "admin/RelayStatus.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "pbx/PbxLink.h"

namespace tarvex {

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 to 4), or 0
// when the byte there starts none (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  // Reads past the end as 0, which lies in no continuation range, so a sequence cut short fails
  // the ordinary range tests without a length check of its own.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  const auto within = [](unsigned char b, unsigned char low, unsigned char high) {
    return b >= low && b <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only spell ASCII in two bytes. C3 A9
  // gives 2; C3 followed by a letter gives 0.
  if (within(lead, 0xC2, 0xDF)) return within(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (within(lead, 0xE0, 0xEF)) {
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    // E2 82 AC gives 3. ED A0 80, the first surrogate, gives 0 because A0 is above 9F.
    return within(byte(1), low, high) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (within(lead, 0xF0, 0xF4)) {
    // Overlong forms (F0) and code points past U+10FFFF (F4) are ruled out the same way.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    // F4 8F BF BF is U+10FFFF, the last code point, and gives 4; F4 90 would start U+110000 and
    // gives 0.
    return within(byte(1), low, high) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  // Reached by the lead bytes 80 to C1 and F5 to FF.
  return 0;
}

// A JSON string: UTF-8 as it is, every byte that is not part of well-formed UTF-8 (a
// folder name in another encoding, say) as U+FFFD, so the document is always valid.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  // The loop head does not advance; each branch must move at past what it has used, or the loop
  // would not end.
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t length = Utf8Length(text, at);
      if (length == 0) {
        out += "\\ufffd";
        // Skips just the one bad byte, so reading picks up again at the next: C3 28 becomes U+FFFD
        // and then "(".
        ++at;
      } else {
        out.append(text, at, length);
        at += length;
      }
      continue;
    }
    ++at;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// For fields where empty means there is nothing to tell; a reader then gets null and not "".
std::string JsonTextOrNull(const std::string& text) {
  return text.empty() ? "null" : JsonText(text);
}

// RFC 3339 in UTC: "2027-01-02T13:40:00Z".
std::string JsonTime(const std::optional<WallTime>& time) {
  // The quotes are part of the strftime format, so the result goes into the document as it is, and
  // null stays without quotes.
  if (!time) return "null";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "\"%Y-%m-%dT%H:%M:%SZ\"", &utc);
  return text;
}

// Uses the time zone of the relay's process, while the JSON form is in UTC. A missing time reads
// "never".
std::string LocalTimeText(const std::optional<WallTime>& time) {
  if (!time) return "never";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Number(std::uint64_t value) {
  return std::to_string(value);
}

}  // namespace

// A repeated state returns early, so since_ keeps the moment the state began. The test of since_
// lets the first call through even when it names the state the object starts with. The reason is
// cleared only on connecting, so the last failure stays visible through the waiting and connecting
// that follow it.
void LinkHistory::NoteState(LinkState state) {
  if (state == state_ && since_) return;
  state_ = state;
  since_ = std::chrono::system_clock::now();
  if (state == LinkState::kConnected) reason_.clear();
}

void LinkHistory::NoteClosed() {
  NoteState(LinkState::kClosed);
}

// The names are literals, so the pointer stays valid for good. A value outside the enumeration
// also reads "closed".
const char* LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kConnecting:
      return "connecting";
    case LinkState::kWaiting:
      return "waiting";
    case LinkState::kConnected:
      return "connected";
    case LinkState::kLoginFailed:
      return "login failed";
    case LinkState::kClosed:
    default:
      return "closed";
  }
}

// Zero or less stands for an event that has not happened. It becomes an empty time, which the
// formatters write as null or "never" and not as a date in 1970.
std::optional<WallTime> WallTimeFromMs(std::int64_t ms) {
  if (ms <= 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

// Builds the document by hand, so every string must go through JsonText or JsonTextOrNull and
// every time through JsonTime to keep it valid.
std::string FormatStatusJson(const RelayStatus& status) {
  const RelayStatus::Link& link = status.link;
  std::string out = "{\"link\": {\"state\": " + JsonText(link.state) +
                    ", \"since\": " + JsonTime(link.since) + ", \"reason\": " + JsonTextOrNull(link.reason) +
                    ", \"bytes\": " + Number(link.bytes) + ", \"last_byte\": " + JsonTime(link.lastByte) +
                    "}, \"clients\": [";
  bool first = true;
  for (const ClientSnapshot& client : status.clients) {
    // The comma goes before every client but the first, so no clients give "[]" and there is none
    // after the last.
    if (!first) out += ", ";
    first = false;
    // The backlog is in whole KB, rounded down: 1023 bytes show as 0 and 2047 as 1. The byte
    // counts are exact.
    out += "{\"address\": " + JsonText(client.address) + ", \"since\": " + JsonTime(client.since) +
           ", \"bytes_sent\": " + Number(client.bytesSent) +
           ", \"backlog_kb\": " + Number(client.backlog / 1024) +
           ", \"catching_up\": " + (client.catchingUp ? "true" : "false");
    // A client without TLS has no "tls" key at all. One with TLS but no peer name has the key,
    // with "peer" null.
    if (!client.tlsProtocol.empty())
      out += ", \"tls\": {\"protocol\": " + JsonText(client.tlsProtocol) +
             ", \"peer\": " + JsonTextOrNull(client.peerName) + "}";
    out += "}";
  }
  const RelayStatus::RawLog& rawLog = status.rawLog;
  // A null size means there is no file, which keeps it apart from a file of 0 bytes.
  out += "], \"raw_log\": {\"file\": " + JsonTextOrNull(rawLog.file) +
         ", \"size\": " + (rawLog.file.empty() ? std::string("null") : Number(rawLog.size)) +
         ", \"error\": " + JsonTextOrNull(rawLog.error) + "}, \"settings\": " + JsonText(status.settings) +
         "}\n";
  return out;
}

// The same record for a person to read. It adds the link's input, which the JSON leaves out, and
// leaves out lines that would be empty, such as the last failure.
std::string FormatStatusLines(const RelayStatus& status) {
  const RelayStatus::Link& link = status.link;
  std::string out = "Input: " + link.input + "\n";
  out += "State: " + link.state + (link.since ? " since " + LocalTimeText(link.since) : std::string()) + "\n";
  if (!link.reason.empty()) out += "Last failure: " + link.reason + "\n";
  out += "From the PBX: " + Number(link.bytes) + " bytes, the last at " + LocalTimeText(link.lastByte) + "\n";
  out += "Clients: " + std::to_string(status.clients.size()) + "\n";
  for (const ClientSnapshot& client : status.clients) {
    out += "  " + client.address + " since " + LocalTimeText(client.since) + ", " + Number(client.bytesSent) +
           " bytes sent, backlog " + Number(client.backlog / 1024) + " KB, " +
           (client.catchingUp ? "catching up" : "live");
    if (!client.tlsProtocol.empty())
      out += ", " + client.tlsProtocol + (client.peerName.empty() ? std::string() : " as " + client.peerName);
    out += "\n";
  }
  const RelayStatus::RawLog& rawLog = status.rawLog;
  // "Off" needs both the switch off and no file. A log switched off after writing still shows its
  // file and size, with "(off now)"; one switched on without a file yet says that nothing is
  // written.
  if (!rawLog.enabled && rawLog.file.empty()) {
    out += "Raw log: off\n";
  } else {
    out += "Raw log: " +
           (rawLog.file.empty() ? std::string("nothing written yet")
                                : rawLog.file + ", " + Number(rawLog.size) + " bytes") +
           (rawLog.enabled ? "" : " (off now)") + "\n";
  }
  if (!rawLog.error.empty()) out += "Raw log error: " + rawLog.error + "\n";
  out += "Settings: " + status.settings + "\n";
  return out;
}

// The counterpart of WallTimeFromMs. The wall clock can be set forward or back, so this suits time
// stamps and not the measuring of durations.
std::int64_t WallMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// These names become the reason label of tarvex_client_departures_total, so changing one starts a
// new series for whoever reads the metrics. Without a default case the compiler can warn when a
// new enumerator has no name.
const char* ClientDepartureReasonName(ClientDepartureReason reason) {
  switch (reason) {
    case ClientDepartureReason::kClosed:
      return "closed";
    case ClientDepartureReason::kFailed:
      return "failed";
    case ClientDepartureReason::kBacklog:
      return "backlog";
    case ClientDepartureReason::kRefused:
      return "refused";
    case ClientDepartureReason::kMemory:
      return "memory";
  }
  return "closed";
}

namespace {

// Milliseconds since 1970 as seconds with three decimals.
std::string SecondsText(std::int64_t ms) {
  char text[32];
  // Whole numbers keep it exact: 1007 gives "1.007" and 0 gives "0.000". The three-digit padding
  // is what keeps 1007 from reading as "1.7". Expects ms not to be negative, since the remainder
  // would carry a sign of its own.
  std::snprintf(text, sizeof text, "%" PRId64 ".%03d", ms / 1000, static_cast<int>(ms % 1000));
  return text;
}

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& value) {
  std::string out;
  // Goes character by character, so a backslash added here is not escaped again: a"b becomes a\"b.
  // Other bytes pass unchanged.
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The exposition text being written: each family's HELP and TYPE lines, then its samples.
struct MetricsText {
  // Labelled samples are appended here directly by the functions below, right after the Family
  // call they belong to.
  std::string out;
  // Call once for each name and before its samples, as the format allows one HELP and one TYPE
  // line per family. The help text is written as given, so it must hold no line feed or backslash.
  void Family(const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // A family of one sample without labels.
  void Metric(const char* name, const char* type, const char* help, const std::string& value) {
    Family(name, type, help);
    out += std::string(name) + " " + value + "\n";
  }
};

// The build, the start and the PBX link.
void AddBuildAndPbx(MetricsText& text, const RelayMetrics& m) {
  text.Family("tarvex_build_info", "gauge", "The running build: its version in the label, the value 1.");
  // The version is text and a sample must be a number, so it travels in the label beside a
  // constant 1.
  text.out += "tarvex_build_info{version=\"" + LabelValue(m.version) + "\"} 1\n";
  text.Metric("process_start_time_seconds", "gauge", "When the relay started, in seconds since 1970.",
              SecondsText(m.startMs));
  text.Metric("tarvex_pbx_connected", "gauge", "Whether the PBX link is connected (1) or not (0).",
              m.pbxConnected ? "1" : "0");
  text.Metric("tarvex_pbx_bytes_total", "counter", "Bytes received from the PBX since the start.",
              Number(m.pbxBytes));
  text.Metric("tarvex_pbx_last_byte_timestamp_seconds", "gauge",
              "When the last byte came from the PBX, in seconds since 1970 (0: none yet).",
              SecondsText(m.lastByteMs));
  text.Metric("tarvex_pbx_connects_total", "counter",
              "Connections to the PBX made (after the login, where one is asked).", Number(m.pbxConnects));
  text.Metric("tarvex_pbx_connect_failures_total", "counter", "Attempts to reach the PBX that failed.",
              Number(m.pbxConnectFailures));
  text.Metric("tarvex_pbx_logins_refused_total", "counter", "Logins the PBX refused.",
              Number(m.pbxLoginsRefused));
  text.Metric("tarvex_pbx_pushes_refused_total", "counter",
              "Connections to the PBX port from an address other than the PBX's, closed at once.",
              Number(m.pbxPushesRefused));
}

// The client port: connections, refusals, drops, departures by reason.
void AddClients(MetricsText& text, const RelayMetrics& m) {
  text.Metric("tarvex_clients", "gauge", "Client programs connected now.", std::to_string(m.clients));
  text.Metric("tarvex_client_arrivals_total", "counter",
              "Client connections taken (the allow list let them in).", Number(m.clientsArrived));
  text.Metric("tarvex_clients_refused_total", "counter", "Client connections the allow list refused.",
              Number(m.clientsRefused));
  text.Metric("tarvex_clients_dropped_total", "counter",
              "Clients disconnected because they fell too far behind.", Number(m.clientsDropped));
  text.Family("tarvex_client_departures_total", "counter",
              "Client connections that ended, by reason: closed by the client, failed, dropped for its "
              "backlog, refused by a new allow list, dropped when memory ran out.");
  // Writes every reason, those at 0 too, so each series exists before its first departure. The
  // loop number is both the index into the counts and the enumerator, so the enumeration must
  // count from 0 without gaps up to kClientDepartureReasons.
  for (std::size_t reason = 0; reason < kClientDepartureReasons; ++reason)
    text.out += std::string("tarvex_client_departures_total{reason=\"") +
                ClientDepartureReasonName(static_cast<ClientDepartureReason>(reason)) + "\"} " +
                Number(m.clientDepartures[reason]) + "\n";
}

// Each catch-up client of the list, labelled with its address.
void AddListedClients(MetricsText& text, const RelayMetrics& m) {
  // The list is walked once for each family and not once in all, because the format wants the
  // samples of a family together under their HELP and TYPE lines.
  text.Family("tarvex_listed_client_connected", "gauge",
              "Whether a catch-up client of the list is connected.");
  for (const ListedClientSnapshot& client : m.listedClients)
    text.out += "tarvex_listed_client_connected{client=\"" + LabelValue(client.address) + "\"} " +
                (client.connected ? "1" : "0") + "\n";
  text.Family("tarvex_listed_client_backlog_bytes", "gauge",
              "Bytes a catch-up client of the list has yet to get: from the raw log and queued for it.");
  // A client whose backlog is not known gets no sample. A 0 would claim that it has every byte.
  for (const ListedClientSnapshot& client : m.listedClients)
    if (client.backlogBytes)
      text.out += "tarvex_listed_client_backlog_bytes{client=\"" + LabelValue(client.address) + "\"} " +
                  Number(*client.backlogBytes) + "\n";
  text.Family(
      "tarvex_listed_client_cursor_age_seconds", "gauge",
      "Seconds since a catch-up client's cursor last moved while it is behind (0: it has every byte).");
  // Left out in the same way when there is no age; a known one is written with three decimals, so
  // 12.5 reads "12.500".
  for (const ListedClientSnapshot& client : m.listedClients)
    if (client.cursorAgeSeconds) {
      char age[32];
      std::snprintf(age, sizeof age, "%.3f", *client.cursorAgeSeconds);
      text.out += "tarvex_listed_client_cursor_age_seconds{client=\"" + LabelValue(client.address) + "\"} " +
                  age + "\n";
    }
}

// Each client connected over TLS, labelled with its address, protocol and verified name.
void AddTlsClients(MetricsText& text, const RelayMetrics& m) {
  text.Family("tarvex_tls_client_info", "gauge",
              "A client connected over TLS, with its protocol and the name of its verified certificate.");
  // The value is always 1 and the facts are in the labels. A client that leaves the list takes its
  // series with it, and one without a peer name has an empty peer label.
  for (const ClientSnapshot& client : m.tlsClients)
    text.out += "tarvex_tls_client_info{client=\"" + LabelValue(client.address) + "\",protocol=\"" +
                LabelValue(client.tlsProtocol) + "\",peer=\"" + LabelValue(client.peerName) + "\"} 1\n";
}

// The raw log's writes, waiting bytes, misses and failures.
void AddRawLog(MetricsText& text, const RelayMetrics& m) {
  text.Metric("tarvex_rawlog_bytes_total", "counter", "Bytes written to the raw log.", Number(m.rawLogBytes));
  text.Metric("tarvex_rawlog_errors_total", "counter", "Failed writes to the raw log.",
              Number(m.rawLogErrors));
  text.Metric("tarvex_rawlog_pending_bytes", "gauge", "Bytes waiting to be written to the raw log.",
              Number(m.rawLogPendingBytes));
  text.Metric("tarvex_rawlog_missed_bytes_total", "counter",
              "Bytes the raw log missed because too much waited to be written.", Number(m.rawLogMissedBytes));
  // Tells the present state, while the error counter above only grows; after a recovery this
  // returns to 0 and the counter keeps its value.
  text.Metric("tarvex_rawlog_failing", "gauge",
              "Whether the raw log is on and cannot be written now (1) or is written or off (0).",
              m.rawLogFailing ? "1" : "0");
}

// Catch-up bytes, dropped log lines and the last reload.
void AddCatchUpLogAndReload(MetricsText& text, const RelayMetrics& m) {
  text.Metric("tarvex_catchup_bytes_total", "counter", "Bytes sent to catching-up clients from the raw log.",
              Number(m.catchUpBytes));
  text.Metric("tarvex_log_lines_dropped_total", "counter",
              "System log lines dropped because their reader (the journal) fell behind.",
              Number(m.logLinesDropped));
  text.Metric("tarvex_last_reload_successful", "gauge",
              "Whether the last reload of the settings applied them (1) or was refused (0); 1 before any.",
              m.lastReloadApplied ? "1" : "0");
  text.Metric("tarvex_last_reload_timestamp_seconds", "gauge",
              "When the settings were last reloaded, in seconds since 1970 (0: not yet).",
              SecondsText(m.lastReloadMs));
}

}  // namespace

// The order of the calls is the order of the families in the answer. Families whose lists are
// empty still get their HELP and TYPE lines, just no samples.
std::string FormatMetrics(const RelayMetrics& m) {
  MetricsText text;
  AddBuildAndPbx(text, m);
  AddClients(text, m);
  AddListedClients(text, m);
  AddTlsClients(text, m);
  AddRawLog(text, m);
  AddCatchUpLogAndReload(text, m);
  return text.out;
}

}  // namespace tarvex
