// tarvex-pbxsim: a telephone exchange's SMDR port. It listens for TCP readers and
// sends each one call records (or a replayed file, or a byte pattern), optionally
// after a login dialogue. For tests, demos, benchmarks, and for pointing
// call-accounting software at something that behaves like an exchange.
//
// Threads: the main thread accepts and watches for SIGINT/SIGTERM (through a
// signalfd, so there is no signal handler and no global state); one thread serves
// each connection and is joined by the main thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// The parsed command line. main() keeps it const, and every Session holds a reference to it, so it
// has to outlive all connection threads. The defaults are also spelled out in kHelp; change both
// together.
struct Options {
  std::string bind = "127.0.0.1";
  int port = 2300;
  // A flag of its own rather than a test for an empty loginName, so that an empty name can still
  // be the expected one.
  bool login = false;
  std::string loginName;
  std::string password;
  std::string loginPrompt = "LOGIN:";
  std::string passwordPrompt = "PASSWORD:";
  std::string rejectText = "WRONG PASSWORD";
  std::string acceptText;
  Layout layout = Layout::Printer;
  // Records per second; 0 means no pacing at all.
  double rate = 1.0;
  long long count = 0;  // 0: no limit
  std::string replayFile;
  // Zero is a real burst: it sends no bytes and leaves the connection silent. That is why "not
  // given" has to be negative, and the code tests for >= 0.
  long long burst = -1;  // -1: no burst
  bool stamp = false;
  // In seconds; counted from the end of the login dialogue, or from the connection's start when
  // there is none.
  double silence = 0;
  long long closeAfter = 0;  // 0: never
  std::string recordInput;
  std::string recordOutput;
  unsigned seed = 1;
  bool quiet = false;
};

const char* kHelp = R"(Usage: tarvex-pbxsim [OPTIONS]

A PBX's SMDR port: listens for TCP readers and sends each connection call records,
a replayed file or a test byte pattern, optionally after a login dialogue.
The first line on standard output is "listening on ADDRESS:PORT" (the port actually
bound, so --port 0 picks a free one). SIGINT or SIGTERM ends it cleanly (status 0).

Listening:
  --bind ADDRESS        address to listen on (default 127.0.0.1; 0.0.0.0 for all)
  --port PORT           TCP port (default 2300; 0 = a free port, named in the first line)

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
                        0 = as fast as the socket takes them (default 1)
  --count N             records (or lines) per connection, then silence with the
                        connection kept open (default 0 = no end)
  --seed N              seed of the record generator (default 1); each connection
                        starts the generator afresh, so it gets the same calls
  --replay FILE         send FILE's lines, each exactly as in the file (its own
                        line end included), at --rate, once per connection
  --burst BYTES         send BYTES bytes of the test pattern as fast as possible,
                        then stay silent: byte i (from 0, per connection) is
                        (i + i / 256) mod 256, so every 256-byte block holds all
                        256 values and a lost or repeated block is noticed
  --stamp               instead of call records, send time-stamped lines at --rate:
                        "STAMP <n> <t>" padded with blanks to 78 columns, CR LF,
                        n counting from 0 per connection, t the moment of sending
                        in microseconds of this machine's steady clock
                        (CLOCK_MONOTONIC), so a reader on the same machine can
                        measure each line's delay
  --silence SECONDS     wait this long (decimal) before sending the first byte
  --close-after N       close the connection after N records or lines (with
                        --burst: after N bytes) (default 0 = never)

Other:
  --record-input FILE   append every byte that readers send to FILE (raw, created
                        owner-only: it holds the readers' login and password)
  --record-output FILE  append every byte sent to readers to FILE (raw, created
                        owner-only), prompts and answers of the dialogue included,
                        each piece once the socket has taken it, in sending order
  --quiet               no connection messages on standard error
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

// Walks the arguments once, so a repeated option overwrites its earlier value. Bad input ends the
// program through Fail() and never returns to the caller.
Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference and advances it, so the loop skips the argument consumed here. That
    // argument is taken as it stands, even if it looks like an option: after "--login --quiet" the
    // expected name is "--quiet". Call it once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--bind") {
      o.bind = value();
    } else if (a == "--port") {
      o.port = static_cast<int>(ParseInt(a, value()));
      if (o.port > 65535) Fail("port out of range");
    } else if (a == "--login") {
      o.login = true;
      o.loginName = value();
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--login-prompt") {
      o.loginPrompt = value();
    } else if (a == "--password-prompt") {
      o.passwordPrompt = value();
    } else if (a == "--reject-text") {
      o.rejectText = value();
    } else if (a == "--accept-text") {
      o.acceptText = value();
    } else if (a == "--layout") {
      const std::string v = value();
      if (v == "printer")
        o.layout = Layout::Printer;
      else if (v == "fixed90")
        o.layout = Layout::Fixed90;
      else if (v == "csv")
        o.layout = Layout::Csv;
      else
        Fail("unknown layout: " + v);
    } else if (a == "--rate") {
      o.rate = ParseDouble(a, value());
    } else if (a == "--count") {
      o.count = ParseInt(a, value());
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(ParseInt(a, value()));
    } else if (a == "--replay") {
      o.replayFile = value();
    } else if (a == "--burst") {
      o.burst = ParseInt(a, value());
    } else if (a == "--stamp") {
      o.stamp = true;
    } else if (a == "--silence") {
      o.silence = ParseDouble(a, value());
    } else if (a == "--close-after") {
      o.closeAfter = ParseInt(a, value());
    } else if (a == "--record-input") {
      o.recordInput = value();
    } else if (a == "--record-output") {
      o.recordOutput = value();
    } else if (a == "--quiet") {
      o.quiet = true;
    } else {
      Fail("unknown option: " + a + " (see --help)");
    }
  }
  // Tested after the loop, so that the order in which the options were given does not matter.
  if (!o.replayFile.empty() && o.burst >= 0) Fail("--replay and --burst exclude each other");
  if (o.stamp && (!o.replayFile.empty() || o.burst >= 0)) Fail("--stamp excludes --replay and --burst");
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

// One time-stamped line: its number and the steady clock's microseconds at the call.
std::string StampLine(long long n) {
  // The steady clock is not moved when the wall clock is set, so the difference from a reader's
  // own CLOCK_MONOTONIC reading is a true delay. It counts from an arbitrary start and says
  // nothing about the time of day.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long micros = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  char buf[96];
  std::snprintf(buf, sizeof buf, "STAMP %lld %lld", n, micros);
  std::string line(buf);
  // The test guards the subtraction: size() is unsigned, so a longer line would otherwise ask for
  // a huge number of blanks.
  if (line.size() < 78) line.append(78 - line.size(), ' ');
  return line + "\r\n";
}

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

// One reader's connection, served on its own thread.
class Session {
 public:
  // Takes ownership of fd. The options, replay lines, recorders and stop flag are kept as
  // references and must outlive the session. The thread does not begin until Start().
  Session(int fd, std::string peer, const Options& options, const std::vector<std::string>& replayLines,
          ByteRecorder& recorder, ByteRecorder& sentRecorder, const std::atomic<bool>& stopping)
      : fd_(fd),
        peer_(std::move(peer)),
        options_(options),
        replayLines_(replayLines),
        recorder_(recorder),
        sentRecorder_(sentRecorder),
        stopping_(stopping) {}
  // Joins before closing. Closing first would free the descriptor number while the thread may
  // still use it, and a newly accepted connection could get the same number. The join can block,
  // so the thread should be finished, or told to stop, before this runs.
  ~Session() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The thread captures this, so the object must stay at one address; main() holds it through a
  // unique_ptr. done_ is set as the very last step, after which the thread touches no member.
  void Start() {
    thread_ = std::thread([this] {
      Run();
      done_.store(true);
    });
  }
  // Called from the main thread, hence the atomic. Once true, the destructor's join has next to
  // nothing left to wait for.
  bool Done() const { return done_.load(); }
  // Wakes a thread blocked in a send.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  void Log(const std::string& text) {
    if (!options_.quiet) std::fprintf(stderr, "tarvex-pbxsim: %s: %s\n", peer_.c_str(), text.c_str());
  }

  // Sends all the bytes or returns false with peerGone_ set. The socket is blocking, so a slow
  // reader holds this call up; that is how rate 0 and the bursts adapt to the reader's speed.
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error return; without it SIGPIPE would end the whole process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        peerGone_ = true;
        return false;
      }
      // Records just the n bytes accepted in this round, so a connection that breaks halfway
      // leaves no unsent bytes in the file.
      sentRecorder_.Append(bytes.data() + sent, static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what is waiting (recording it); waits at most ms. False when the peer left.
  bool Drain(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll is no sign that the peer left, so the answer rests on what
    // was known before.
    if (::poll(&p, 1, ms) <= 0) return !peerGone_;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A return of 0 is the peer's end of stream. A reader that closes only its sending side
    // therefore counts as gone too.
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
      // Tested before the time, so a stop is noticed even when `until` has already passed and no
      // waiting is done.
      if (stopping_.load() || peerGone_) return false;
      const auto now = SteadyClock::now();
      if (now >= until) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      // The cast above rounds down, so 0.4 ms left would become 0 and the loop would spin; adding
      // 1 makes it wait. The cap of 100 ms bounds how long a stop request goes unseen.
      if (!Drain(static_cast<int>(std::min<long long>(left + 1, 100)))) return false;
    }
  }

  // One answer line of the dialogue, without its CR LF; false when none came.
  bool ReadLine(std::string& line) {
    // One deadline for the whole answer: bytes trickling in do not extend it.
    const auto end = SteadyClock::now() + std::chrono::seconds(30);
    for (;;) {
      // The buffer is searched before anything is read. If name and password arrive together, as
      // "tom\r\npw\r\n", the first call takes "tom" and leaves "pw\r\n" for the next. It also
      // means a complete line already received still counts if the peer has left since.
      const size_t lf = input_.find('\n');
      if (lf != std::string::npos) {
        line = input_.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        input_.erase(0, lf + 1);
        return true;
      }
      if (stopping_.load() || peerGone_ || SteadyClock::now() >= end) return false;
      Drain(100);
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
    // The smaller of the two limits applies: a burst of 1000 with closeAfter 300 sends 300 bytes.
    if (options_.closeAfter > 0 && options_.closeAfter < total) total = options_.closeAfter;
    // The pattern repeats every 65536 bytes (i mod 256 and i / 256 mod 256 both do), so
    // one period is built once and sent from again and again.
    constexpr long long kPeriod = 65536;
    std::string period(kPeriod, '\0');
    for (long long i = 0; i < kPeriod; ++i)
      period[static_cast<size_t>(i)] = static_cast<char>((i + i / 256) & 0xff);
    long long i = 0;
    // A total of 70000 goes out as 65536 and then 4464 bytes. The stop flag is seen only between
    // sends; a thread stuck inside one is released by Shutdown().
    while (i < total && !stopping_.load()) {
      const long long n = std::min(kPeriod, total - i);
      if (!Send(n == kPeriod ? period : period.substr(0, static_cast<size_t>(n)))) return;
      i += n;
    }
    if (options_.closeAfter > 0) closeNow_ = true;
  }

  void SendRecords(SteadyClock::time_point next) {
    // Made anew for each connection, which is what restarts the calls and the call numbers for
    // every reader.
    RecordMaker maker(options_.layout, options_.seed);
    const bool replay = !options_.replayFile.empty();
    // The header goes out at once and is not counted as a record, neither for count nor for
    // closeAfter.
    if (!replay && !options_.stamp && !Send(maker.Header())) return;
    // A rate of 4 gives 250 ms. Zero is kept apart because it would be a division by zero; it
    // becomes an empty interval.
    const auto interval = options_.rate > 0 ? std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(1.0 / options_.rate))
                                            : SteadyClock::duration::zero();
    long long sent = 0;
    for (;;) {
      if (options_.count > 0 && sent >= options_.count) return;
      // Tested before the wait, so the connection is closed right after the last line and not one
      // interval later.
      if (options_.closeAfter > 0 && sent >= options_.closeAfter) {
        closeNow_ = true;
        return;
      }
      if (replay && sent >= static_cast<long long>(replayLines_.size())) return;
      // Here input is read while waiting, and a stop or a departed reader ends the loop.
      if (!WaitUntil(next)) return;
      if (!Send(replay           ? replayLines_[static_cast<size_t>(sent)]
                : options_.stamp ? StampLine(sent)
                                 : maker.Next()))
        return;
      ++sent;
      // Added to the planned time, not to the present one, so the time spent sending does not add
      // up to a drift. After a delay the overdue lines follow without a pause until the schedule
      // is met again.
      next += interval;
      // Without an interval WaitUntil() returns before it reads anything, so input is taken here;
      // otherwise it would never be recorded and the reader's leaving would show only in a failed
      // send.
      if (interval == SteadyClock::duration::zero() && !Drain(0)) return;
    }
  }

  void Finish() { Log(peerGone_ ? "reader left" : "connection closed"); }

  const int fd_;
  const std::string peer_;
  const Options& options_;
  const std::vector<std::string>& replayLines_;
  ByteRecorder& recorder_;
  ByteRecorder& sentRecorder_;
  const std::atomic<bool>& stopping_;
  // Bytes received but not yet used by ReadLine(). Like peerGone_ and closeNow_, it belongs to the
  // session's thread alone and needs no lock.
  std::string input_;
  bool peerGone_ = false;
  bool closeNow_ = false;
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

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArgs(argc, argv);
  std::vector<std::string> replayLines;
  // Read before listening starts, so an unreadable file is reported before any reader can connect.
  if (!options.replayFile.empty()) replayLines = ReadLines(options.replayFile);

  // Signals are taken through a descriptor, before any thread exists, so every
  // thread inherits the mask.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocking is what makes the descriptor work: an unblocked SIGINT would still end the process by
  // its default action.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sigFd < 0) Fail("signalfd failed");

  std::string bound;
  const int listenFd = Listen(options, bound);
  std::printf("listening on %s\n", bound.c_str());
  // Standard output is fully buffered when it is a pipe, so a program waiting there for the port
  // would otherwise not see the line.
  std::fflush(stdout);

  ByteRecorder recorder(options.recordInput);
  ByteRecorder sentRecorder(options.recordOutput);
  std::atomic<bool> stopping{false};
  // Declared after everything the sessions refer to, so it would also be destroyed before those
  // objects.
  std::list<std::unique_ptr<Session>> sessions;

  while (!stopping.load()) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
    // The timeout lets finished sessions be dropped at least about every half second, even when no
    // one connects. After an interruption revents is still 0 from the initialiser, so both tests
    // below are skipped.
    const int r = ::poll(p, 2, 500);
    if (r < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(sigFd, &info, sizeof info) > 0) stopping.store(true);
      break;
    }
    if (p[0].revents & POLLIN) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        int on = 1;
        // Sends each short record at once instead of holding it back to fill a packet, which would
        // distort the pacing and the delays measured with stamp.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sessions.push_back(std::make_unique<Session>(fd, PeerText(ss, len), options, replayLines, recorder,
                                                     sentRecorder, stopping));
        sessions.back()->Start();
      }
    }
    sessions.remove_if([](const std::unique_ptr<Session>& s) { return s->Done(); });
  }
  // Needed for the way out through a poll error, where nothing has set it yet. It comes before the
  // shutdowns, so that threads woken by them find the flag set. All sessions are shut down before
  // the first join, so they wind up side by side.
  stopping.store(true);
  for (auto& s : sessions) s->Shutdown();
  sessions.clear();  // joins each thread
  ::close(listenFd);
  ::close(sigFd);
  return 0;
}
