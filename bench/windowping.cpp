// tarvex-windowping: how quickly a program's window answers, as a window manager sees it.
// It finds the program's top-level window on the X display (by _NET_WM_PID, or by a title
// that contains a text), checks that the window takes _NET_WM_PING (listed in its
// WM_PROTOCOLS), then sends it a ping every --interval milliseconds and times each answer.
// A toolkit answers a ping from its event loop, so the round trip is the time the
// program's main thread needs to get to its events.
//
//   tarvex-windowping (--pid PID | --name TEXT) [--interval MS] [--duration S] [--find-wait S]
//
// Prints "window 0x... found" once it pings, then, at the end (--duration seconds, or when
// standard input ends or gives a line), "result count=N answered=A p50_ms=... p99_ms=...
// max_ms=...". Pings go out on time whether or not the earlier ones are answered, and each
// answer is matched to its own ping, so a main thread that stalls for a second shows as
// fifty slow pings, the first about a second late. A ping still unanswered at the end is
// waited for a few seconds more, then counted with the time it waited.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long pid = 0;
  std::string name;
  double intervalMs = 20;
  double duration = 0;  // 0: until standard input ends
  double findWait = 30;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "tarvex-windowping: %s\n", why.c_str());
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--pid") {
      o.pid = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--name") {
      o.name = value();
    } else if (a == "--interval") {
      o.intervalMs = std::strtod(value().c_str(), nullptr);
    } else if (a == "--duration") {
      o.duration = std::strtod(value().c_str(), nullptr);
    } else if (a == "--find-wait") {
      o.findWait = std::strtod(value().c_str(), nullptr);
    } else if (a == "--help") {
      std::puts(
          "Usage: tarvex-windowping (--pid PID | --name TEXT) [--interval MS] [--duration S] "
          "[--find-wait S]");
      std::exit(0);
    } else {
      Fail("unknown option " + a);
    }
  }
  if (o.pid <= 0 && o.name.empty()) Fail("--pid or --name is required");
  if (o.intervalMs <= 0) Fail("--interval must be positive");
  return o;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

// One 32-bit-format property of a window, as XGetWindowProperty gives it.
std::vector<unsigned long> Property32(Display* d, Window w, Atom name, Atom type) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, type, &actualType, &actualFormat, &count, &after,
                         &raw) != Success) {
    return {};
  }
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (!raw || actualFormat != 32) return {};
  const auto* values = reinterpret_cast<const unsigned long*>(raw);  // Xlib hands format 32 as longs
  return {values, values + count};
}

std::string Title(Display* d, Window w) {
  char* raw = nullptr;
  if (!XFetchName(d, w, &raw) || !raw) return {};
  std::unique_ptr<char, XFreeDeleter> name(raw);
  return raw;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
}

// The program's viewable top-level window: a child of the root (no window manager), or a
// child of a frame that is one (a reparenting one).
std::optional<Window> FindWindow(Display* d, const Options& o, Atom pidAtom) {
  std::vector<Window> candidates;
  auto children = [&](Window parent) {
    Window root = 0, up = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(d, parent, &root, &up, &kids, &n) && kids) {
      out.assign(kids, kids + n);
      XFree(kids);
    }
    return out;
  };
  for (Window top : children(DefaultRootWindow(d))) {
    candidates.push_back(top);
    for (Window inner : children(top)) candidates.push_back(inner);
  }
  for (Window w : candidates) {
    if (!Viewable(d, w)) continue;
    if (o.pid > 0) {
      const auto pid = Property32(d, w, pidAtom, XA_CARDINAL);
      if (pid.empty() || static_cast<long>(pid[0]) != o.pid) continue;
    }
    if (!o.name.empty() && Title(d, w).find(o.name) == std::string::npos) continue;
    return w;
  }
  return std::nullopt;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) Fail("cannot open the X display");
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  const Atom wmProtocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom netWmPing = XInternAtom(d, "_NET_WM_PING", False);
  const Atom netWmPid = XInternAtom(d, "_NET_WM_PID", False);

  // The answers come back to the root window, sent to whoever selects structure notify or
  // substructure redirect on it (Qt's choice; window managers take the redirect). The redirect
  // would make this program the window manager, so structure notify it is.
  XSelectInput(d, root, StructureNotifyMask | SubstructureNotifyMask);

  const auto findEnd =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.findWait));
  std::optional<Window> window;
  while (!(window = FindWindow(d, o, netWmPid))) {
    if (Clock::now() > findEnd) Fail("no such window on the display");
    usleep(100'000);
  }
  const auto protocols = Property32(d, *window, wmProtocols, XA_ATOM);
  if (std::find(protocols.begin(), protocols.end(), netWmPing) == protocols.end()) {
    Fail("the window does not take _NET_WM_PING");
  }
  std::printf("window 0x%lx found\n", *window);
  std::fflush(stdout);

  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(o.intervalMs));
  const auto start = Clock::now();
  const std::optional<Clock::time_point> end =
      o.duration > 0 ? std::optional(start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(o.duration)))
                     : std::nullopt;
  std::vector<Clock::time_point> sentAt;         // ping k went out at sentAt[k]
  std::vector<std::optional<double>> roundTrip;  // and was answered after roundTrip[k] ms
  size_t answered = 0;
  auto next = start;
  bool stdinOpen = o.duration <= 0;
  std::optional<Clock::time_point> lastWait;  // after the end: the time given to late answers

  const int xfd = ConnectionNumber(d);
  for (;;) {
    const auto now = Clock::now();
    if (!lastWait && end && now >= *end) lastWait = now + std::chrono::seconds(5);
    if (lastWait && (answered == sentAt.size() || now >= *lastWait)) break;
    if (!lastWait && now >= next) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = *window;
      ev.xclient.message_type = wmProtocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(netWmPing);
      ev.xclient.data.l[1] = static_cast<long>(sentAt.size() + 1);  // the ping's number, from 1
      ev.xclient.data.l[2] = static_cast<long>(*window);
      sentAt.push_back(Clock::now());
      roundTrip.emplace_back();
      XSendEvent(d, *window, False, NoEventMask, &ev);
      XFlush(d);
      next += interval;
      if (next < now) next = now + interval;  // this program was held up itself: no catch-up burst
    }
    while (XPending(d) > 0) {
      XEvent ev{};
      XNextEvent(d, &ev);
      if (ev.type != ClientMessage || ev.xclient.message_type != wmProtocols ||
          static_cast<Atom>(ev.xclient.data.l[0]) != netWmPing ||
          static_cast<Window>(ev.xclient.data.l[2]) != *window) {
        continue;
      }
      const long k = ev.xclient.data.l[1];
      if (k < 1 || static_cast<size_t>(k) > sentAt.size() || roundTrip[k - 1]) continue;
      roundTrip[k - 1] = Ms(Clock::now() - sentAt[k - 1]);
      ++answered;
    }
    const auto wakeAt = lastWait ? *lastWait : next;
    const int waitMs = static_cast<int>(std::max(0.0, Ms(wakeAt - Clock::now())) + 1);
    pollfd fds[2] = {{xfd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    poll(fds, 2, std::min(waitMs, 100));
    if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      // Standard input ends (or says anything): the measurement ends.
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      (void)n;
      stdinOpen = false;
      if (!lastWait) lastWait = Clock::now() + std::chrono::seconds(5);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) Fail("the X connection was lost");
  }

  const auto stopped = Clock::now();
  std::vector<double> all;
  all.reserve(roundTrip.size());
  for (size_t k = 0; k < roundTrip.size(); ++k)
    all.push_back(roundTrip[k] ? *roundTrip[k] : Ms(stopped - sentAt[k]));
  std::sort(all.begin(), all.end());
  std::printf("result count=%zu answered=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f seconds=%.2f\n", all.size(),
              answered, Percentile(all, 0.50), Percentile(all, 0.99), all.empty() ? 0.0 : all.back(),
              Ms(stopped - start) / 1000.0);
  return answered == all.size() ? 0 : 1;
}
