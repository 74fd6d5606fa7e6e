// tarvex-benchclient: the receiving side of the benchmarks. It opens N connections to a
// relay (one thread, epoll), reads everything that arrives, checks it and times it:
//
//   burst  every connection must receive exactly --bytes bytes of the simulator's burst
//          pattern (byte i is (i + i / 256) mod 256), from byte 0, nothing lost, repeated or
//          added; reports when the first byte came and when the last connection was complete.
//   stamp  the simulator's time-stamped records ("STAMP <seq> <microseconds>", steady clock
//          of this machine); reports the delay from the simulator's send to this receipt,
//          and with --records the time until every connection had the last record.
//   idle   holds the connections open and counts what arrives, until standard input ends,
//          SIGTERM/SIGINT, --duration, or every connection is closed by the relay.
//
// --bind ADDRESS makes every connection come from that local address (numeric IPv4), as
// a client that a relay knows by its address (e.g. 127.0.0.2 on this machine).
//
// --connect-gap MS opens the connections one at a time, MS milliseconds apart, so a relay
// with a short listen queue (ncat's holds 10) is not flooded with handshakes it drops.
//
// --stuck K makes the last K connections stuck receivers: a small receive buffer
// (--stuck-rcvbuf, set before the connect) and no reads at all while the others receive.
// The mode's figures count only the reading connections. Once the readers are done (or
// given up), the stuck ones are read out for at most --drain seconds, to learn whether the
// relay closed them (a relay that dropped a stuck receiver has ended its stream) and how
// many bytes they had been given.
//
// --stall S gives up when the readers have received nothing for S seconds, counted from
// their latest byte or, before the first, from the moment every connection was up: a relay
// held up by a stuck receiver, or one that relays nothing, shows as stalled instead of
// running into --timeout.
//
// --tls speaks TLS (GnuTLS, the library's default priorities, TLS 1.2 or 1.3) on every
// connection: the handshake is part of coming up, and every byte is checked after decryption
// as on a plain connection. --tls-ca FILE verifies the relay's certificate against FILE.
//
// --listen takes the N connections instead of making them: it listens at --host:--port (port
// 0: any free one), prints "listening on HOST:PORT", and accepts, as a program a relay dials
// (a collector) would.
//
// Prints "connected N" once every connection is up, then one result line of key=value
// pairs at the end. Exit status 0 when every connection got what the mode expects.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Mode { Burst, Stamp, Idle };

struct Options {
  std::string host = "127.0.0.1";
  std::string bind;  // the connections' local address ("": the system's choice)
  int port = 0;
  int clients = 1;
  Mode mode = Mode::Burst;
  long long bytes = 0;      // burst: bytes expected per connection
  long long records = 0;    // stamp: records expected per connection (0: until timeout)
  long long warmup = 0;     // stamp: records with a lower number are not timed
  double timeout = 600;     // seconds from the first connect to giving up
  double duration = 0;      // idle: seconds to hold (0: until stdin ends or a signal)
  double connectWait = 30;  // seconds allowed for all connections to come up
  double connectGap = 0;    // milliseconds between two connection starts
  int stuck = 0;            // the last `stuck` connections never read until the drain
  int stuckRcvbuf = 4096;   // their SO_RCVBUF
  double drain = 5;         // seconds at most for reading out the stuck connections
  double stall = 0;         // give up after this long without a byte for the readers (0: never)
  bool tls = false;         // every connection speaks TLS
  std::string tlsCa;        // with --tls: the authorities the relay's certificate must come from
  bool listen = false;      // accept the connections instead of making them
};

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "tarvex-benchclient: %s\n", text.c_str());
  std::exit(2);
}

int64_t NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--host") {
      o.host = value();
    } else if (a == "--bind") {
      o.bind = value();
    } else if (a == "--port") {
      o.port = std::atoi(value().c_str());
    } else if (a == "--clients") {
      o.clients = std::atoi(value().c_str());
    } else if (a == "--mode") {
      const std::string v = value();
      if (v == "burst")
        o.mode = Mode::Burst;
      else if (v == "stamp")
        o.mode = Mode::Stamp;
      else if (v == "idle")
        o.mode = Mode::Idle;
      else
        Fail("unknown mode " + v);
    } else if (a == "--bytes") {
      o.bytes = std::atoll(value().c_str());
    } else if (a == "--records") {
      o.records = std::atoll(value().c_str());
    } else if (a == "--warmup") {
      o.warmup = std::atoll(value().c_str());
    } else if (a == "--timeout") {
      o.timeout = std::atof(value().c_str());
    } else if (a == "--duration") {
      o.duration = std::atof(value().c_str());
    } else if (a == "--connect-wait") {
      o.connectWait = std::atof(value().c_str());
    } else if (a == "--connect-gap") {
      o.connectGap = std::atof(value().c_str());
    } else if (a == "--stuck") {
      o.stuck = std::atoi(value().c_str());
    } else if (a == "--stuck-rcvbuf") {
      o.stuckRcvbuf = std::atoi(value().c_str());
    } else if (a == "--drain") {
      o.drain = std::atof(value().c_str());
    } else if (a == "--stall") {
      o.stall = std::atof(value().c_str());
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--tls-ca") {
      o.tlsCa = value();
    } else if (a == "--listen") {
      o.listen = true;
    } else if (a == "--help") {
      std::puts(
          "Usage: tarvex-benchclient --port P [--host H] [--bind ADDRESS] [--clients N] --mode "
          "burst|stamp|idle\n"
          "  [--bytes B] [--records R] [--warmup W] [--timeout S] [--duration S] [--connect-wait S]\n"
          "  [--connect-gap MS] [--stuck K] [--stuck-rcvbuf B] [--drain S] [--stall S]\n"
          "  [--tls [--tls-ca FILE]] [--listen]");
      std::exit(0);
    } else {
      Fail("unknown option " + a);
    }
  }
  if (o.port < (o.listen ? 0 : 1) || o.port > 65535) Fail("--port is required");
  if (o.clients < 1) Fail("--clients must be at least 1");
  if (o.listen && o.tls) Fail("--listen takes plain connections only (--tls is the client's side of TLS)");
  if (o.mode == Mode::Burst && o.bytes <= 0) Fail("--mode burst needs --bytes");
  if (o.stuck < 0 || o.stuck >= o.clients) Fail("--stuck must leave at least one reading connection");
  return o;
}

// The burst pattern repeats every 65536 bytes: i mod 256 and (i / 256) mod 256 both do.
constexpr size_t kPeriod = 65536;

std::array<unsigned char, 2 * kPeriod> MakePattern() {
  std::array<unsigned char, 2 * kPeriod> p{};
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>((i + i / 256) & 0xff);
  return p;
}

struct Conn {
  int fd = -1;
  gnutls_session_t tls = nullptr;  // with --tls
  bool stuck = false;              // never read until the drain
  bool connected = false;
  bool closed = false;
  bool closedByPeer = false;  // end of stream, reset or error seen
  // burst
  long long received = 0;
  bool corrupt = false;
  int64_t doneAt = 0;
  // stamp
  std::string partial;
  long long lastSeq = -1;
  long long records = 0;
  bool outOfOrder = false;
};

class Client {
 public:
  explicit Client(const Options& o)
      : o_(o), conns_(static_cast<size_t>(o.clients)), readers_(static_cast<size_t>(o.clients - o.stuck)) {
    for (size_t i = readers_; i < conns_.size(); ++i) conns_[i].stuck = true;
  }

  int Run() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    sigFd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (sigFd_ < 0 || ep_ < 0) Fail("epoll/signalfd failed");
    Watch(sigFd_, kSigTag);
    if (o_.mode == Mode::Idle && o_.duration <= 0) Watch(0, kStdinTag);

    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(o_.port));
    if (inet_pton(AF_INET, o_.host.c_str(), &addr_.sin_addr) != 1) Fail("bad --host (numeric IPv4)");
    if (!o_.bind.empty()) {
      from_.sin_family = AF_INET;
      if (inet_pton(AF_INET, o_.bind.c_str(), &from_.sin_addr) != 1) Fail("bad --bind (numeric IPv4)");
    }

    if (o_.tls) SetUpTls();
    size_t opened = 0;
    if (o_.listen) {
      Listen();
      opened = conns_.size();  // nothing to open: the relay dials in
    }
    start_ = NowMicros();
    const auto gapMicros = static_cast<int64_t>(o_.connectGap * 1000);
    std::vector<epoll_event> events(1024);
    buffer_.resize(1 << 18);
    bool stop = false;
    while (!stop) {
      int64_t now = NowMicros();
      while (opened < conns_.size() && now >= start_ + gapMicros * static_cast<int64_t>(opened)) {
        Open(opened++);
        now = NowMicros();
      }
      int waitMs = 200;
      if (opened < conns_.size()) {
        const int64_t next = start_ + gapMicros * static_cast<int64_t>(opened);
        waitMs = static_cast<int>(std::clamp<int64_t>((next - now + 999) / 1000, 0, 200));
      }
      const double elapsed = static_cast<double>(now - start_) / 1e6;
      if (connectedCount_ < conns_.size() && elapsed > o_.connectWait) {
        timedOut_ = true;
        break;
      }
      if (elapsed > o_.timeout || (o_.mode == Mode::Idle && o_.duration > 0 && elapsed > o_.duration)) {
        timedOut_ = o_.mode != Mode::Idle;
        break;
      }
      if (o_.stall > 0 && lastByte_ != 0 && static_cast<double>(now - lastByte_) / 1e6 > o_.stall) {
        stalled_ = true;
        break;
      }
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), waitMs);
      if (n < 0 && errno != EINTR) Fail("epoll_wait failed");
      for (int k = 0; k < n && !stop; ++k) {
        const uint64_t tag = events[static_cast<size_t>(k)].data.u64;
        if (tag == kSigTag || tag == kStdinTag) {
          stop = true;
          break;
        }
        if (tag == kListenTag) {
          AcceptAll();
          continue;
        }
        OnEvent(conns_[tag], events[static_cast<size_t>(k)].events);
      }
      if (Finished()) break;
    }
    readersEnd_ = NowMicros();
    if (!stop) Drain();
    return Report();
  }

 private:
  static constexpr uint64_t kSigTag = ~0ull;
  static constexpr uint64_t kStdinTag = ~0ull - 1;
  static constexpr uint64_t kListenTag = ~0ull - 2;

  void SetUpTls() {
    if (gnutls_global_init() < 0 || gnutls_certificate_allocate_credentials(&credentials_) < 0)
      Fail("GnuTLS could not start");
    if (!o_.tlsCa.empty() &&
        gnutls_certificate_set_x509_trust_file(credentials_, o_.tlsCa.c_str(), GNUTLS_X509_FMT_PEM) <= 0)
      Fail("--tls-ca: no authority read from " + o_.tlsCa);
  }

  // A connected socket's TLS session, its handshake not yet begun.
  void StartTls(Conn& c) {
    if (gnutls_init(&c.tls, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0 || gnutls_set_default_priority(c.tls) < 0 ||
        gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials_) < 0)
      Fail("GnuTLS session set-up failed");
    if (!o_.tlsCa.empty()) gnutls_session_set_verify_cert(c.tls, nullptr, 0);
    gnutls_transport_set_int(c.tls, c.fd);
  }

  // One step of the handshake: true when it is done; on a failure the connection is closed.
  bool HandshakeStep(Conn& c) {
    const int r = gnutls_handshake(c.tls);
    if (r == GNUTLS_E_SUCCESS) {
      if (tlsProtocol_.empty()) {
        // What was negotiated, as the result line reports it: the first connection's.
        const char* protocol = gnutls_protocol_get_name(gnutls_protocol_get_version(c.tls));
        const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(c.tls));
        tlsProtocol_ = std::string(protocol ? protocol : "?") + "/" + (cipher ? cipher : "?");
      }
      return true;
    }
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      epoll_event ev{};
      ev.events = (gnutls_record_get_direction(c.tls) == 1 ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      return false;
    }
    if (!handshakeFailureTold_) {
      std::fprintf(stderr, "tarvex-benchclient: TLS handshake failed: %s\n", gnutls_strerror(r));
      handshakeFailureTold_ = true;
    }
    ++connectFailures_;
    Close(c);
    return false;
  }

  // recv(2)'s contract over either kind of connection: > 0 bytes, 0 at the end, -1 with errno.
  ssize_t Receive(Conn& c, unsigned char* data, size_t n) {
    if (c.tls == nullptr) return ::recv(c.fd, data, n, 0);
    const ssize_t r = gnutls_record_recv(c.tls, data, n);
    if (r >= 0) return r;
    if (r == GNUTLS_E_AGAIN) {
      errno = EAGAIN;
      return -1;
    }
    if (r == GNUTLS_E_INTERRUPTED) {
      errno = EINTR;
      return -1;
    }
    errno = ECONNRESET;  // a fatal alert, a bad record, or the end without close_notify
    return -1;
  }

  // Whether a read that returned fewer bytes than asked left the socket empty: a TLS read
  // returns one record at a time, so for it only EAGAIN tells.
  bool MayBeEmpty(const Conn& c, size_t got) const { return c.tls == nullptr && got < buffer_.size(); }

  void Listen() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
        ::listen(listenFd_, 4096) != 0)
      Fail(std::string("listen: ") + std::strerror(errno));
    sockaddr_in at{};
    socklen_t len = sizeof at;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&at), &len);
    std::printf("listening on %s:%d\n", o_.host.c_str(), ntohs(at.sin_port));
    std::fflush(stdout);
    Watch(listenFd_, kListenTag);
  }

  // Takes what waits at the listening socket, one connection slot each, as far as they go;
  // a connection past them is closed (the relay dialled once more than asked for).
  void AcceptAll() {
    for (;;) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (accepted_ == conns_.size()) {
        ::close(fd);
        continue;
      }
      const size_t i = accepted_++;
      Conn& c = conns_[i];
      c.fd = fd;
      const int big = c.stuck ? o_.stuckRcvbuf : 4 << 20;
      setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = i;
      if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) Fail("epoll_ctl failed");
    }
  }

  // Reads the stuck connections out: until each has ended, or none has had a byte for a
  // second, or --drain seconds have passed.
  void Drain() {
    size_t open = 0;
    for (size_t i = readers_; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      if (c.closed || !c.connected) continue;
      ++open;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    if (open == 0) return;
    // The readers' part is over: what reaches them from now on counts for nothing.
    for (size_t i = 0; i < readers_; ++i)
      if (!conns_[i].closed) epoll_ctl(ep_, EPOLL_CTL_DEL, conns_[i].fd, nullptr);
    draining_ = true;
    const int64_t end = NowMicros() + static_cast<int64_t>(o_.drain * 1e6);
    int64_t lastStuckByte = NowMicros();
    std::vector<epoll_event> events(1024);
    for (;;) {
      const int64_t now = NowMicros();
      if (now > end || now - lastStuckByte > 1000000) break;
      bool anyOpen = false;
      for (size_t i = readers_; i < conns_.size(); ++i)
        anyOpen = anyOpen || (conns_[i].connected && !conns_[i].closed);
      if (!anyOpen) break;
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      if (n < 0 && errno != EINTR) Fail("epoll_wait failed");
      for (int k = 0; k < n; ++k) {
        const uint64_t tag = events[static_cast<size_t>(k)].data.u64;
        if (tag == kSigTag || tag == kStdinTag) return;
        Conn& c = conns_[tag];
        const long long before = c.received;
        OnEvent(c, events[static_cast<size_t>(k)].events);
        if (c.stuck && (c.received != before || c.closed)) lastStuckByte = NowMicros();
      }
    }
  }

  void Open(size_t i) {
    Conn& c = conns_[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) Fail(std::string("socket: ") + std::strerror(errno) + " (raise ulimit -n)");
    const int big = c.stuck ? o_.stuckRcvbuf : 4 << 20;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (!o_.bind.empty() && bind(c.fd, reinterpret_cast<sockaddr*>(&from_), sizeof from_) != 0)
      Fail(std::string("bind: ") + std::strerror(errno));
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 && errno != EINPROGRESS)
      Fail(std::string("connect: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) Fail("epoll_ctl failed");
  }

  void Watch(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Close(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    if (!c.stuck) ++closedCount_;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.tls != nullptr) gnutls_deinit(c.tls);
    c.tls = nullptr;
    ::close(c.fd);
  }

  void OnEvent(Conn& c, uint32_t events) {
    if (c.closed) return;
    if (c.stuck && c.connected && !draining_) {
      // A stuck receiver reads nothing; only a reset or an error (always reported) ends it.
      if (events & (EPOLLHUP | EPOLLERR)) {
        c.closedByPeer = true;
        Close(c);
      }
      return;
    }
    if (!c.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ++connectFailures_;
        Close(c);
        return;
      }
      if (!(events & (EPOLLOUT | EPOLLIN))) return;
      if (o_.tls) {
        if (c.tls == nullptr) StartTls(c);
        if (!HandshakeStep(c)) return;
      }
      c.connected = true;
      epoll_event ev{};
      ev.events = c.stuck ? 0 : EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      if (++connectedCount_ == conns_.size()) {
        std::printf("connected %zu\n", conns_.size());
        std::fflush(stdout);
        if (lastByte_ == 0) lastByte_ = NowMicros();  // the stall clock starts here
      }
      if (c.stuck && !draining_) return;
    }
    // Read until the socket is empty: one wake-up per batch, not per segment.
    for (;;) {
      const ssize_t r = Receive(c, buffer_.data(), buffer_.size());
      if (r > 0) {
        const int64_t at = NowMicros();
        if (firstByte_ == 0 && !c.stuck) firstByte_ = at;
        Consume(c, buffer_.data(), static_cast<size_t>(r), at);
        if (MayBeEmpty(c, static_cast<size_t>(r))) break;
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (r < 0 && errno == EINTR) continue;
      c.closedByPeer = true;
      Close(c);  // end of stream or reset
      return;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      // Drain what is left, then take the end.
      for (;;) {
        const ssize_t r = Receive(c, buffer_.data(), buffer_.size());
        if (r > 0) {
          Consume(c, buffer_.data(), static_cast<size_t>(r), NowMicros());
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (EPOLLHUP | EPOLLERR))) return;
        break;
      }
      c.closedByPeer = true;
      Close(c);
    }
  }

  void Consume(Conn& c, const unsigned char* data, size_t n, int64_t at) {
    if (c.stuck) {
      // Counted and checked against the pattern, but no part of the readers' figures.
      stuckBytes_ += static_cast<long long>(n);
      if (o_.mode == Mode::Burst) CheckBurst(c, data, n);
      c.received += static_cast<long long>(n);
      return;
    }
    totalBytes_ += static_cast<long long>(n);
    lastByte_ = at;
    if (o_.mode == Mode::Burst) {
      CheckBurst(c, data, n);
      const bool wasComplete = c.received >= o_.bytes;
      c.received += static_cast<long long>(n);
      if (!wasComplete && c.received >= o_.bytes) {
        c.doneAt = at;
        lastDone_ = std::max(lastDone_, at);
        ++completeCount_;
      }
    } else if (o_.mode == Mode::Stamp) {
      c.partial.append(reinterpret_cast<const char*>(data), n);
      size_t pos = 0;
      for (;;) {
        const size_t lf = c.partial.find('\n', pos);
        if (lf == std::string::npos) break;
        long long seq = 0, sentAt = 0;
        if (std::sscanf(c.partial.c_str() + pos, "STAMP %lld %lld", &seq, &sentAt) == 2) {
          // A connection that joined late starts wherever it joined; after that, every number.
          if (c.lastSeq >= 0 && seq != c.lastSeq + 1) c.outOfOrder = true;
          c.lastSeq = seq;
          ++c.records;
          if (seq >= o_.warmup) latencies_.push_back(static_cast<double>(at - sentAt) / 1000.0);
          if (o_.records > 0 && seq == o_.records - 1) {
            ++completeCount_;
            lastDone_ = std::max(lastDone_, at);
          }
        }
        pos = lf + 1;
      }
      c.partial.erase(0, pos);
    }
  }

  // Checks n bytes that follow c.received against the burst pattern.
  void CheckBurst(Conn& c, const unsigned char* data, size_t n) {
    const long long room = std::max(0LL, o_.bytes - c.received);
    const size_t check = static_cast<size_t>(std::min<long long>(room, static_cast<long long>(n)));
    if (check < n) c.corrupt = true;  // more than the burst: something was repeated or added
    size_t done = 0;
    while (done < check && !c.corrupt) {
      const size_t off = static_cast<size_t>((c.received + static_cast<long long>(done)) % kPeriod);
      const size_t len = std::min(check - done, kPeriod);
      if (std::memcmp(data + done, pattern_.data() + off, len) != 0) c.corrupt = true;
      done += len;
    }
  }

  bool Finished() const {
    if (closedCount_ == readers_) return true;
    if (connectedCount_ < conns_.size()) return false;
    if (o_.mode == Mode::Burst) return completeCount_ == readers_;
    if (o_.mode == Mode::Stamp) return o_.records > 0 && completeCount_ == readers_;
    return false;
  }

  int Report() {
    size_t corrupt = 0, shortConns = 0, disordered = 0, stuckCorrupt = 0, stuckClosed = 0;
    for (const Conn& c : conns_) {
      if (c.stuck) {
        if (c.corrupt) ++stuckCorrupt;
        if (c.closedByPeer) ++stuckClosed;
        continue;
      }
      if (c.corrupt) ++corrupt;
      if (o_.mode == Mode::Burst && c.received < o_.bytes) ++shortConns;
      if (o_.mode == Mode::Stamp && c.outOfOrder) ++disordered;
    }
    std::printf(
        "result clients=%zu connected=%zu connect_failures=%zu closed_by_peer=%zu timed_out=%d stalled=%d "
        "bytes=%lld",
        conns_.size(), connectedCount_, connectFailures_, closedCount_, timedOut_ ? 1 : 0, stalled_ ? 1 : 0,
        totalBytes_);
    if (o_.stuck > 0)
      std::printf(" readers=%zu stuck=%d stuck_closed=%zu stuck_bytes=%lld stuck_corrupt=%zu", readers_,
                  o_.stuck, stuckClosed, stuckBytes_, stuckCorrupt);
    bool ok = connectedCount_ == conns_.size();
    const double readers = static_cast<double>(readers_);
    if (o_.mode == Mode::Burst) {
      const double span = firstByte_ && lastDone_ ? static_cast<double>(lastDone_ - firstByte_) / 1e6 : 0;
      const bool all = completeCount_ == readers_ && corrupt == 0;
      std::printf(" complete=%zu corrupt=%zu short=%zu seconds=%.4f mbps=%.3f", completeCount_, corrupt,
                  shortConns, span, all && span > 0 ? static_cast<double>(o_.bytes) / 1e6 / span : 0.0);
      // What the readers got per connection until the end or until given up, and in what time
      // from the first byte: the rate of a run that did not finish.
      const double got = firstByte_ ? static_cast<double>(readersEnd_ - firstByte_) / 1e6 : 0;
      std::printf(" partial_seconds=%.4f partial_mbps=%.3f", got,
                  got > 0 ? static_cast<double>(totalBytes_) / readers / 1e6 / got : 0.0);
      // The first byte and the last connection's completion on CLOCK_MONOTONIC, so a driver
      // can lay this run beside other events of the machine.
      std::printf(" first_us=%lld done_us=%lld", static_cast<long long>(firstByte_),
                  static_cast<long long>(lastDone_));
      ok = ok && all;
    } else if (o_.mode == Mode::Stamp) {
      std::vector<double> v = latencies_;
      std::sort(v.begin(), v.end());
      auto pct = [&](double p) {
        if (v.empty()) return 0.0;
        const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
        return v[idx];
      };
      std::printf(" samples=%zu complete=%zu out_of_order=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f", v.size(),
                  completeCount_, disordered, pct(0.50), pct(0.99), v.empty() ? 0.0 : v.back());
      // With --records: from the first byte to the moment the last connection had the
      // last record, and the bytes per connection in that time.
      const double span = firstByte_ && lastDone_ ? static_cast<double>(lastDone_ - firstByte_) / 1e6 : 0;
      std::printf(" seconds=%.4f mbps=%.3f", span,
                  span > 0 ? static_cast<double>(totalBytes_) / readers / 1e6 / span : 0.0);
      ok = ok && disordered == 0 && (o_.records == 0 || completeCount_ == readers_);
    }
    if (!tlsProtocol_.empty()) std::printf(" tls=%s", tlsProtocol_.c_str());
    std::printf(" ok=%d\n", ok ? 1 : 0);
    std::fflush(stdout);
    return ok ? 0 : 1;
  }

  const Options o_;
  std::vector<Conn> conns_;
  const size_t readers_;  // the first readers_ connections read; the rest are stuck
  const std::array<unsigned char, 2 * kPeriod> pattern_ = MakePattern();
  std::vector<unsigned char> buffer_;
  std::vector<double> latencies_;
  sockaddr_in addr_{};
  sockaddr_in from_{};  // with --bind
  int ep_ = -1;
  int sigFd_ = -1;
  int listenFd_ = -1;                                       // with --listen
  size_t accepted_ = 0;                                     // with --listen: connections taken so far
  gnutls_certificate_credentials_t credentials_ = nullptr;  // with --tls
  bool handshakeFailureTold_ = false;
  std::string tlsProtocol_;  // with --tls: "TLS1.3/AES-256-GCM", once a handshake is done
  int64_t start_ = 0;
  int64_t firstByte_ = 0;
  int64_t lastDone_ = 0;
  int64_t lastByte_ = 0;    // a reader's latest byte, or when all were connected
  int64_t readersEnd_ = 0;  // the readers' part ended (done, given up or stopped)
  size_t connectedCount_ = 0;
  size_t connectFailures_ = 0;
  size_t closedCount_ = 0;
  size_t completeCount_ = 0;
  long long totalBytes_ = 0;
  long long stuckBytes_ = 0;
  bool timedOut_ = false;
  bool stalled_ = false;
  bool draining_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  Client client(o);
  return client.Run();
}
