/*
 * Prints the whole --help text to a stream the caller supplies: usage, options, settings file and
 * closing notes, in that order. Two constant tables hold the options and the settings, and one
 * routine lays out both, so adding a row needs no layout code. The text around the tables is
 * printf formats into which the program name and the paths from a Paths object are inserted.
 * Nothing is kept between calls. Defaults, limits and exit codes are plain text here, not read
 * from the code that applies them, so a change there needs the matching words changed here too.
 */
#include "app/HelpText.h"

#include <cstring>
#include <span>
#include <string_view>

#include "platform/Paths.h"

namespace tarvex {
namespace {

// One option or setting: its name, and its text, one line of it per '\n'.
struct HelpRow {
  // Must not be null, even in a section row, because PrintRows measures it with strlen. In the
  // settings table the name includes "=" and the default value, so a longer default can push the
  // row's text onto the next line.
  const char* name;
  // Lines are separated by '\n', not ended by it: a '\n' after the last line would print one more
  // line of nothing but padding. Each line is printed as it stands and never wrapped, so its
  // length is fixed in the table.
  const char* text;
};

// The column the options' texts start in (after two spaces), and the settings'.
constexpr int kOptionColumn = 16;
// A name shares its line with the text only when it has at most 23 characters.
// KeepHalfClosedClients=0 has exactly 23 and is followed by a single space;
// MaxClientBacklogKB=65536 has 24 and stands on a line of its own.
constexpr int kSettingColumn = 24;

// The options, in the order --help lists them.
constexpr HelpRow kOptionHelp[] = {
    {"--headless",
     "run without windows. Every system-log message and every\n"
     "change of the status text goes to standard output as a line\n"
     "  YYYY-MM-DD HH:MM:SS <kind> <text>\n"
     "with kind message, state, error or status; when standard\n"
     "output is the systemd journal (JOURNAL_STREAM names it),\n"
     "<3>, <5> or <6> (the priority) instead of the date and time."},
    {"--print-log", "with the window: write the same lines to standard output too"},
    {"--config FILE",
     "use FILE as the settings file; its folder becomes the\n"
     "settings folder"},
    {"--set-password",
     "read the PBX password from standard input (one line; typed\n"
     "without echo at a terminal), store it as described below and\n"
     "remove any Password key from the settings file; an empty\n"
     "line removes it. With --headless (and always in a build\n"
     "without windows): in the owner-only file, which the\n"
     "program without windows reads"},
    {"--check-config",
     "read the settings file as start-up would and make every\n"
     "check start-up makes (numbers, ports, AllowClients,\n"
     "CatchUpClients and its need of the raw log), without binding\n"
     "a port or touching the locks, the raw log or the cursors;\n"
     "print the lines start-up would print on standard error and\n"
     "exit 0 when it would start, 1 when not (the service units\n"
     "run it before a reload); also 1 for a line that names no\n"
     "setting (with the nearest one), a missing file, and a\n"
     "ForceClientIPaddr this host does not have"},
    {"--status",
     "ask the copy that runs with the settings file what it does\n"
     "(without --config: every running copy it finds, the\n"
     "packaged units' under /var/lib/tarvex/ and the user's own,\n"
     "one block each):\n"
     "the input, its state and since when, the last failure, the\n"
     "bytes from the PBX; each client (address, since, bytes sent,\n"
     "backlog, catching up or live); the raw log. Asked over an\n"
     "owner-only socket in the state folder (status/<file>.socket);\n"
     "exit 0 when answered, 3 when no copy runs with the file,\n"
     "else 1"},
    {"--json", "with --status: the same as one JSON object"},
    {"--help", "show this help and exit"},
    {"--version", "show the version and exit"},
};

// The settings file's sections and keys with their defaults; a row without a text is a
// section.
constexpr HelpRow kSettingHelp[] = {
    {"[PBX]", nullptr},
    {"PbxInput=connect",
     "how the PBX hands out its records: connect (dial\n"
     "PbxIPaddr:PbxIPport), listen (the PBX connects to\n"
     "PbxIPport and pushes; only PbxIPaddr is accepted)\n"
     "or serial (a serial line, SerialDevice)"},
    {"PbxIPaddr=127.0.0.1", "address or host name of the PBX's SMDR port"},
    {"PbxIPport=23",
     "TCP port of the SMDR port (listen: the port to\n"
     "listen on)"},
    {"SerialDevice=",
     "serial: the device, e.g. /dev/ttyUSB0 or a\n"
     "/dev/serial/by-id/ link; opened again every 3 s\n"
     "when it fails"},
    {"SerialSpeed=9600", "serial: bits per second, 50 to 4000000"},
    {"SerialFormat=8N1", "serial: data bits 5-8, parity N/E/O, stop bits 1-2"},
    {"SerialFlow=none", "serial: none, xonxoff or rtscts"},
    {"LoginRequired=0",
     "1: answer the PBX's login and password prompts\n"
     "(connect, serial)"},
    {"Login=SMDR", "login name sent to the PBX"},
    {"LoginRefusedWords=WRONG,BAD,INCORRECT,DENIED,INVALID", "words that make the PBX's reply a refusal"},
    {"IPreconnect=1",
     "1: reconnect after IPreconnectDelay minutes\n"
     "without data"},
    {"IPreconnectDelay=15", "minutes"},
    {"StayConnected=0",
     "1: keep the link open from start-up on, with or\n"
     "without clients"},
    {"NoDataAlarmMinutes=0",
     "N: an error line when no byte came for N minutes\n"
     "while the link is open or trying to reach the\n"
     "PBX, and a line when bytes return; 0: off"},
    {"[Clients]", nullptr},
    {"ForceClientIPaddr=",
     "address to listen on for clients; empty: the\n"
     "address this computer's host name resolves to\n"
     "(0.0.0.0: all)"},
    {"ClientIPport=4000", "TCP port for client programs (0: any free port)"},
    {"AllowClients=",
     "who may connect: addresses and CIDR ranges,\n"
     "comma-separated (192.168.10.0/24, 10.1.2.3, ::1);\n"
     "empty: everyone. A reload that takes an address\n"
     "off closes its connections."},
    {"CatchUpClients=",
     "single addresses, comma-separated, that get the\n"
     "records they missed while away, from the raw log,\n"
     "when they connect again (needs RawLogEnabled=1;\n"
     "keeps the link open like StayConnected=1); their\n"
     "places are kept in NAME.cursors in the state folder"},
    {"SendTo=",
     "HOST:PORT targets, comma-separated (10.0.0.5:9000,\n"
     "[2001:db8::5]:9000, collector.example.com:9000),\n"
     "that Tarvex dials and sends the stream to, again\n"
     "every 3 s while one cannot be reached; with the\n"
     "raw log on, each catches up under its name after\n"
     "an outage (keeps the link open like StayConnected=1)"},
    {"MaxClientBacklogKB=65536",
     "kilobytes a client may fall behind (at least 64)\n"
     "before it is disconnected"},
    {"KeepHalfClosedClients=0",
     "1: a client that ends only its sending side keeps\n"
     "receiving until it closes or resets (a closed one\n"
     "stays counted until the next bytes or keep-alive);\n"
     "0: that end is its departure"},
    {"[System]", nullptr},
    {"RawLogEnabled=0",
     "1: append the stream to Tarvex-YYYY-MM-DD.log, one\n"
     "file per day"},
    {"RawLogFolder=",
     "folder of those files; empty: the state folder.\n"
     "One running copy per folder (tarvex-raw-log.lock)"},
    {"RawLogKeepDays=0",
     "N: delete those files dated more than N days back\n"
     "(at start-up and after each midnight); 0: keep all"},
    {"RawLogBacklogMB=64",
     "megabytes that may wait to be written to the raw\n"
     "log (a full disk; at least 1); past it the raw log\n"
     "misses bytes and says how many, while clients are\n"
     "served throughout"},
    {"MetricsAddress=",
     "numeric address and port (127.0.0.1:9464, [::1]:9464)\n"
     "serving GET /metrics (Prometheus text format) to a\n"
     "monitoring system; read at start-up; empty: off"},
    {"AskBeforeExit=1",
     "window: closing it or Exit while clients are\n"
     "connected asks first (0: never; \"Don't ask again\"\n"
     "writes 0)"},
    {"CloseToTray=0",
     "window: 1: closing it while clients are connected\n"
     "hides it to the tray, where the desktop has one"},
    {"NotifyWhenHidden=1",
     "window: a notification when the PBX link drops or\n"
     "comes back while it is hidden (at most one a minute)"},
    {"WindowGeometry=",
     "window: X,Y,WIDTH,HEIGHT where it last closed;\n"
     "empty: the designed place and size"},
};

// Writes rows as two columns, the names indented by two spaces and padded to column; a
// name that leaves no room has its text start on the next line.
void PrintRows(std::FILE* out, std::span<const HelpRow> rows, int column) {
  for (const HelpRow& row : rows) {
    // Equal length counts as no room, since padding to column would then add no space and the name
    // would run into its text. The cast avoids comparing a signed with an unsigned number; column
    // is expected to be positive.
    const bool ownLine = row.text == nullptr || std::strlen(row.name) >= static_cast<std::size_t>(column);
    if (ownLine) std::fprintf(out, "  %s\n", row.name);
    // A section is finished once its name is printed. This has to come before the string_view
    // below, which may not be built from a null pointer.
    if (row.text == nullptr) continue;
    std::string_view text = row.text;
    // first says whether the name still has to go in front of the text. It starts false when the
    // name already has its own line, so that the first text line is padded like a continuation.
    // There is no loop condition: the break after the last line ends it, and an empty text still
    // prints one line.
    for (bool first = !ownLine;; first = false) {
      const std::size_t end = text.find('\n');
      // Without a further '\n', end is npos and substr takes all that is left, so the last line
      // needs no case of its own.
      const std::string_view line = text.substr(0, end);
      // The name, or an empty string on continuation lines, is padded to column, so with the two
      // leading spaces the text starts after 18 characters for options and 26 for settings. The
      // line is a slice of the table's text with no terminator of its own; the precision stops the
      // output at its end. Both * arguments must be int, hence the cast.
      std::fprintf(out, "  %-*s%.*s\n", column, first ? row.name : "", static_cast<int>(line.size()),
                   line.data());
      // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed
      // and the last line would repeat forever.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
}

void PrintUsage(std::FILE* out, const char* name) {
  // name is passed once for each of the five %s; a new usage line that shows the program name
  // needs one more argument.
  std::fprintf(out,
               "Usage: %s [--headless | --print-log] [--config FILE]\n"
               "       %s --set-password [--headless] [--config FILE]\n"
               "       %s --check-config [--config FILE]\n"
               "       %s --status [--json] [--config FILE]\n"
               "       %s --help | --version\n"
               "\n"
               "Tarvex is the one reader of a telephone exchange's (PBX) call-record (SMDR)\n"
               "port. It passes every byte the PBX sends, unchanged and in order, to every\n"
               "client program connected to its own TCP port, opens the PBX link while at\n"
               "least one client is connected (or always), and can keep a raw copy of the\n"
               "stream in one file per day.\n"
               "\n",
               name, name, name, name, name);
}

// Shows the path that paths holds, then spells out the default location from name alone, so the
// two can differ when another file was chosen.
void PrintSettingsFile(std::FILE* out, const char* name, const Paths& paths) {
  // The first %s takes the path, the other four the name, as folder and file name in two spellings
  // of the default. As an argument rather than part of the format, a path containing a percent
  // sign prints unchanged.
  std::fprintf(out,
               "Settings file (read at start-up, and again on SIGHUP without windows):\n"
               "  %s\n"
               "(without --config: $XDG_CONFIG_HOME/%s/%s.cfg,\n"
               "by default ~/.config/%s/%s.cfg)\n"
               "An INI file; missing keys take the default shown:\n",
               paths.SettingsFile().c_str(), name, name, name, name);
  // The heading above ends in a colon and announces the defaults, so the table follows it
  // directly, without a blank line.
  PrintRows(out, kSettingHelp, kSettingColumn);
  // The two ports differ in range because the table gives ClientIPport=0 a meaning, any free port.
  // By this text PbxIPport=0 falls back to 23 with an error line, while ClientIPport=70000 stops
  // start-up.
  std::fprintf(out,
               "UTF-8 byte-order marks are accepted. A number that cannot be read, or a PBX\n"
               "port outside 1-65535, gives the default and an error line naming it; a\n"
               "ClientIPport that cannot be read or is outside 0-65535 stops start-up (and a\n"
               "reload).\n"
               "\n");
}

// The signal paragraph repeats in words what RunHeadless in ConsoleServices.cpp does with its
// signal set, so the two have to change together. The exit codes of --status and --check-config
// are told in their option rows instead.
void PrintNotes(std::FILE* out, const Paths& paths) {
  std::fprintf(out,
               "The PBX password is kept in the owner-only file\n"
               "  %s\n"
               "which the program without windows reads (it never asks D-Bus); the window\n"
               "keeps it in the desktop's Secret Service where one answers, else in that file.\n"
               "A Password key in [PBX] is read as well, but --set-password (or the setup\n"
               "dialog) moves it out of the file.\n"
               "\n"
               "Signals: SIGINT, SIGTERM and SIGQUIT shut down in order; without windows\n"
               "SIGHUP reads the settings file again and applies what can change while\n"
               "running (with the window it shuts down), and SIGUSR1, SIGUSR2 and SIGALRM\n"
               "are ignored. See man tarvex.\n"
               "\n"
               "One copy runs per settings file: a second start with the same file (or\n"
               "another name of it) says that Tarvex is already running with it and ends.\n"
               "The lock is the file's name plus \".lock\", in the state folder:\n"
               "$STATE_DIRECTORY where systemd sets it, else beside the settings file.\n"
               "\n"
               "Exit status: 0 after SIGINT, SIGTERM or SIGQUIT, 1 when start-up fails (for\n"
               "example the client port cannot be bound, the settings file cannot be read,\n"
               "AllowClients or CatchUpClients is malformed, CatchUpClients is set with raw\n"
               "logging off, or another copy runs with the same settings file or writes the\n"
               "same raw log folder), 2 on a usage error.\n"
               "--set-password exits 0 when the password was stored, 1 when it was not.\n",
               paths.SecretFallbackFile().c_str());
}

}  // namespace

// withWindows only decides the closing line: the rows about the window are listed in either case.
void PrintHelp(std::FILE* out, const std::string& programName, const Paths& paths, bool withWindows) {
  PrintUsage(out, programName.c_str());
  std::fprintf(out, "Options:\n");
  PrintRows(out, kOptionHelp, kOptionColumn);
  // PrintRows adds no blank line after a table, so the gap before the next part is made here;
  // PrintUsage ends with its own.
  std::fprintf(out, "\n");
  PrintSettingsFile(out, programName.c_str(), paths);
  PrintNotes(out, paths);
  // The leading newline sets this line apart, as the notes end without a blank line.
  if (!withWindows) std::fprintf(out, "\nThis build has no windows: run it with --headless.\n");
}

}  // namespace tarvex
