// tarvex-pbxsim: a telephone exchange's SMDR output. By default it listens for TCP
// readers and sends each one call records (or a replayed file, or a byte pattern),
// optionally after a login dialogue. With --push it connects out to a collector and
// pushes them, reconnecting as an exchange does; with --serial it plays a serial line
// on a pseudo-terminal, paced at the line's speed. For tests, demos, benchmarks, and
// for pointing call-accounting software at something that behaves like an exchange.
//
// Threads: the main thread accepts (or connects, or watches the line for a reader) and
// watches for SIGINT/SIGTERM (through a signalfd, so there is no signal handler and no
// global state); one thread serves each connection and is joined by the main thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Chosen in ParseArgs and acted on in RecordMaker. A new value needs a name in ParseArgs and a
// case in RecordMaker::Next(), which otherwise falls through to an empty string.
enum class Layout { Printer, Fixed90, Csv };

// How the records leave: to TCP readers that connect, pushed to a collector, or on a
// serial line (a pseudo-terminal).
enum class Output { Listen, Push, Serial };

// A serial line's character frame, e.g. 8N1.
struct LineFormat {
  int dataBits = 8;
  char parity = 'N';
  int stopBits = 1;
  // Start bit, data bits, parity bit, stop bits: what one character takes on the line.
  int BitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

struct Options {
  std::string bind = "127.0.0.1";
  int port = 2300;
  bool login = false;
  std::string loginName;
  std::string password;
  std::string loginPrompt = "LOGIN:";
  std::string passwordPrompt = "PASSWORD:";
  std::string rejectText = "WRONG PASSWORD";
  std::string acceptText;
  Layout layout = Layout::Printer;
  double rate = 1.0;
  long long count = 0;  // 0: no limit
  std::string replayFile;
  long long burst = -1;  // -1: no burst
  // With --write-size: the burst in writes of minWrite to maxWrite bytes, writeGapMicros apart.
  long long minWrite = 0;  // 0: as large as the socket takes
  long long maxWrite = 0;
  long long writeGapMicros = 0;
  bool stamp = false;
  double silence = 0;
  long long closeAfter = 0;  // 0: never
  std::string recordInput;
  std::string recordOutput;
  unsigned seed = 1;
  bool quiet = false;
  Output output = Output::Listen;
  std::string pushHost;
  std::string pushPort;
  double retrySeconds = 3;
  std::string serialLink;
  long long baud = 9600;
  std::string formatText = "8N1";
  LineFormat format;
};

const char* kHelp = R"(Usage: tarvex-pbxsim [OPTIONS]

A PBX's SMDR output: call records, a replayed file or a test byte pattern, optionally
after a login dialogue, in one of three ways an exchange hands them out:
  - it listens for TCP readers and serves each connection (the default). The first
    line on standard output is "listening on ADDRESS:PORT" (the port actually bound,
    so --port 0 picks a free one);
  - --push HOST:PORT: it connects out to a collector and pushes the records; when the
    connection is refused or dropped it says so on standard error and connects again
    after --retry seconds, as an exchange does;
  - --serial: it plays a serial line on a pseudo-terminal. The first line on standard
    output is the terminal's device path (e.g. /dev/pts/7), to give the reader. The
    records start when a reader opens the line and stop when it closes it (the next
    reader starts afresh); they are written as a line of --baud and --format carries
    them: one character each bits-per-character / baud seconds, in small slices.
SIGINT or SIGTERM ends it cleanly (status 0).

Listening (the default):
  --bind ADDRESS        address to listen on (default 127.0.0.1; 0.0.0.0 for all)
  --port PORT           TCP port (default 2300; 0 = a free port, named in the first line)

Pushing:
  --push HOST:PORT      connect to HOST:PORT ([ADDRESS]:PORT for IPv6) and push
  --retry SECONDS       wait this long (decimal) before connecting again after a refusal
                        or a dropped connection (default 3)

Serial line:
  --serial              create a pseudo-terminal pair, set it raw and write to it
  --serial-link PATH    also make PATH a symbolic link to the terminal (as the links in
                        /dev/serial/by-id are); an existing link is replaced, anything
                        else there is left alone and is an error; removed at the end
  --baud N              line speed in bits per second, 50 to 4000000 (default 9600)
  --format FORMAT       data bits 5-8, parity N/E/O, stop bits 1-2 (default 8N1); with
                        the start bit this gives the bits per character, so 9600 8N1
                        carries 960 characters a second

Login dialogue (off unless --login is given):
  --login NAME          ask for a login name and expect NAME
  --password PW         expected password (default empty)
  --login-prompt TEXT   login prompt, sent without a line end (default "LOGIN:")
  --password-prompt TEXT  password prompt, sent without a line end (default "PASSWORD:")
  --reject-text TEXT    sent with CR LF after a wrong name or password, then the
                        connection is closed (default "WRONG PASSWORD")
  --accept-text TEXT    sent with CR LF after a right login (default: nothing)
  Each answer is read up to its LF (a CR before it is dropped); 30 s at most each.

What is sent (after the login, then after --silence):
  --layout NAME         record layout: printer (80 columns, header and rule first),
                        fixed90 (90 columns) or csv (one record per call segment)
                        (default printer); every line ends with CR LF
  --rate N              records (or replayed lines) per second, a decimal number;
                        0 = as fast as the socket (or the line) takes them
                        (default 1)
  --count N             records (or lines) per connection, then silence with the
                        connection kept open (default 0 = no end)
  --seed N              seed of the record generator (default 1); each connection
                        starts the generator afresh, so it gets the same calls
  --replay FILE         send FILE's lines, each exactly as in the file (its own
                        line end included), at --rate, once per connection
  --burst BYTES         send BYTES bytes of the test pattern as fast as it goes,
                        then stay silent: byte i (from 0, per connection) is
                        (i + i / 256) mod 256, so every 256-byte block holds all
                        256 values and a lost or repeated block is noticed
  --write-size N[-M]    send the burst in writes of N bytes (or of N to M, picked at
                        random), each a TCP segment of its own, as a serial line's
                        converter or a chatty exchange hands them over
  --write-gap MICROS    with --write-size: wait this long between writes (a busy
                        wait, so gaps of a few microseconds hold) (default 0)
  --stamp               instead of call records, send time-stamped lines at --rate:
                        "STAMP <n> <t>" padded with blanks to 78 columns, CR LF,
                        n counting from 0 per connection, t the moment of sending
                        in microseconds of this machine's steady clock
                        (CLOCK_MONOTONIC), so a reader on the same machine can
                        measure each line's delay; on a serial line, t is the
                        moment the line's last character is due, so the delay
                        counts from the line's end, not its transmission
  --silence SECONDS     wait this long (decimal) before sending the first byte
  --close-after N       close the connection after N records or lines (with
                        --burst: after N bytes) (default 0 = never)

Other:
  --record-input FILE   append every byte that readers send to FILE (raw, created
                        owner-only: it holds the readers' login and password)
  --record-output FILE  append every byte sent to readers to FILE (raw, created
                        owner-only), prompts and answers of the dialogue included,
                        each piece once the socket has taken it, in sending order
  --quiet               no connection (or reconnection) messages on standard error
  --help                this text

Sample lines, printer layout (80 columns; trailing blanks not shown):
  03/14/24 09:12AM 252   02 01043307                       00:54'29            TR
  03/14/24 09:15AM 237   08 <I>048771738 A SCHMIDT    0'25 00:03'25            FW

Sample lines, fixed90 layout (padded with blanks to 90 columns):
  %03/14 09:12 00:54:29 252    01043307                   B T2
   03/14 09:15 00:03:25 T8   * 237                        C T8

Sample lines, csv layout:
  2024/03/14 09:12:03,00:54:29,0,252,O,01043307,01043307,,0,1000001,0,E252,Ext 252,T9002,Line 2.2,5,0
  2024/03/14 09:15:41,00:03:25,25,048771738,I,237,237,,0,1000002,0,E237,Ext 237,T9008,Line 8.8,0,0
)";

// Called only while starting up, before any connection thread exists, so exiting the process here
// cuts off no session.
[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "tarvex-pbxsim: %s\n", text.c_str());
  std::exit(2);
}

// Accepts only a whole, non-negative decimal number. The test of *end refuses trailing text such
// as "10x", errno catches overflow, and v.empty() is needed because strtoll reports no error for
// an empty string. As negatives are refused, the -1 default of burst cannot be given on the
// command line.
long long ParseInt(const std::string& name, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(v.c_str(), &end, 10);
  if (errno || !end || *end || v.empty() || x < 0) Fail("bad value for " + name + ": " + v);
  return x;
}

// Same checks as ParseInt for a decimal number, but without the errno test. "0.5" passes; "0.5s"
// is refused because text is left over.
double ParseDouble(const std::string& name, const std::string& v) {
  char* end = nullptr;
  const double x = std::strtod(v.c_str(), &end);
  if (!end || *end || v.empty() || x < 0) Fail("bad value for " + name + ": " + v);
  return x;
}

// "8N1": data bits 5-8, parity N/E/O, stop bits 1-2.
LineFormat ParseFormat(const std::string& v) {
  LineFormat f;
  if (v.size() != 3 || v[0] < '5' || v[0] > '8' || (v[1] != 'N' && v[1] != 'E' && v[1] != 'O') ||
      (v[2] != '1' && v[2] != '2'))
    Fail("bad value for --format: " + v + " (data bits 5-8, parity N/E/O, stop bits 1-2, e.g. 8N1)");
  f.dataBits = v[0] - '0';
  f.parity = v[1];
  f.stopBits = v[2] - '0';
  return f;
}

// "host:port", "[v6 address]:port".
void ParseHostPort(const std::string& v, std::string& host, std::string& port) {
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == v.size())
    Fail("bad value for --push: " + v + " (HOST:PORT)");
  host = v.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = v.substr(colon + 1);
  if (ParseInt("--push", port) < 1 || ParseInt("--push", port) > 65535) Fail("port out of range: " + port);
}

// The command line, read one option at a time.
struct ArgReader {
  int argc;
  char** argv;
  int i = 1;
  // The value after option, which must have one.
  std::string Value(const std::string& option) {
    if (i + 1 >= argc) Fail("missing value for " + option);
    return argv[++i];
  }
};

// The options of where the records go (listen, push, serial); false for another option.
bool ParseOutputOption(const std::string& a, ArgReader& args, Options& o, bool& listenOptions) {
  if (a == "--bind") {
    o.bind = args.Value(a);
    listenOptions = true;
  } else if (a == "--port") {
    o.port = static_cast<int>(ParseInt(a, args.Value(a)));
    if (o.port > 65535) Fail("port out of range");
    listenOptions = true;
  } else if (a == "--push") {
    if (o.output == Output::Serial) Fail("--push and --serial exclude each other");
    o.output = Output::Push;
    ParseHostPort(args.Value(a), o.pushHost, o.pushPort);
  } else if (a == "--retry") {
    o.retrySeconds = ParseDouble(a, args.Value(a));
  } else if (a == "--serial") {
    if (o.output == Output::Push) Fail("--push and --serial exclude each other");
    o.output = Output::Serial;
  } else if (a == "--serial-link") {
    o.serialLink = args.Value(a);
  } else if (a == "--baud") {
    o.baud = ParseInt(a, args.Value(a));
    if (o.baud < 50 || o.baud > 4000000)
      Fail("--baud out of range (50 to 4000000): " + std::to_string(o.baud));
  } else if (a == "--format") {
    o.formatText = args.Value(a);
    o.format = ParseFormat(o.formatText);
  } else {
    return false;
  }
  return true;
}

// The options of the login dialogue; false for another option.
bool ParseLoginOption(const std::string& a, ArgReader& args, Options& o) {
  if (a == "--login") {
    o.login = true;
    o.loginName = args.Value(a);
  } else if (a == "--password") {
    o.password = args.Value(a);
  } else if (a == "--login-prompt") {
    o.loginPrompt = args.Value(a);
  } else if (a == "--password-prompt") {
    o.passwordPrompt = args.Value(a);
  } else if (a == "--reject-text") {
    o.rejectText = args.Value(a);
  } else if (a == "--accept-text") {
    o.acceptText = args.Value(a);
  } else {
    return false;
  }
  return true;
}

// The options of the records and their pace; false for another option.
bool ParseRecordOption(const std::string& a, ArgReader& args, Options& o) {
  if (a == "--layout") {
    const std::string v = args.Value(a);
    if (v == "printer")
      o.layout = Layout::Printer;
    else if (v == "fixed90")
      o.layout = Layout::Fixed90;
    else if (v == "csv")
      o.layout = Layout::Csv;
    else
      Fail("unknown layout: " + v);
  } else if (a == "--rate") {
    o.rate = ParseDouble(a, args.Value(a));
  } else if (a == "--count") {
    o.count = ParseInt(a, args.Value(a));
  } else if (a == "--seed") {
    o.seed = static_cast<unsigned>(ParseInt(a, args.Value(a)));
  } else if (a == "--replay") {
    o.replayFile = args.Value(a);
  } else if (a == "--burst") {
    o.burst = ParseInt(a, args.Value(a));
  } else if (a == "--write-size") {
    const std::string v = args.Value(a);
    const std::size_t dash = v.find('-');
    o.minWrite = ParseInt(a, v.substr(0, dash));
    o.maxWrite = dash == std::string::npos ? o.minWrite : ParseInt(a, v.substr(dash + 1));
    if (o.minWrite < 1 || o.maxWrite < o.minWrite || o.maxWrite > 65536)
      Fail("bad value for --write-size: " + v + " (N or N-M, 1 to 65536)");
  } else if (a == "--write-gap") {
    o.writeGapMicros = ParseInt(a, args.Value(a));
    if (o.writeGapMicros < 0) Fail("bad value for --write-gap: negative");
  } else if (a == "--stamp") {
    o.stamp = true;
  } else if (a == "--silence") {
    o.silence = ParseDouble(a, args.Value(a));
  } else if (a == "--close-after") {
    o.closeAfter = ParseInt(a, args.Value(a));
  } else if (a == "--record-input") {
    o.recordInput = args.Value(a);
  } else if (a == "--record-output") {
    o.recordOutput = args.Value(a);
  } else if (a == "--quiet") {
    o.quiet = true;
  } else {
    return false;
  }
  return true;
}

// The options that exclude or need each other.
void CheckCombinations(const Options& o, bool listenOptions) {
  if (!o.replayFile.empty() && o.burst >= 0) Fail("--replay and --burst exclude each other");
  if ((o.minWrite > 0 || o.writeGapMicros > 0) && o.burst < 0)
    Fail("--write-size and --write-gap need --burst");
  if (listenOptions && o.output != Output::Listen) Fail("--bind and --port are for listening only");
  if (!o.serialLink.empty() && o.output != Output::Serial) Fail("--serial-link needs --serial");
  if (o.stamp && (!o.replayFile.empty() || o.burst >= 0)) Fail("--stamp excludes --replay and --burst");
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  bool listenOptions = false;
  for (ArgReader args{argc, argv}; args.i < argc; ++args.i) {
    const std::string a = argv[args.i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    }
    if (!ParseOutputOption(a, args, o, listenOptions) && !ParseLoginOption(a, args, o) &&
        !ParseRecordOption(a, args, o))
      Fail("unknown option: " + a + " (see --help)");
  }
  CheckCombinations(o, listenOptions);
  return o;
}

// Deterministic pseudo-random numbers (a plain LCG: the same seed gives the same calls).
class Random {
 public:
  // The mixing is done in unsigned arithmetic, where wrapping is well defined, and only the result
  // is widened to 64 bits. Seed 1 starts the state at 2654448106.
  explicit Random(unsigned seed) : state_(seed * 2654435761u + 12345u) {}
  // Returns a value from 0 to bound - 1; bound must not be 0, since it is a divisor. The result is
  // taken from the upper bits because the low bits of a generator modulo a power of two repeat
  // after short periods. Each call advances the state by one step whatever the bound is.
  unsigned Next(unsigned bound) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>((state_ >> 33) % bound);
  }

 private:
  uint64_t state_;
};

long long SteadyMicros(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// One time-stamped line: its number and a moment in microseconds of the steady clock
// (CLOCK_MONOTONIC, which steady_clock is on Linux).
constexpr size_t kStampLineSize = 80;
std::string StampLine(long long n, long long micros) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "STAMP %lld %lld", n, micros);
  std::string line(buf);
  if (line.size() < kStampLineSize - 2) line.append(kStampLineSize - 2 - line.size(), ' ');
  return line + "\r\n";
}

// The timing of a serial line: each character is written when a line of that speed
// would have finished carrying it, in slices of at least kSlice, so a reader sees the
// bytes trickle in as from a UART instead of in bursts. A line that lay idle starts
// afresh; one that fell behind (a late wake-up) catches up without ever running ahead.
class LinePacer {
 public:
  static constexpr std::chrono::microseconds kSlice{1000};

  LinePacer(long long baud, int bitsPerChar)
      : charTime_(std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(static_cast<double>(bitsPerChar) / static_cast<double>(baud)))) {}

  // Called before a piece is sent: an idle line starts carrying it now.
  void Begin() { lineFree_ = std::max(lineFree_, SteadyClock::now()); }
  // How many of the next `wanted` characters the line has carried by now.
  size_t DueNow(size_t wanted) const {
    const auto now = SteadyClock::now();
    if (now < lineFree_ + charTime_) return 0;
    const auto done = static_cast<size_t>((now - lineFree_) / charTime_);
    return std::min(done, wanted);
  }
  // When the next slice is due.
  SteadyClock::time_point NextSlice() const {
    return std::max(lineFree_ + charTime_, SteadyClock::now() + kSlice);
  }
  void Sent(size_t n) { lineFree_ += charTime_ * static_cast<long long>(n); }
  // When the last of n characters, sent from now on, will have been carried.
  SteadyClock::time_point EndOf(size_t n) {
    Begin();
    return lineFree_ + charTime_ * static_cast<long long>(n);
  }

 private:
  const SteadyClock::duration charTime_;
  SteadyClock::time_point lineFree_{};  // when the line has carried what was sent so far
};

// Draws exactly n times from r, so the length requested also decides which numbers the later
// fields of the record get.
std::string Digits(Random& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + r.Next(10));
  return s;
}

// Makes s exactly width characters, cutting a longer one. The cut has to come first, or width -
// s.size() would wrap around.
std::string Pad(std::string s, size_t width) {
  if (s.size() > width) s.resize(width);
  s.append(width - s.size(), ' ');
  return s;
}

// Generates call records. Calls end "now", so the time stamps are current.
class RecordMaker {
 public:
  RecordMaker(Layout layout, unsigned seed) : layout_(layout), random_(seed) {}

  // Two lines whose column widths match the Printer format in Next(); a change to one needs the
  // same change in the other. The other layouts get an empty string, which Send() accepts without
  // sending anything.
  std::string Header() const {
    if (layout_ != Layout::Printer) return {};
    return "DATE     TIME    EXT   CO DIAL NUMBER                RING DURATION ACC CODE   CD\r\n"
           "-------- ------- ----- -- ------------------------- ---- -------- ---------- --\r\n";
  }

  // Draws one call's data first, in a fixed order, and then formats it. Each layout makes exactly
  // one further draw, so a given seed yields the same extensions, trunks, numbers and durations in
  // all three layouts. An added, removed or reordered draw changes every call after it. Only the
  // time stamps come from the clock.
  std::string Next() {
    static const char* kNames[] = {"MILLER GMBH", "A SCHMIDT", "CITY HALL", "J DOE", "ACME LTD", "PRIVATE"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form, because several connection threads may be making records at the same
    // moment and localtime() shares one static buffer.
    localtime_r(&now, &tm);
    const unsigned ext = 200 + random_.Next(60);
    const unsigned trunk = 1 + random_.Next(8);
    const bool incoming = random_.Next(3) == 0;
    // The inner draw picks the range: one call in five or so may be long, up to 5 + 3999 = 4004
    // seconds (01:06:44), while the others end at 404 seconds. The long ones are what exercises
    // the hour field and the flags of Fixed90.
    const unsigned secs = 5 + random_.Next(random_.Next(5) == 0 ? 4000 : 400);
    const unsigned ring = incoming ? 1 + random_.Next(30) : 0;
    // A leading 0 and then 3 to 10 random digits, so 4 to 11 characters in all.
    const std::string number = "0" + Digits(random_, 3 + random_.Next(8));
    // Drawn for every call, although only incoming calls in the Printer layout show it; this keeps
    // the draws in step between layouts.
    const char* name = kNames[random_.Next(6)];
    char buf[256];
    // Raised before use, so the first record of a connection carries 1000001 in the Csv layout.
    ++callId_;
    switch (layout_) {
      case Layout::Printer: {
        // Hours 0 and 12 both show as 12, told apart by AM and PM; 13 becomes 01PM.
        const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
        const std::string dialled = incoming ? "<I>" + number + " " + name : number;
        // Four blanks keep the columns aligned for outgoing calls. An incoming call always fills
        // the same four characters: ring is at most 30, giving 0'30, and % 10 holds the minutes to
        // one digit.
        char ringText[8] = "    ";
        if (incoming) std::snprintf(ringText, sizeof ringText, "%u'%02u", ring / 60 % 10, ring % 60);
        const char* cond[] = {"  ", "  ", "  ", "TR", "FW"};
        // Pad() both fills and cuts here. An 11-digit number with "MILLER GMBH" makes 3 + 11 + 1 +
        // 11 = 26 characters, so the last letter is dropped to keep the 25-column field.
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d%s %s %02u %s %s %02u:%02u'%02u %s %s",
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, hour12, tm.tm_min,
                      tm.tm_hour < 12 ? "AM" : "PM", Pad(std::to_string(ext), 5).c_str(), trunk,
                      Pad(dialled, 25).c_str(), ringText, secs / 3600, secs / 60 % 60, secs % 60,
                      Pad("", 10).c_str(), cond[random_.Next(5)]);
        return std::string(buf) + "\r\n";
      }
      case Layout::Fixed90: {
        // Marks the length of the call, tested from the longest down: 3269 seconds (00:54:29) is
        // below 3600 but not below 1800, so it gets '%'. Calls under ten minutes get a blank,
        // which keeps the column in place.
        const char flag = secs >= 3600 ? '+' : secs >= 1800 ? '%' : secs >= 600 ? '-' : ' ';
        // Calling and dialled swap roles with the direction: an incoming call comes from a trunk
        // such as T8 and goes to the extension, an outgoing one goes from the extension to the
        // number.
        const std::string calling = incoming ? "T" + std::to_string(trunk) : std::to_string(ext);
        const std::string dialled = incoming ? std::to_string(ext) : number;
        // C fills three of the six places, so about half of the records carry it.
        const char status = "CCCABN"[random_.Next(6)];
        std::snprintf(buf, sizeof buf, "%c%02d/%02d %02d:%02d %02u:%02u:%02u %s%c %s %c T%u", flag,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, secs / 3600, secs / 60 % 60,
                      secs % 60, Pad(calling, 5).c_str(), incoming ? '*' : ' ', Pad(dialled, 26).c_str(),
                      status, trunk);
        // The fields above take up 60 columns; the rest of the 90 is blanks, and CR LF comes on
        // top of that.
        return Pad(buf, 90) + "\r\n";
      }
      case Layout::Csv: {
        const std::string caller = incoming ? number : std::to_string(ext);
        const std::string called = incoming ? std::to_string(ext) : number;
        // The called number is written twice on purpose, as two neighbouring fields. No field is
        // quoted or escaped, which works because none of the values put in can contain a comma.
        std::snprintf(
            buf, sizeof buf,
            "%04d/%02d/%02d %02d:%02d:%02d,%02u:%02u:%02u,%u,%s,%c,%s,%s,,0,%u,0,E%u,Ext %u,T900%u,Line "
            "%u.%u,%u,0",
            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, secs / 3600,
            secs / 60 % 60, secs % 60, ring, caller.c_str(), incoming ? 'I' : 'O', called.c_str(),
            called.c_str(), 1000000 + callId_, ext, ext, trunk, trunk, trunk, random_.Next(4) == 0 ? 5 : 0);
        return std::string(buf) + "\r\n";
      }
    }
    return {};
  }

 private:
  Layout layout_;
  Random random_;
  unsigned callId_ = 0;
};

// Appends bytes (what readers send, or what they are sent) to one file; shared by
// the connection threads.
class ByteRecorder {
 public:
  // An empty path turns recording off: Append() then returns before taking the lock.
  explicit ByteRecorder(const std::string& path) : path_(path) {}
  // The file is opened and closed for every append, so a file moved away during a run is simply
  // created again. The lock is held over the whole write loop, so one thread's piece is not split
  // by another's even when write() takes it in parts. If the file cannot be opened or written, the
  // bytes are dropped and the connection carries on.
  void Append(const char* data, size_t n) {
    if (path_.empty() || n == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Owner-only: the bytes include the readers' login and password.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      data += w;
      n -= static_cast<size_t>(w);
    }
    ::close(fd);
  }

 private:
  const std::string path_;
  std::mutex mutex_;  // serialises the appends
};

// One reader's connection (or one reader's time on the serial line), served on its own
// thread. On a line, `pacer` times the writes and fd is the pseudo-terminal's master
// side (non-blocking), which reports a hang-up once the reader has closed the line.
class Session {
 public:
  Session(int fd, std::string peer, const Options& options, const std::vector<std::string>& replayLines,
          ByteRecorder& recorder, ByteRecorder& sentRecorder, const std::atomic<bool>& stopping,
          std::unique_ptr<LinePacer> pacer = nullptr)
      : fd_(fd),
        peer_(std::move(peer)),
        options_(options),
        replayLines_(replayLines),
        recorder_(recorder),
        sentRecorder_(sentRecorder),
        stopping_(stopping),
        pacer_(std::move(pacer)) {}
  ~Session() {
    Join();
    ::close(fd_);
  }
  void Start() {
    thread_ = std::thread([this] {
      Run();
      done_.store(true);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }
  // Whether the reader ended the session (read once the thread has been joined).
  bool PeerLeft() const { return peerGone_; }
  // Wakes a thread blocked in a send (a line's writes never block).
  void Shutdown() {
    if (!pacer_) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void Log(const std::string& text) {
    if (!options_.quiet) std::fprintf(stderr, "tarvex-pbxsim: %s: %s\n", peer_.c_str(), text.c_str());
  }

  bool Send(const std::string& bytes) { return pacer_ ? SendOnLine(bytes) : SendOnSocket(bytes); }

  bool SendOnSocket(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        peerGone_ = true;
        return false;
      }
      sentRecorder_.Append(bytes.data() + sent, static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Writes each slice when the line has carried it; a reader that does not read holds
  // the line up (its terminal's buffer is full) until it reads or closes the line.
  bool SendOnLine(const std::string& bytes) {
    pacer_->Begin();
    size_t sent = 0;
    while (sent < bytes.size()) {
      const size_t due = pacer_->DueNow(bytes.size() - sent);
      if (due == 0) {
        if (!WaitUntil(pacer_->NextSlice())) return false;
        continue;
      }
      const ssize_t n = ::write(fd_, bytes.data() + sent, due);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!WaitUntil(SteadyClock::now() + LinePacer::kSlice)) return false;
        continue;
      }
      if (n <= 0) {
        peerGone_ = true;
        return false;
      }
      sentRecorder_.Append(bytes.data() + sent, static_cast<size_t>(n));
      pacer_->Sent(static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what is waiting (recording it); waits at most `wait`. False when the peer left
  // (on a line: when the reader closed it, which the master side reports as a hang-up).
  bool Drain(SteadyClock::duration wait) {
    pollfd p{fd_, POLLIN, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::ppoll(&p, 1, &timeout, nullptr) <= 0) return !peerGone_;
    char buf[512];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      peerGone_ = true;
      return false;
    }
    recorder_.Append(buf, static_cast<size_t>(n));
    input_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Waits until `until`, reading and recording input. False when the peer left or on stop.
  bool WaitUntil(SteadyClock::time_point until) {
    for (;;) {
      if (stopping_.load() || peerGone_) return false;
      const auto now = SteadyClock::now();
      if (now >= until) return true;
      if (!Drain(std::min<SteadyClock::duration>(until - now, std::chrono::milliseconds(100)))) return false;
    }
  }

  // One answer line of the dialogue, without its CR LF; false when none came.
  bool ReadLine(std::string& line) {
    const auto end = SteadyClock::now() + std::chrono::seconds(30);
    for (;;) {
      const size_t lf = input_.find('\n');
      if (lf != std::string::npos) {
        line = input_.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        input_.erase(0, lf + 1);
        return true;
      }
      if (stopping_.load() || peerGone_ || SteadyClock::now() >= end) return false;
      Drain(std::chrono::milliseconds(100));
    }
  }

  // Asks for the password even after a wrong name and compares both only at the end, exactly and
  // with regard to case. False covers a rejection, a timeout, a stop and a lost peer alike; Run()
  // then ends the session.
  bool Dialogue() {
    std::string name, pw;
    if (!Send(options_.loginPrompt) || !ReadLine(name)) return false;
    if (!Send(options_.passwordPrompt) || !ReadLine(pw)) return false;
    if (name != options_.loginName || pw != options_.password) {
      Log("login rejected");
      Send(options_.rejectText + "\r\n");
      return false;
    }
    Log("logged in");
    return options_.acceptText.empty() || Send(options_.acceptText + "\r\n");
  }

  // The body of the thread: dialogue, silence, sending, then idling. Returning does not close the
  // socket; that happens in the destructor, once the main thread sees Done() and drops the
  // session.
  void Run() {
    Log("connected");
    if (options_.login && !Dialogue()) return Finish();
    input_.clear();
    // The moment the first record is due. It is handed on to SendRecords(), which counts its
    // schedule from here.
    auto next = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                         std::chrono::duration<double>(options_.silence));
    if (!WaitUntil(next)) return Finish();
    if (options_.burst >= 0) {
      SendBurst();
    } else {
      SendRecords(next);
    }
    // Done sending: stay connected, silent, until the peer or a stop ends it.
    while (!closeNow_ && WaitUntil(SteadyClock::now() + std::chrono::milliseconds(100))) {
    }
    Finish();
  }

  void SendBurst() {
    long long total = options_.burst;
    if (options_.closeAfter > 0 && options_.closeAfter < total) total = options_.closeAfter;
    // The pattern repeats every 65536 bytes (i mod 256 and i / 256 mod 256 both do), so
    // one period is built once and sent from again and again.
    constexpr long long kPeriod = 65536;
    std::string period(kPeriod, '\0');
    for (long long i = 0; i < kPeriod; ++i)
      period[static_cast<size_t>(i)] = static_cast<char>((i + i / 256) & 0xff);
    long long i = 0;
    if (options_.minWrite > 0) {
      SendInPieces(period, total);
    } else {
      while (i < total && !stopping_.load()) {
        const long long n = std::min(kPeriod, total - i);
        if (!Send(n == kPeriod ? period : period.substr(0, static_cast<size_t>(n)))) return;
        i += n;
      }
    }
    if (options_.closeAfter > 0) closeNow_ = true;
  }

  // The burst in writes of --write-size bytes, --write-gap apart.
  void SendInPieces(const std::string& period, long long total) {
    Random random(options_.seed);
    const auto gap = std::chrono::microseconds(options_.writeGapMicros);
    auto next = SteadyClock::now();
    const auto span = static_cast<unsigned>(options_.maxWrite - options_.minWrite + 1);
    for (long long i = 0; i < total && !stopping_.load();) {
      const long long size = std::min(options_.minWrite + random.Next(span), total - i);
      const auto at = static_cast<size_t>(i % static_cast<long long>(period.size()));
      std::string piece = period.substr(at, static_cast<size_t>(size));
      if (piece.size() < static_cast<size_t>(size))
        piece += period.substr(0, static_cast<size_t>(size) - piece.size());
      if (!Send(piece)) return;
      i += size;
      next += gap;
      while (SteadyClock::now() < next) {
      }
      // A reader that cannot keep up does not make the writes larger afterwards.
      if (SteadyClock::now() - next > std::chrono::milliseconds(10)) next = SteadyClock::now();
    }
  }

  void SendRecords(SteadyClock::time_point next) {
    RecordMaker maker(options_.layout, options_.seed);
    const bool replay = !options_.replayFile.empty();
    if (!replay && !options_.stamp && !Send(maker.Header())) return;
    const auto interval = options_.rate > 0 ? std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(1.0 / options_.rate))
                                            : SteadyClock::duration::zero();
    long long sent = 0;
    for (;;) {
      if (options_.count > 0 && sent >= options_.count) return;
      if (options_.closeAfter > 0 && sent >= options_.closeAfter) {
        closeNow_ = true;
        return;
      }
      if (replay && sent >= static_cast<long long>(replayLines_.size())) return;
      if (!WaitUntil(next)) return;
      if (!Send(replay           ? replayLines_[static_cast<size_t>(sent)]
                : options_.stamp ? StampLine(sent, StampMoment())
                                 : maker.Next()))
        return;
      ++sent;
      next += interval;
      if (interval == SteadyClock::duration::zero() && !Drain(SteadyClock::duration::zero())) return;
    }
  }

  // A stamp tells when its line is sent; on a serial line, when its last character is
  // carried, so a reader's delay counts from the line's end as it would from a socket's send.
  long long StampMoment() {
    return SteadyMicros(pacer_ ? pacer_->EndOf(kStampLineSize) : SteadyClock::now());
  }

  void Finish() { Log(peerGone_ ? "reader left" : "connection closed"); }

  const int fd_;
  const std::string peer_;
  const Options& options_;
  const std::vector<std::string>& replayLines_;
  ByteRecorder& recorder_;
  ByteRecorder& sentRecorder_;
  const std::atomic<bool>& stopping_;
  std::string input_;
  bool peerGone_ = false;
  bool closeNow_ = false;
  const std::unique_ptr<LinePacer> pacer_;  // null on a socket
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Splits after each LF and keeps it, so the lines joined together give back the file byte for
// byte: "a\r\nb" becomes "a\r\n" and "b". An empty file gives no lines. Read once at the start;
// the threads only read the result.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Returns a listening socket on the first resolved address that works, and puts the numeric
// address and port into boundText. Any failure to get one ends the program.
int Listen(const Options& o, std::string& boundText) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(o.port);
  const int rc = getaddrinfo(o.bind.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) Fail("cannot resolve " + o.bind + ": " + gai_strerror(rc));
  int fd = -1;
  std::string lastError = "no address";
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;
    // Lets the program be started again on the same port while connections of an earlier run are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      // Taken before the close, which could change errno.
      lastError = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) Fail("cannot listen on " + o.bind + ":" + service + ": " + lastError);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket itself, since with port 0 the system picks the number only at bind time.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  boundText = std::string(host) + ":" + serv;
  return fd;
}

// Numeric forms only, so no name lookup can hold up the accept loop. "?" is used just as a label
// in the log.
std::string PeerText(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + serv;
}

// What every way of sending shares: the options, the replay file's lines, the recorders,
// the stop flag that the sessions watch and the signal descriptor that sets it.
struct Simulator {
  const Options& options;
  const std::vector<std::string>& replayLines;
  ByteRecorder& recorder;
  ByteRecorder& sentRecorder;
  std::atomic<bool>& stopping;
  const int sigFd;

  void Say(const std::string& text) const {
    if (!options.quiet) std::fprintf(stderr, "tarvex-pbxsim: %s\n", text.c_str());
  }

  // Waits up to `wait` for SIGINT/SIGTERM; true (and the stop flag set) when one came.
  bool StopWithin(SteadyClock::duration wait) {
    if (stopping.load()) return true;
    pollfd p{sigFd, POLLIN, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::ppoll(&p, 1, &timeout, nullptr) > 0 && (p.revents & POLLIN)) {
      signalfd_siginfo info;
      if (::read(sigFd, &info, sizeof info) > 0) stopping.store(true);
    }
    return stopping.load();
  }

  std::unique_ptr<Session> NewSession(int fd, const std::string& peer,
                                      std::unique_ptr<LinePacer> pacer = nullptr) {
    return std::make_unique<Session>(fd, peer, options, replayLines, recorder, sentRecorder, stopping,
                                     std::move(pacer));
  }

  // Runs one session to its end, or until a stop (then wakes it); joins it. True when
  // the reader ended it.
  bool Serve(std::unique_ptr<Session> session) {
    session->Start();
    while (!session->Done()) {
      if (StopWithin(std::chrono::milliseconds(100))) {
        session->Shutdown();
        break;
      }
    }
    session->Join();
    return session->PeerLeft();
  }
};

void RunListening(Simulator& sim) {
  std::string bound;
  const int listenFd = Listen(sim.options, bound);
  std::printf("listening on %s\n", bound.c_str());
  std::fflush(stdout);
  std::list<std::unique_ptr<Session>> sessions;
  while (!sim.stopping.load()) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {sim.sigFd, POLLIN, 0}};
    const int r = ::poll(p, 2, 500);
    if (r < 0 && errno != EINTR) break;
    if ((p[1].revents & POLLIN) && sim.StopWithin(SteadyClock::duration::zero())) break;
    if (p[0].revents & POLLIN) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sessions.push_back(sim.NewSession(fd, PeerText(ss, len)));
        sessions.back()->Start();
      }
    }
    sessions.remove_if([](const std::unique_ptr<Session>& s) { return s->Done(); });
  }
  sim.stopping.store(true);
  for (auto& s : sessions) s->Shutdown();
  sessions.clear();  // joins each thread
  ::close(listenFd);
}

// A connected socket to the collector, or -1 with the reason. The connect is given
// 5 s, so an address that drops the handshake is tried again like one that refuses.
int ConnectOut(const Options& o, std::string& peer, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(o.pushHost.c_str(), o.pushPort.c_str(), &hints, &found);
  if (rc != 0) {
    error = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  error = "no address";
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) == 1) {
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    if (err != 0) {
      error = std::strerror(err);
      ::close(fd);
      fd = -1;
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    peer = PeerText(ss, len);
  }
  freeaddrinfo(found);
  return fd;
}

// Connects out and pushes; a refused or dropped connection is tried again after
// --retry seconds, for as long as the program runs, as an exchange does.
void RunPushing(Simulator& sim) {
  const std::string target = sim.options.pushHost + ":" + sim.options.pushPort;
  const auto retry = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(sim.options.retrySeconds));
  char retryText[32];
  std::snprintf(retryText, sizeof retryText, "%g", sim.options.retrySeconds);
  while (!sim.stopping.load()) {
    std::string peer, error;
    const int fd = ConnectOut(sim.options, peer, error);
    if (fd < 0) {
      sim.Say("cannot connect to " + target + ": " + error + "; trying again in " + retryText + " s");
    } else {
      sim.Serve(sim.NewSession(fd, peer));
      if (sim.stopping.load()) break;
      sim.Say("connection to " + target + " ended; connecting again in " + retryText + " s");
    }
    if (sim.StopWithin(retry)) break;
  }
}

speed_t SpeedConstant(long long baud) {
  static const std::pair<long long, speed_t> kSpeeds[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& [value, constant] : kSpeeds)
    if (value == baud) return constant;
  return B0;
}

// A new pseudo-terminal pair; its terminal side is set raw with the line's speed and
// frame and then closed, so that the master side reports a hang-up until a reader opens
// it. Returns the master side (non-blocking) and the terminal's path.
int OpenLine(const Options& o, std::string& path) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    Fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) Fail("cannot name the pseudo-terminal");
  path = name;
  const int line = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line < 0) Fail("cannot open " + path + ": " + std::strerror(errno));
  termios t{};
  if (::tcgetattr(line, &t) != 0) Fail("cannot read the settings of " + path + ": " + std::strerror(errno));
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= sizes[o.format.dataBits - 5] | CLOCAL | CREAD;
  if (o.format.parity != 'N') t.c_cflag |= PARENB | (o.format.parity == 'O' ? PARODD : 0);
  if (o.format.stopBits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // The pacing is this program's own; the speed is set where the system has a constant
  // for it, for a reader that looks at it.
  if (const speed_t speed = SpeedConstant(o.baud); speed != B0) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  if (::tcsetattr(line, TCSANOW, &t) != 0) Fail("cannot set " + path + " raw: " + std::strerror(errno));
  ::close(line);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return master;
}

// A reader has the line open while the master side reports no hang-up.
bool ReaderOnLine(int master) {
  pollfd p{master, 0, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

// A symbolic link to the line, as /dev/serial/by-id holds; removed at the end if it
// still points there.
class LineLink {
 public:
  LineLink(std::string link, std::string target) : link_(std::move(link)), target_(std::move(target)) {
    if (link_.empty()) return;
    struct stat st {};
    if (::lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
      Fail(link_ + " exists and is not a symbolic link; left alone");
    // Made beside it and renamed over it, so a reader never finds the name missing.
    const std::string temp = link_ + ".tmp" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(target_.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), link_.c_str()) != 0) {
      const std::string reason = std::strerror(errno);
      ::unlink(temp.c_str());
      Fail("cannot make the link " + link_ + ": " + reason);
    }
  }
  ~LineLink() {
    if (link_.empty()) return;
    char buf[256];
    const ssize_t n = ::readlink(link_.c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target_) ::unlink(link_.c_str());
  }
  LineLink(const LineLink&) = delete;
  LineLink& operator=(const LineLink&) = delete;

 private:
  const std::string link_;
  const std::string target_;
};

// Plays a serial line: each reader that opens it gets a session of its own, paced at the
// line's speed; one that ended with the reader still there (--close-after) leaves the
// line silent until the reader closes it.
void RunSerial(Simulator& sim) {
  std::string path;
  const int master = OpenLine(sim.options, path);
  const LineLink link(sim.options.serialLink, path);
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  const auto poll = std::chrono::milliseconds(20);
  while (!sim.stopping.load()) {
    while (!ReaderOnLine(master))
      if (sim.StopWithin(poll)) break;
    if (sim.stopping.load()) break;
    const int fd = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) Fail(std::string("dup failed: ") + std::strerror(errno));
    const bool readerLeft = sim.Serve(sim.NewSession(
        fd, path, std::make_unique<LinePacer>(sim.options.baud, sim.options.format.BitsPerChar())));
    while (!readerLeft && !sim.stopping.load() && ReaderOnLine(master))
      if (sim.StopWithin(poll)) break;
  }
  ::close(master);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArgs(argc, argv);
  std::vector<std::string> replayLines;
  if (!options.replayFile.empty()) replayLines = ReadLines(options.replayFile);

  // Signals are taken through a descriptor, before any thread exists, so every
  // thread inherits the mask.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sigFd < 0) Fail("signalfd failed");

  ByteRecorder recorder(options.recordInput);
  ByteRecorder sentRecorder(options.recordOutput);
  std::atomic<bool> stopping{false};
  Simulator sim{options, replayLines, recorder, sentRecorder, stopping, sigFd};
  switch (options.output) {
    case Output::Listen:
      RunListening(sim);
      break;
    case Output::Push:
      RunPushing(sim);
      break;
    case Output::Serial:
      RunSerial(sim);
      break;
  }
  ::close(sigFd);
  return 0;
}
