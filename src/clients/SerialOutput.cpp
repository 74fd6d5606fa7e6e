/*
 * Carries the stream to a serial port or pseudo-terminal without making the thread that delivers
 * it wait for the line. Consume puts chunks into a locked inbox, or drops them when too much
 * memory is held, and signals the writer thread. That thread loops in Run: it takes the inbox into
 * its own queue, opens the line when due, writes what may go now, and sleeps in poll until there
 * is a reason to go round again. The line, the pace and the retry time belong to the writer alone;
 * the two threads share the inbox under its mutex and a few atomic counters.
 */
#include "clients/SerialOutput.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/MainThread.h"
#include "platform/PseudoTerminal.h"
#include "platform/SerialPort.h"
#include "platform/SystemReason.h"

namespace tarvex {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxChunksPerWrite = 64;
// A paced line never writes more at once than it carries in this long, so a reader that
// looks at the bytes' arrival sees the line's pace rather than bursts.
constexpr double kPaceSlice = 0.02;

// Rounds up, so 0.4 ms becomes 1: rounding down would give poll a timeout of 0 and spin until the
// time came.
int MillisecondsUntil(SteadyClock::time_point when, SteadyClock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

}  // namespace

// The open line the writer thread writes to: a serial port or a pseudo-terminal.
class SerialOutput::Line {
 public:
  // Opens it, or fills error.
  Line(const SerialOutTarget& target, std::string& error) {
    if (target.pseudoTerminal) {
      pty_ = PseudoTerminal::Open(target.path, target.line.speed, error);
    } else {
      port_ = SerialPort::Open(target.path, target.line, {"SerialOut", "SerialOutSpeed", "SerialOutFormat"},
                               error);
    }
  }
  bool IsOpen() const { return Handle() >= 0; }
  // At most one of the two is opened, by the constructor; -1 means that neither is.
  int Handle() const { return pty_.IsOpen() ? pty_.Handle() : port_.IsOpen() ? port_.Handle() : -1; }
  std::string Description(const SerialOutTarget& target) const {
    if (pty_.IsOpen())
      return "SerialOut " + target.Text() + ": pseudo-terminal " + pty_.DeviceName() + " ready, paced to " +
             std::to_string(target.line.speed) + " bits/s " + SerialFormatText(target.line);
    return "SerialOut " + target.Text() + " open at " + std::to_string(target.line.speed) + " bits/s " +
           SerialFormatText(target.line);
  }

 private:
  PseudoTerminal pty_;
  SerialPort port_;
};

SerialOutput::SerialOutput(MainThread& mainThread, SerialOutTarget target, std::size_t maxBacklogBytes)
    : mainThread_(mainThread), target_(std::move(target)), maxBacklogBytes_(maxBacklogBytes) {}

// Clearing the alive flag first turns reports still queued for the main thread into no-ops, since
// they run on this same thread.
SerialOutput::~SerialOutput() {
  *alive_ = false;
  if (thread_.joinable()) {
    // The stop is requested before the signal: a writer woken first could drain the signal, see no
    // stop and sleep again with no timeout, and the join would hang.
    thread_.request_stop();
    wakeUp_.Signal();
    thread_.join();
  }
}

void SerialOutput::Start() {
  assert(mainThread_.IsMainThread());
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

// The queued call holds its own copies of the flag and the handler and never touches this object,
// which may be gone when it runs.
void SerialOutput::Post(ReportKind kind, std::string text) {
  mainThread_.Queue([alive = alive_, inform = onReport, kind, text = std::move(text)] {
    if (*alive && inform) inform(kind, text);
  });
}

void SerialOutput::Consume(const ChunkRef& chunk) {
  if (!chunk || chunk->Size() == 0) return;
  const std::size_t size = chunk->Size();
  bool wake = false;
  bool dropStarted = false;
  std::uint64_t resumedAfter = 0;
  bool resumed = false;
  {
    MutexLock lock(inboxMutex_);
    // Read before the next line overwrites it. The flag is kept up for dropped chunks too, so a
    // record's start is still recognised during a drop.
    const bool startsRecord = lastEndedLine_;
    lastEndedLine_ = chunk->View().back() == '\n';
    const std::size_t held = inbox_.Footprint() + queuedFootprint_.load(std::memory_order_relaxed);
    const bool fits = held + chunk->Footprint() <= maxBacklogBytes_;
    // After a drop it takes again only once half the room is free, and at a record's
    // start: one episode is one report pair, and the reader never gets half a record.
    const bool resumes = dropping_ && fits && startsRecord && held <= maxBacklogBytes_ / 2;
    bool queued = false;
    // With a limit of 1000 and a drop under way, 600 held refuses even a chunk of 100 that would
    // fit; at 500 held that chunk is taken if it starts a record.
    if ((!dropping_ && fits) || resumes) {
      const bool wasEmpty = inbox_.Empty();
      try {
        inbox_.Push(chunk);
        queued = true;
      } catch (const std::bad_alloc&) {
        // Nothing was queued: dropped like a chunk past the limit.
      }
      if (queued) {
        if (resumes) {
          dropping_ = false;
          resumed = true;
          resumedAfter = droppedInEpisode_;
        }
        // Counted before the lock is released, so the writer cannot subtract these bytes before
        // they were added. Only the first chunk in an empty inbox needs a signal, as later ones
        // are taken along with it.
        pending_.fetch_add(size, std::memory_order_relaxed);
        wake = wasEmpty;
      }
    }
    if (!queued) {
      if (!dropping_) {
        dropping_ = true;
        dropStarted = true;
        droppedInEpisode_ = 0;
      }
      droppedInEpisode_ += size;
      droppedTotal_.fetch_add(size, std::memory_order_relaxed);
    }
  }
  if (wake) wakeUp_.Signal();
  // The lines are made outside the lock; memory that ran out only loses the line.
  try {
    if (dropStarted)
      Post(ReportKind::kError, "SerialOut " + target_.Text() +
                                   " is not reading: " + std::to_string(maxBacklogBytes_ / 1024) +
                                   " KB wait, what comes next is dropped until it reads");
    if (resumed)
      Post(ReportKind::kError, "SerialOut " + target_.Text() + " takes the stream again: " +
                                   std::to_string(resumedAfter) + " bytes were dropped");
  } catch (const std::bad_alloc&) {
  }
}

// The writer thread's own: the queue it writes from, the open line, and the pace of a
// pseudo-terminal (credit in characters, earned at the line's rate).
struct SerialOutput::WriterState {
  // At 960 characters a second the cap is 19.2. At 30 it would be 0.6 and no whole character could
  // ever go, hence the floor of 1.
  explicit WriterState(const SerialLine& serialLine)
      : charactersPerSecond(SerialCharactersPerSecond(serialLine)),
        maxCredit(std::max(1.0, charactersPerSecond * kPaceSlice)) {}
  ChunkQueue queue;
  std::unique_ptr<Line> line;
  std::string lastProblem;
  SteadyClock::time_point nextOpen = SteadyClock::now();
  const double charactersPerSecond;
  const double maxCredit;
  double credit = 0;
  SteadyClock::time_point credited = SteadyClock::now();
  bool waitWritable = false;
};

void SerialOutput::Run(const std::stop_token& stop) {
  WriterState state(target_.line);
  while (!stop.stop_requested()) {
    TakeInbox(state);
    const SteadyClock::time_point now = SteadyClock::now();
    if (!state.line && now >= state.nextOpen) Open(state, now);
    if (state.line && !state.queue.Empty() && !state.waitWritable) Write(state, now);
    WaitAndServe(state);
  }
}

void SerialOutput::TakeInbox(WriterState& state) {
  MutexLock lock(inboxMutex_);
  state.queue.Append(std::move(inbox_));
  // Stored under the inbox lock, so Consume never sees chunks in transit between the queues
  // counted twice or not at all.
  queuedFootprint_.store(state.queue.Footprint(), std::memory_order_relaxed);
}

void SerialOutput::Open(WriterState& state, SteadyClock::time_point now) {
  std::string error;
  auto opened = std::make_unique<Line>(target_, error);
  if (opened->IsOpen()) {
    state.line = std::move(opened);
    open_.store(true, std::memory_order_relaxed);
    Post(ReportKind::kMessage, state.line->Description(target_));
    state.lastProblem.clear();
    // Credit starts from nothing, so the time the line was closed does not earn a burst.
    state.credit = 0;
    state.credited = now;
  } else {
    if (error != state.lastProblem) Post(ReportKind::kError, error + "; trying again every 3 s");
    state.lastProblem = error;
    state.nextOpen = now + kReopenInterval;
  }
}

// The queue is left alone: what was not written waits for the next successful open and still
// counts against the backlog limit.
void SerialOutput::Lose(WriterState& state, const std::string& why) {
  state.line.reset();
  open_.store(false, std::memory_order_relaxed);
  state.waitWritable = false;
  state.lastProblem = "SerialOut " + target_.Text() + " is gone: " + why + "; opening it again every 3 s";
  Post(ReportKind::kError, state.lastProblem);
  state.nextOpen = SteadyClock::now() + kReopenInterval;
}

void SerialOutput::Write(WriterState& state, SteadyClock::time_point now) {
  std::size_t allowed = SIZE_MAX;
  if (target_.pseudoTerminal) {
    // At 960 characters a second, a credit of 5 and 10 ms passed give 14.6, so 14 bytes may go and
    // 0.6 is kept for the next write. The cap stops an idle line from saving up credit.
    state.credit =
        std::min(state.maxCredit, state.credit + std::chrono::duration<double>(now - state.credited).count() *
                                                     state.charactersPerSecond);
    state.credited = now;
    allowed = static_cast<std::size_t>(state.credit);
  }
  if (allowed == 0) return;
  std::array<iovec, kMaxChunksPerWrite> parts{};
  const std::size_t count = state.queue.Gather(parts.data(), parts.size());
  std::size_t wanted = 0;
  std::size_t used = 0;
  // Trims the gathered parts to the allowance: with 19 allowed, chunks of 12 and 30 bytes become
  // 12 and 7.
  for (; used < count && wanted < allowed; ++used) {
    parts[used].iov_len = std::min(parts[used].iov_len, allowed - wanted);
    wanted += parts[used].iov_len;
  }
  const ssize_t written = ::writev(state.line->Handle(), parts.data(), static_cast<int>(used));
  if (written > 0) {
    const auto n = static_cast<std::size_t>(written);
    state.queue.Consume(n);
    queuedFootprint_.store(state.queue.Footprint(), std::memory_order_relaxed);
    pending_.fetch_sub(n, std::memory_order_relaxed);
    writtenTotal_.fetch_add(n, std::memory_order_relaxed);
    if (target_.pseudoTerminal) state.credit -= static_cast<double>(n);
    // A short write means the line has no more room now; no further write is tried until poll
    // reports it writable.
    if (n < wanted) state.waitWritable = true;
  } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    state.waitWritable = true;
  } else if (written < 0 && errno != EINTR) {
    Lose(state, SystemReason(errno));
  }
}

int SerialOutput::WaitTimeoutMs(const WriterState& state) const {
  const SteadyClock::time_point now = SteadyClock::now();
  if (!state.line) return MillisecondsUntil(state.nextOpen, now);
  if (state.queue.Empty() || state.waitWritable) return -1;
  if (!target_.pseudoTerminal) return 0;
  // Paced: until a slice's worth (or all that waits) may go, so the line is written in
  // a few dozen writes a second rather than one per character.
  const double wanted = std::min(state.maxCredit, static_cast<double>(state.queue.Bytes()));
  // From a credit of 0.6 to a slice of 19.2 at 960 a second takes 19.4 ms, rounded up to 20. The
  // minimum of 1 matters because poll takes a negative timeout as no limit.
  return std::max(1,
                  static_cast<int>(std::ceil((wanted - state.credit) * 1000.0 / state.charactersPerSecond)));
}

void SerialOutput::WaitAndServe(WriterState& state) {
  std::array<pollfd, 2> fds{};
  fds[0] = {wakeUp_.Handle(), POLLIN, 0};
  nfds_t watched = 1;
  if (state.line) {
    // POLLOUT is asked for only after a write fell short; otherwise a line with room would end
    // every wait at once.
    fds[1] = {state.line->Handle(), static_cast<short>(POLLIN | (state.waitWritable ? POLLOUT : 0)), 0};
    watched = 2;
  }
  if (::poll(fds.data(), watched, WaitTimeoutMs(state)) < 0) return;
  // Drained before Run takes the inbox again, so a chunk that arrives in between is either taken
  // then or leaves a new signal.
  if (fds[0].revents != 0) wakeUp_.Drain();
  if (!state.line || watched < 2) return;
  const short events = fds[1].revents;
  if ((events & POLLOUT) != 0) state.waitWritable = false;
  if ((events & POLLIN) != 0) {
    // What the reading program sends is not ours to read: thrown away, so it never stalls.
    char discard[4096];
    const ssize_t n = ::read(state.line->Handle(), discard, sizeof discard);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      Lose(state, n == 0 ? "it hung up" : SystemReason(errno));
      return;
    }
  }
  // Poll reports these events unasked. They are tested after the read, whose error can give a more
  // exact reason.
  if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) Lose(state, "it hung up");
}

}  // namespace tarvex
