#include "clients/ClientHub.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "clients/ClientConnection.h"
#include "clients/ClientReportTexts.h"
#include "platform/MainThread.h"
#include "platform/OpenDescriptors.h"
#include "platform/TextFormat.h"
#include "rawlog/CursorKeeper.h"
#include "stream/FlowGate.h"

namespace tarvex {
namespace {

constexpr char kAcceptsRequestsAt[] = "Accepts request at: %s:%d";
constexpr char kCannotAccept[] = "Cannot accept clients: %s";
constexpr char kDescriptorsKept[] =
    "%d of %d file descriptors in use, the rest are kept for the PBX link and the logs";
constexpr char kCannotAcceptRequestsAt[] = "Cannot accept requests at %s:%d: %s";
constexpr char kConnectedAlready[] =
    "Client %s is connected already: this connection gets the live stream only";

// How long the stop waits at most for listed clients to acknowledge what they were sent.
constexpr std::chrono::milliseconds kLastCursorPatience{1000};
// A listed client that left while its socket still held bytes is reset once its system
// acknowledged nothing more for this long.
constexpr std::chrono::milliseconds kLeavingPatience{1000};
// How often the listed clients' acknowledged bytes are looked at while they are connected.
constexpr std::chrono::milliseconds kCursorUpdateEvery{100};
// A listed client's socket holds at most this much (the system doubles it for its own
// accounting): what it holds unacknowledged when Tarvex dies is delivered after the
// cursor on disk, and comes again with the next catch-up.
constexpr int kListedSendBuffer = 48 * 1024;

// A refused address is reported again only after this long.
constexpr std::chrono::seconds kRefusalReportEvery{60};
// Addresses whose refusal is remembered at most.
constexpr std::size_t kMaxRefusalsRemembered = 4096;

// Connections taken per loop turn, so a connection storm cannot hold up the data.
constexpr int kMaxAcceptsPerTurn = 64;
constexpr int kMaxEventsPerWait = 256;
// How long accepting rests after the system ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{1000};
// The PBX reader is held while a client that keeps taking bytes is this far behind (or
// a quarter of the backlog limit, if that is less), or while this much waits for the
// loop to take it, and let go again when every such client is within a quarter of it.
constexpr std::size_t kHoldReaderAbove = std::size_t{4} << 20;

std::size_t HoldMark(std::size_t maxBacklog) {
  return std::min(kHoldReaderAbove, maxBacklog / 4);
}
// A client dropped with this much unsent has the heap's free pages given back after it.
constexpr std::size_t kTrimAfterDropOf = std::size_t{1} << 20;
// While the reader is held, the loop looks again this often, so a client that stops
// reading is let go of soon after BackPressure::kStalledAfter even when no socket event comes
// (the others may have nothing left to take).
constexpr int kHeldRecheckMs = 5;

bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

ClientHub::ClientHub(MainThread& mainThread)
    : mainThread_(mainThread), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_.IsOpen()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wakeUp_;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wakeUp_.Handle(), &event);
  dialer_ = std::make_unique<TargetDialer>(
      [this](std::function<void()> fn) {
        {
          MutexLock lock(inboxMutex_);
          commands_.push_back(std::move(fn));
        }
        wakeUp_.Signal();
      },
      [this](ReportKind kind, const std::string& text) { Post(kind, text, false); },
      [this](const std::string& name, UniqueFd socket) { AddTarget(name, std::move(socket)); },
      [this] { return BoundPort(); });
  event.data.ptr = dialer_.get();
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, dialer_->Handle(), &event);
}

ClientHub::~ClientHub() {
  *alive_ = false;
  // The reader must never wait for a hub that is gone.
  if (gate_) gate_->Release(FlowGate::Holder::kClients);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  reader_.reset();
  dialer_.reset();
  HandOverLastCursors();
  // Each connection closes itself; nothing is reported any more.
  leaving_.clear();
  clients_.clear();
  clientCount_.store(0, std::memory_order_release);
  listenSocket_.Close();
  epoll_.Reset();
}

void ClientHub::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void ClientHub::RunInLoop(std::function<void()> fn) {
  if (!thread_.joinable()) {
    fn();
    return;
  }
  std::packaged_task<void()> task(std::move(fn));
  std::future<void> done = task.get_future();
  {
    MutexLock lock(inboxMutex_);
    commands_.emplace_back([&task] { task(); });
  }
  wakeUp_.Signal();
  // The loop never waits for the main thread, so this wait is short.
  done.get();
}

void ClientHub::StartListening(const std::string& address, int32_t port) {
  RunInLoop([this] {
    if (listenSocket_.HandleValid())
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listenSocket_.Handle(), nullptr);
    listenSocket_.Close();
    acceptPaused_ = false;
  });
  boundPort_.store(0, std::memory_order_release);
  TcpSocket socket;
  // The default serves only the address that the host name resolves to.
  const std::string host = address.empty() ? TcpSocket::LocalName() : address;
  if (!socket.Bind(host, std::to_string(port)))
    throw std::runtime_error(
        FormatText(kCannotAcceptRequestsAt, host.c_str(), port, socket.LastErrorDesc().c_str()));
  // The outcome does not change what is reported; a socket that is not listening is
  // only never watched, since it would report a hang-up on every wait.
  const bool listening = socket.Listen();
  ::fcntl(socket.Handle(), F_SETFL, ::fcntl(socket.Handle(), F_GETFL) | O_NONBLOCK);
  const std::string report = FormatText(kAcceptsRequestsAt, socket.LocalIP().c_str(), socket.LocalPort());
  boundPort_.store(socket.LocalPort(), std::memory_order_release);
  RunInLoop([this, &socket, listening] {
    listenSocket_ = std::move(socket);
    if (!listening) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listenSocket_;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listenSocket_.Handle(), &event);
  });
  if (onReport) onReport(ReportKind::kMessage, report);
}

void ClientHub::EnableCatchUp(RawLogPositions& positions, CursorKeeper& cursors) {
  positions_ = &positions;
  cursors_ = &cursors;
}

void ClientHub::StartCatchUpReader() {
  if (reader_ || !positions_) return;
  reader_ = std::make_unique<CatchUpReader>(*positions_, [this](CatchUpReader::Piece piece) {
    {
      MutexLock lock(inboxMutex_);
      commands_.emplace_back([this, piece = std::make_shared<CatchUpReader::Piece>(std::move(piece))] {
        ApplyPiece(std::move(*piece));
      });
    }
    wakeUp_.Signal();
  });
}

void ClientHub::SetCatchUpList(CatchUpList list) {
  // The reader and the keeper's thread run only once some address is listed.
  if (!list.Empty() && cursors_) cursors_->Start();
  RunInLoop([this, &list] {
    catchUpList_ = std::move(list);
    if (!catchUpList_.Empty()) StartCatchUpReader();
  });
}

void ClientHub::SetSendTargets(SendTargetList targets, bool catchUp) {
  catchUp = catchUp && positions_ && cursors_;
  // Targets are listed clients: the reader and the keeper's thread run from now on.
  if (!targets.Empty() && catchUp) cursors_->Start();
  RunInLoop([this, &targets, catchUp] {
    targetsCatchUp_ = catchUp;
    if (!targets.Empty() && catchUp) StartCatchUpReader();
    for (const std::string& name : dialer_->SetTargets(targets.Targets())) {
      for (auto& client : clients_)
        if (!client->finished && !client->leaving && client->dialled && client->Ip() == name) Depart(*client);
    }
  });
}

std::uint64_t ClientHub::Publish(const ChunkRef& chunk) {
  std::uint64_t offset = 0;
  if (!chunk || chunk->Size() == 0) {
    MutexLock lock(inboxMutex_);
    return publishedEnd_;
  }
  bool signal = false;
  {
    MutexLock lock(inboxMutex_);
    // First, so that memory that runs out leaves the stream's numbering as it was.
    inbox_.push_back(chunk);
    offset = publishedEnd_;
    publishedEnd_ += chunk->Size();
    inboxFootprint_ += chunk->Footprint() + sizeof(ChunkRef);
    // A loop that is slow to take the chunks holds the source too; the loop lets go
    // once the clients have room.
    if (gate_ && inboxFootprint_ > HoldMark(maxBacklogBytes_.load(std::memory_order_relaxed)))
      gate_->Hold(FlowGate::Holder::kClients);
    signal = !wakeUpSignalled_;
    wakeUpSignalled_ = true;
  }
  // One wake-up per batch: chunks that come while the loop is busy ride along.
  if (signal) wakeUp_.Signal();
  return offset;
}

void ClientHub::Loop(std::stop_token stop) {
  const std::stop_callback wakeOnStop(stop, [this] { wakeUp_.Signal(); });
  std::array<epoll_event, kMaxEventsPerWait> events{};
  bool busy = false;
  while (!stop.stop_requested()) {
    // A turn that found chunks waiting only looks at the sockets before the next one.
    const int count =
        ::epoll_wait(epoll_.Get(), events.data(), kMaxEventsPerWait, busy ? 0 : WaitTimeoutMs());
    if (count < 0 && errno != EINTR) break;
    try {
      busy = Turn(events.data(), count);
    } catch (const std::bad_alloc&) {
      // Memory ran out outside the deliveries (which mend it themselves): the client
      // furthest behind makes room, and the loop goes on.
      try {
        DropFurthestForMemory(0);
        RemoveFinished();
      } catch (const std::bad_alloc&) {
        // Not even the line could be posted; the next turn tries again.
      }
      busy = true;
    }
  }
  if (gate_) gate_->Release(FlowGate::Holder::kClients);
}

bool ClientHub::Turn(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    void* const tag = events[i].data.ptr;
    const std::uint32_t what = events[i].events;
    if (tag == &wakeUp_) {
      wakeUp_.Drain();
      TakeInbox();
    } else if (tag == &listenSocket_) {
      AcceptAll();
    } else if (tag == dialer_.get()) {
      dialer_->HandleReady();
    } else {
      auto& client = *static_cast<ClientConnection*>(tag);
      if (client.leaving) {
        CheckLeaving();
      } else if (!client.finished) {
        HandleClientEvent(client, what);
      }
    }
  }
  if (memoryShort_.exchange(false)) DropFurthestForMemory(kRelievedFrom);
  if (acceptPaused_ && SteadyClock::now() >= acceptResumesAt_) ResumeAccepting();
  dialer_->Tick();
  if (!listedConnected_.empty() && SteadyClock::now() >= nextCursorUpdate_) UpdateCursors();
  RemoveFinished();
  // What came while the loop was awake is taken now, without a wake-up of its own;
  // only a loop about to sleep asks the next Publish for one.
  const bool busy = TakeInbox();
  if (busy) RemoveFinished();
  UpdateFlowGate();
  return busy;
}

int ClientHub::WaitTimeoutMs() const {
  int timeout = -1;
  if (acceptPaused_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(acceptResumesAt_ - SteadyClock::now());
    timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kAcceptPause.count()));
  }
  if (gate_ && gate_->IsHeldBy(FlowGate::Holder::kClients) && (timeout < 0 || timeout > kHeldRecheckMs))
    timeout = kHeldRecheckMs;
  if (const int dial = dialer_->TimeoutMs(); dial >= 0 && (timeout < 0 || timeout > dial)) timeout = dial + 1;
  if (!listedConnected_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextCursorUpdate_ - SteadyClock::now());
    const int untilUpdate =
        static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kCursorUpdateEvery.count()));
    if (timeout < 0 || timeout > untilUpdate) timeout = untilUpdate;
  }
  return timeout;
}

void ClientHub::UpdateFlowGate() {
  std::size_t largest = 0;
  for (const auto& client : clients_)
    if (!client->finished) largest = std::max(largest, client->BacklogFootprint());
  largestBacklog_.store(largest, std::memory_order_relaxed);
  if (!gate_) return;
  backPressure_.Clear();
  for (const auto& client : clients_)
    if (!client->finished && !client->leaving) backPressure_.Add(client->Backlog(), client->LastProgress());
  const std::size_t farthest = backPressure_.Farthest(SteadyClock::now());
  const std::size_t holdMark = HoldMark(maxBacklogBytes_.load(std::memory_order_relaxed));
  if (!gate_->IsHeldBy(FlowGate::Holder::kClients)) {
    if (farthest > holdMark) gate_->Hold(FlowGate::Holder::kClients);
  } else if (farthest < holdMark / 4) {
    gate_->Release(FlowGate::Holder::kClients);
  }
}

bool ClientHub::TakeInbox() {
  std::vector<std::function<void()>> commands;
  {
    MutexLock lock(inboxMutex_);
    if (inbox_.empty() && commands_.empty()) {
      // The loop goes to sleep: the next chunk must wake it.
      wakeUpSignalled_ = false;
      return false;
    }
    delivering_.swap(inbox_);
    inboxFootprint_ = 0;
    commands.swap(commands_);
  }
  if (!delivering_.empty()) Deliver(delivering_);
  // Cleared but kept: the next batch reuses the storage.
  delivering_.clear();
  for (auto& command : commands) {
    try {
      command();
    } catch (const std::bad_alloc&) {
      DropFurthestForMemory(0);
    }
  }
  return true;
}

void ClientHub::Deliver(const std::vector<ChunkRef>& chunks) {
  const std::size_t limit = maxBacklogBytes_.load(std::memory_order_relaxed);
  const std::uint64_t firstOffset = deliveredEnd_;
  for (const ChunkRef& chunk : chunks) deliveredEnd_ += chunk->Size();
  if (!chunks.empty() && chunks.back()->Size() > 0)
    deliveredEndsLine_ = chunks.back()->Data()[chunks.back()->Size() - 1] == '\n';
  for (auto& client : clients_) {
    if (client->finished || client->leaving) continue;
    if (client->listed && client->listed->CatchingUp()) {
      client->listed->HoldLive(chunks, firstOffset);
      // Joined live at a record's first byte after a gap: what it queued goes out.
      if (!client->listed->CatchingUp() && !client->waitingForWritable) Send(*client);
      continue;
    }
    EnqueueAll(*client, chunks);
    if (client->finished) continue;
    if (!client->waitingForWritable) Send(*client);
    if (!client->finished && client->BacklogFootprint() > limit) Drop(*client);
  }
}

void ClientHub::EnqueueAll(ClientConnection& client, const std::vector<ChunkRef>& chunks) {
  std::size_t queued = 0;
  while (queued < chunks.size()) {
    try {
      for (; queued < chunks.size(); ++queued) client.Enqueue(chunks[queued]);
    } catch (const std::bad_alloc&) {
      // The chunk that did not fit is queued again once the client furthest behind has
      // gone; when that is this one, it is told, and its bytes are not lost quietly.
      if (client.finished || DropFurthestForMemory(0) == &client || client.finished) return;
    }
  }
}

bool ClientHub::DropFurthestForLackOfMemory() {
  if (largestBacklog_.load(std::memory_order_relaxed) < kRelievedFrom) return false;
  memoryShort_.store(true);
  wakeUp_.Signal();
  return true;
}

ClientConnection* ClientHub::DropFurthestForMemory(std::size_t least) {
  ClientConnection* furthest = nullptr;
  for (auto& client : clients_) {
    // One that is leaving holds nothing queued, and was told gone already.
    if (client->finished || client->leaving) continue;
    if (!furthest || client->BacklogFootprint() > furthest->BacklogFootprint()) furthest = client.get();
  }
  if (!furthest || furthest->BacklogFootprint() < least) return nullptr;
  Drop(*furthest, true);
  return furthest;
}

void ClientHub::Send(ClientConnection& client) {
  switch (client.SendQueued()) {
    case ClientConnection::SendResult::kAllSent:
      if (client.waitingForWritable) WatchWritable(client, false);
      if (client.listed) client.listed->AskForPiece();
      break;
    case ClientConnection::SendResult::kSocketFull:
      if (!client.waitingForWritable) WatchWritable(client, true);
      if (client.listed) client.listed->AskForPiece();
      break;
    case ClientConnection::SendResult::kFailed:
      Depart(client);
      break;
  }
}

void ClientHub::WatchWritable(ClientConnection& client, bool watch) {
  client.waitingForWritable = watch;
  Watch(client);
}

void ClientHub::Watch(ClientConnection& client) {
  epoll_event event{};
  // A failure or a reset (EPOLLERR, EPOLLHUP) is reported whatever is asked for.
  event.events =
      (client.inputEnded ? 0u : EPOLLIN | EPOLLRDHUP) | (client.waitingForWritable ? EPOLLOUT : 0u);
  event.data.ptr = &client;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, client.Handle(), &event);
}

void ClientHub::HandleClientEvent(ClientConnection& client, std::uint32_t events) {
  // A connection that was reset or failed has gone, even while bytes it sent wait unread.
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    Depart(client);
    return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP)) != 0 && !client.inputEnded) {
    switch (client.DiscardInput()) {
      case ClientConnection::InputState::kOpen:
        break;
      case ClientConnection::InputState::kFailed:
        Depart(client);
        return;
      case ClientConnection::InputState::kEnded:
        // The end of what a client sends is its departure, as peers of this kind take it:
        // on the wire a client that closed altogether and one that only half-closed look
        // the same, and a closed one must not be counted (nor keep the PBX link open)
        // until the next bytes or the keep-alive find it gone. A listed client's end is
        // its departure in any case, and its cursor is where the bytes it gets end.
        if (client.listed) {
          StartLeaving(client);
          return;
        }
        if (!keepHalfClosed_) {
          Depart(client);
          return;
        }
        // Kept on request: a half-closed client (as "nc host port </dev/null" makes) may
        // still read, so it keeps the stream. A client that closed altogether answers the
        // next bytes with a reset, which ends it then; an idle one is found by the
        // keep-alive.
        client.inputEnded = true;
        Watch(client);
        break;
    }
  }
  if ((events & EPOLLOUT) != 0) Send(client);
}

void ClientHub::AcceptAll() {
  for (int i = 0; i < kMaxAcceptsPerTurn && !acceptPaused_; ++i) {
    if (std::string why; !DescriptorsLeftForClients(why)) {
      PauseAccepting(why);
      return;
    }
    UniqueFd handle(listenSocket_.Accept());
    if (!handle.IsOpen()) {
      const int error = listenSocket_.LastError();
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Every waiting connection was taken: a later shortage is a new one to report.
        exhaustionReported_ = false;
        return;
      }
      if (IsOutOfDescriptors(error)) PauseAccepting(TcpSocket::ErrorText(error));
      // Any other failed accept concerns that one connection only: it is skipped.
      continue;
    }
    std::string ip = listenSocket_.RemoteIP();
    if (!allowList_.AllowsEveryone() && !allowList_.Allows(ip)) {
      Refuse(std::move(handle), ip);
      continue;
    }
    TcpSocket accepted;
    accepted.AttachHandle(handle.Release());
    AddClient(std::make_unique<ClientConnection>(std::move(accepted), std::move(ip)));
  }
}

void ClientHub::AddTarget(const std::string& name, UniqueFd socket) {
  TcpSocket connected;
  connected.AttachHandle(socket.Release());
  auto client = std::make_unique<ClientConnection>(std::move(connected), name);
  client->dialled = true;
  AddClient(std::move(client));
}

void ClientHub::AddClient(std::unique_ptr<ClientConnection> client) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = client.get();
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, client->Handle(), &event) != 0) {
    if (client->dialled) dialer_->Disconnected(client->Ip());
    return;
  }
  const std::string report = FormatText(kNewClient, client->Ip().c_str());
  client->id = ++lastClientId_;
  clients_.push_back(std::move(client));
  clientCount_.fetch_add(1, std::memory_order_acq_rel);
  arrivalsTotal_.fetch_add(1, std::memory_order_relaxed);
  Post(ReportKind::kMessage, report, true);
  ClientConnection& added = *clients_.back();
  // A target is listed by its name (one connection each); an accepted client by its address.
  const bool listed =
      added.dialled ? targetsCatchUp_ : !catchUpList_.Empty() && catchUpList_.Contains(added.Ip());
  if (!reader_ || !cursors_ || !listed) return;
  std::string address = added.dialled ? added.Ip() : CatchUpList::Canonical(added.Ip()).value_or(added.Ip());
  // A client that reconnects at once may come before its old connection's end is
  // seen: that one leaves first, so the new one is not taken for a second copy.
  bool stillHeld = false;  // by a connection that is not leaving
  if (listedConnected_.contains(address)) {
    for (auto& other : clients_) {
      if (other.get() == &added || other->finished || !other->listed || other->listed->Address() != address ||
          other->leaving)
        continue;
      if (other->HasFailed() || (other->listed->Waiting() && other->HasEnded())) {
        Depart(*other);
      } else if (other->HasEnded()) {
        StartLeaving(*other);
      } else {
        stillHeld = true;
      }
    }
  }
  if (!listedConnected_.contains(address)) {
    StartListed(added, std::move(address));
  } else if (!stillHeld) {
    // The old connection still delivers its last bytes: this one starts from the
    // cursor they end at, once it is known.
    AwaitListed(added, std::move(address));
  } else {
    Post(ReportKind::kMessage, FormatText(kConnectedAlready, added.Ip().c_str()), false);
  }
}

void ClientHub::RequestSnapshot(std::function<void(std::vector<ClientSnapshot>)> done) {
  auto build = [this, done = std::move(done)] {
    std::vector<ClientSnapshot> snapshot;
    snapshot.reserve(clients_.size());
    for (const auto& client : clients_) {
      if (client->finished || client->leaving) continue;
      snapshot.push_back({client->Ip(), client->connectedAt, client->SentTotal(), client->Backlog(),
                          client->listed && client->listed->CatchingUp()});
    }
    done(std::move(snapshot));
  };
  if (!thread_.joinable()) {
    build();
    return;
  }
  {
    MutexLock lock(inboxMutex_);
    commands_.emplace_back(std::move(build));
  }
  wakeUp_.Signal();
}

void ClientHub::RequestListedSnapshot(std::function<void(std::vector<ListedClientSnapshot>)> done) {
  auto build = [this, done = std::move(done)] {
    std::vector<ListedClientSnapshot> snapshot;
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    for (const std::string& address : catchUpList_.Addresses()) {
      ListedClientSnapshot entry;
      entry.address = address;
      for (const auto& client : clients_) {
        if (client->finished || !client->listed || client->listed->Address() != address) continue;
        // A connection that leaves and the one that waits for it both count.
        entry.connected = true;
        entry.backlogBytes =
            entry.backlogBytes.value_or(0) + client->Backlog() + client->listed->PendingCatchUpBytes();
      }
      if (const auto cursor = cursors_ ? cursors_->MovementOf(address) : std::nullopt) {
        const auto* offset = std::get_if<std::uint64_t>(&cursor->point);
        // A cursor of this run tells how much came since; a place in a day file does not.
        if (!entry.connected && offset)
          entry.backlogBytes = deliveredEnd_ > *offset ? deliveredEnd_ - *offset : 0;
        const bool hasAll = offset && *offset >= deliveredEnd_;
        entry.cursorAgeSeconds =
            hasAll ? 0.0 : static_cast<double>(std::max<std::int64_t>(nowMs - cursor->movedMs, 0)) / 1000.0;
      }
      snapshot.push_back(std::move(entry));
    }
    done(std::move(snapshot));
  };
  if (!thread_.joinable()) {
    build();
    return;
  }
  {
    MutexLock lock(inboxMutex_);
    commands_.emplace_back(std::move(build));
  }
  wakeUp_.Signal();
}

void ClientHub::SetAllowList(AllowList allowList) {
  RunInLoop([this, &allowList] {
    allowList_ = std::move(allowList);
    if (allowList_.AllowsEveryone()) return;
    // Access taken away is taken away now: the connections of an address the list no
    // longer allows are closed, each told as a refusal.
    for (auto& client : clients_) {
      // A target was named by the settings, not let in by the list.
      if (client->finished || client->leaving || client->dialled || allowList_.Allows(client->Ip())) continue;
      CountDeparture(ClientDepartureReason::kRefused);
      Finish(*client);
      Post(ReportKind::kMessage, FormatText(kClientRefused, client->Ip().c_str()), true);
    }
  });
}

void ClientHub::SetKeepHalfClosedClients(bool keep) {
  RunInLoop([this, keep] {
    keepHalfClosed_ = keep;
    if (keep) return;
    // Those kept so far have ended their sending: by the rule from now on, they have left.
    for (auto& client : clients_)
      if (!client->finished && !client->leaving && client->inputEnded) Depart(*client);
  });
}

void ClientHub::Refuse(UniqueFd connection, const std::string& ip) {
  connection.Reset();
  refusedTotal_.fetch_add(1, std::memory_order_relaxed);
  const auto now = SteadyClock::now();
  if (const auto found = refusalsReported_.find(ip); found != refusalsReported_.end()) {
    if (now - found->second < kRefusalReportEvery) return;
    found->second = now;
  } else {
    if (refusalsReported_.size() >= kMaxRefusalsRemembered) {
      std::erase_if(refusalsReported_,
                    [now](const auto& entry) { return now - entry.second >= kRefusalReportEvery; });
      if (refusalsReported_.size() >= kMaxRefusalsRemembered) return;
    }
    refusalsReported_.emplace(ip, now);
  }
  Post(ReportKind::kMessage, FormatText(kClientRefused, ip.c_str()), false);
}

bool ClientHub::DescriptorsLeftForClients(std::string& why) {
  const int reserve = descriptorReserve_.load(std::memory_order_relaxed);
  if (reserve <= 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const long most = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
  const long estimate =
      openCounted_ + static_cast<long>(clients_.size()) - static_cast<long>(clientsAtCount_);
  if (openCounted_ >= 0 && estimate + 2L * reserve < most) return true;
  const int open = OpenDescriptorCount();
  if (open < 0) return true;
  openCounted_ = open;
  clientsAtCount_ = clients_.size();
  if (open + reserve < most) return true;
  why = FormatText(kDescriptorsKept, open, static_cast<int>(most));
  return false;
}

void ClientHub::PauseAccepting(const std::string& why) {
  // The waiting connection stays in the backlog; asking again at once would only spin.
  epoll_event event{};
  event.data.ptr = &listenSocket_;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listenSocket_.Handle(), &event);
  acceptPaused_ = true;
  acceptResumesAt_ = SteadyClock::now() + kAcceptPause;
  if (exhaustionReported_) return;
  exhaustionReported_ = true;
  Post(ReportKind::kError, FormatText(kCannotAccept, why.c_str()), false);
}

void ClientHub::ResumeAccepting() {
  acceptPaused_ = false;
  if (!listenSocket_.HandleValid()) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &listenSocket_;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listenSocket_.Handle(), &event);
}

void ClientHub::Depart(ClientConnection& client) {
  CountDeparture(client.HasFailed() ? ClientDepartureReason::kFailed : ClientDepartureReason::kClosed);
  Finish(client);
  Post(ReportKind::kMessage, FormatText(kClientGone, client.Ip().c_str()), true);
}

void ClientHub::Drop(ClientConnection& client, bool outOfMemory) {
  const auto kilobytes = static_cast<int>(std::min<std::size_t>(client.Backlog() / 1024, INT32_MAX));
  if (client.Backlog() >= kTrimAfterDropOf) trimPending_ = true;
  if (client.listed && !outOfMemory) {
    // What its socket holds is still delivered: its cursor is taken once that was
    // acknowledged (or with a reset when it takes nothing more), so its catch-up after the
    // drop repeats no byte. A reset at once loses what its system received and had not
    // acknowledged yet, and its catch-up sent that again.
    StartLeaving(client, false);
  } else {
    Finish(client);
  }
  droppedTotal_.fetch_add(1, std::memory_order_relaxed);
  CountDeparture(outOfMemory ? ClientDepartureReason::kMemory : ClientDepartureReason::kBacklog);
  if (outOfMemory) {
    // Its memory is free now, before the line that says so needs some.
    client.DiscardQueue();
    ::malloc_trim(0);
  }
  Post(ReportKind::kError,
       FormatText(outOfMemory ? kClientDroppedForMemory : kClientDropped, client.Ip().c_str(), kilobytes),
       true);
}

void ClientHub::Finish(ClientConnection& client) {
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, client.Handle(), nullptr);
  if (client.listed) {
    // A connection that broke (a reset, a failure) may have lost what its system had
    // acknowledged and its program not read yet.
    const bool orderly = !client.HasFailed();
    // The cursor is what the client acknowledged; a graceful close would still deliver
    // what the socket holds beyond it, and the next catch-up would send that again. So
    // the connection ends with a reset, taken in the same step as the cursor.
    client.listed->Depart(orderly, client.CloseWithReset());
    // One that waited leaves the address to the connection it waited for.
    if (!client.listed->Waiting()) listedConnected_.erase(client.listed->Address());
    if (reader_) reader_->Forget(client.id);
    client.listed.reset();
  }
  // A target is dialled again once its connection has ended altogether.
  if (client.dialled && dialer_) dialer_->Disconnected(client.Ip());
  client.finished = true;
  anyFinished_ = true;
  clientCount_.fetch_sub(1, std::memory_order_acq_rel);
}

void ClientHub::StartLeaving(ClientConnection& client, bool told) {
  client.leaving = true;
  client.DiscardQueue();
  if (reader_) reader_->Forget(client.id);
  // The end follows what the socket holds; its acknowledgement changes the connection's
  // state, which wakes the loop. The ended input is no longer watched.
  client.ShutDownSending();
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLET;
  event.data.ptr = &client;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, client.Handle(), &event);
  const std::uint64_t acknowledged = client.AcknowledgedTotal().value_or(0);
  leaving_.push_back({&client, acknowledged, acknowledged, SteadyClock::now() + kLeavingPatience});
  clientCount_.fetch_sub(1, std::memory_order_acq_rel);
  if (told) Post(ReportKind::kMessage, FormatText(kClientGone, client.Ip().c_str()), true);
  CheckLeaving();
}

void ClientHub::CheckLeaving() {
  const auto now = SteadyClock::now();
  for (std::size_t i = 0; i < leaving_.size();) {
    Leaving& entry = leaving_[i];
    ClientConnection& client = *entry.client;
    const std::optional<std::uint64_t> acknowledged = client.AcknowledgedTotal();
    const bool progressed = acknowledged && *acknowledged > entry.acknowledged;
    if (progressed) {
      entry.acknowledged = *acknowledged;
      entry.giveUpAt = now + kLeavingPatience;
    }
    if (acknowledged && *acknowledged >= client.SentTotal()) {
      EndLeaving(client, LeavingEnd::kInOrder);
    } else if (client.HasFailed()) {
      // A client that closed altogether had read all its system acknowledged before its
      // end (or it would have reset instead), and its system answers what comes after
      // with a reset: that is no broken connection. One that took more after its end may
      // have lost what it had not read yet.
      EndLeaving(client,
                 entry.acknowledged > entry.acknowledgedAtEnd ? LeavingEnd::kBroken : LeavingEnd::kInOrder);
    } else if (!progressed && now >= entry.giveUpAt) {
      EndLeaving(client, LeavingEnd::kReset);
    } else {
      ++i;
    }
  }
}

void ClientHub::EndLeaving(ClientConnection& client, LeavingEnd end) {
  CountDeparture(end == LeavingEnd::kBroken ? ClientDepartureReason::kFailed
                                            : ClientDepartureReason::kClosed);
  std::erase_if(leaving_, [&client](const Leaving& entry) { return entry.client == &client; });
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, client.Handle(), nullptr);
  const std::optional<std::uint64_t> acknowledged =
      end == LeavingEnd::kReset ? client.CloseWithReset() : client.AcknowledgedTotal();
  client.listed->Depart(end != LeavingEnd::kBroken, acknowledged);
  if (reader_) reader_->Forget(client.id);
  const std::string address = client.listed->Address();
  client.listed.reset();
  client.finished = true;
  anyFinished_ = true;
  // A target is dialled again once its connection has ended altogether.
  if (client.dialled && dialer_) dialer_->Disconnected(client.Ip());
  // A connection of the same address that came meanwhile starts from the cursor now known.
  for (auto& other : clients_) {
    if (other->finished || !other->listed || !other->listed->Waiting() || other->listed->Address() != address)
      continue;
    other->listed->Start(deliveredEnd_, deliveredEndsLine_);
    if (!other->waitingForWritable) Send(*other);
    return;
  }
  listedConnected_.erase(address);
}

void ClientHub::RemoveFinished() {
  if (!anyFinished_) return;
  anyFinished_ = false;
  std::erase_if(clients_, [](const auto& client) { return client->finished; });
  if (trimPending_) {
    trimPending_ = false;
    // The pool gives its buffers back by itself; what small chunks the dropped client
    // alone held went to the heap, which gives its free pages back only when asked.
    ::malloc_trim(0);
  }
}

void ClientHub::StartListed(ClientConnection& client, std::string address) {
  listedConnected_.insert(address);
  client.LimitSendBuffer(kListedSendBuffer);
  client.listed =
      std::make_unique<ListedClient>(std::move(address), client, *reader_, *cursors_, listedReport_);
  client.listed->Start(deliveredEnd_, deliveredEndsLine_);
}

void ClientHub::AwaitListed(ClientConnection& client, std::string address) {
  client.LimitSendBuffer(kListedSendBuffer);
  client.listed =
      std::make_unique<ListedClient>(std::move(address), client, *reader_, *cursors_, listedReport_);
  client.listed->Wait(deliveredEnd_, deliveredEndsLine_);
}

void ClientHub::ApplyPiece(CatchUpReader::Piece piece) {
  const auto found = std::find_if(clients_.begin(), clients_.end(), [&piece](const auto& client) {
    return client->id == piece.client && !client->finished && !client->leaving && client->listed &&
           client->listed->CatchingUp();
  });
  if (found == clients_.end()) return;
  ClientConnection& client = **found;
  if (piece.bytes) catchUpBytesTotal_.fetch_add(piece.bytes->Size(), std::memory_order_relaxed);
  const ListedClient::Step step = client.listed->ApplyPiece(std::move(piece));
  if (!client.waitingForWritable) Send(client);
  if (client.finished) return;
  if (step == ListedClient::Step::kJoinedLive) {
    if (client.BacklogFootprint() > maxBacklogBytes_.load(std::memory_order_relaxed)) Drop(client);
  } else if (client.listed) {
    client.listed->AskForPiece();
  }
}

void ClientHub::HandOverLastCursors() {
  std::vector<ClientConnection*> listed;
  for (auto& client : clients_)
    if (!client->finished && client->listed) listed.push_back(client.get());
  if (listed.empty()) return;
  // What was sent and not yet acknowledged would still be delivered after the close,
  // uncounted: the hub waits a little for it. No more is sent, so each sending side is
  // shut: the acknowledgement of that end (after all the data) changes the connection's
  // state, which wakes a wait on it, as a reset or a failure does.
  const auto unsettled = [](const ClientConnection* client) {
    const auto acknowledged = client->AcknowledgedTotal();
    return !client->HasFailed() && acknowledged && *acknowledged < client->SentTotal();
  };
  UniqueFd waiter(::epoll_create1(EPOLL_CLOEXEC));
  std::size_t watched = 0;
  for (ClientConnection* client : listed) {
    if (!unsettled(client)) continue;
    client->ShutDownSending();
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLET | EPOLLRDHUP;
    event.data.ptr = client;
    if (waiter.IsOpen() && ::epoll_ctl(waiter.Get(), EPOLL_CTL_ADD, client->Handle(), &event) == 0) ++watched;
  }
  const auto deadline = SteadyClock::now() + kLastCursorPatience;
  std::array<epoll_event, kMaxEventsPerWait> events{};
  while (watched > 0 && std::any_of(listed.begin(), listed.end(), unsettled)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) break;
    const int count = ::epoll_wait(waiter.Get(), events.data(), kMaxEventsPerWait, static_cast<int>(left));
    if (count < 0 && errno != EINTR) break;
  }
  waiter.Reset();
  for (ClientConnection* client : listed) {
    // A client that still has bytes unacknowledged (it stopped reading) loses them with a
    // reset instead, and gets them again through its catch-up: exactly once either way.
    client->listed->Depart(true, unsettled(client) ? client->CloseWithReset() : client->AcknowledgedTotal());
  }
}

void ClientHub::UpdateCursors() {
  nextCursorUpdate_ = SteadyClock::now() + kCursorUpdateEvery;
  // Few: one connection at most per listed address.
  if (!leaving_.empty()) CheckLeaving();
  for (auto& client : clients_)
    if (!client->finished && client->listed) client->listed->UpdateCursor();
}

void ClientHub::Post(ReportKind kind, std::string text, bool countChanged) {
  // Copies: the calls may run after this hub is gone, and then do nothing.
  mainThread_.Queue([alive = alive_, inform = onReport, kind, text = std::move(text)] {
    if (*alive && inform) inform(kind, text);
  });
  if (!countChanged) return;
  // Posts come from the loop right after each change, so this is the count after it.
  const int count = clientCount_.load(std::memory_order_acquire);
  mainThread_.Queue([this, alive = alive_, changed = onClientCountChanged, count] {
    if (!*alive) return;
    toldClientCount_ = count;
    if (changed) changed();
  });
}

}  // namespace tarvex
