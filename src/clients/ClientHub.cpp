#include "clients/ClientHub.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <new>
#include <system_error>

#include "clients/ClientConnection.h"
#include "platform/MainThread.h"
#include "platform/TextFormat.h"
#include "stream/FlowGate.h"

namespace tarvex {
namespace {

constexpr char kAcceptsRequestsAt[] = "Accepts request at: %s:%d";
constexpr char kAcceptsTlsRequestsAt[] = "Accepts TLS requests at: %s:%d";
constexpr char kSpeaksTlsOnPlainPort[] = "it speaks TLS, and this port is plain";
constexpr char kTargetHandshakeFailed[] = "TLS: %s";
constexpr char kConnectedAlready[] =
    "Client %s is connected already: this connection gets the live stream only";

// A listed client that left while its socket still held bytes is reset once its system
// acknowledged nothing more for this long.
constexpr std::chrono::milliseconds kLeavingPatience{1000};

constexpr int kMaxEventsPerWait = 256;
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

}  // namespace

ClientHub::ClientHub(MainThread& mainThread)
    : mainThread_(mainThread),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      acceptor_(
          epoll_.Get(),
          [this](TcpSocket socket, std::string ip, ClientPortKind kind) {
            AddAccepted(std::move(socket), std::move(ip), kind);
          },
          [this](const std::string& ip) {
            PostEvent({ClientEventKind::kRefused, ip}, CountChange::kNone);
          },
          [this](const std::string& text) { Post(ReportKind::kError, text); }) {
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
      [this](ReportKind kind, const std::string& text) { Post(kind, text); },
      [this](const std::string& name, UniqueFd socket) { AddTarget(name, std::move(socket)); },
      [this](int port) { return port != 0 && (port == BoundPort() || port == TlsBoundPort()); });
  event.data.ptr = dialer_.get();
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, dialer_->Handle(), &event);
  handshakes_ = std::make_unique<TlsHandshakes>(
      [this](const std::string& ip, bool dialled, const std::string& why) {
        if (dialled) {
          dialer_->Unusable(ip, FormatText(kTargetHandshakeFailed, why.c_str()));
        } else {
          RefuseTls(ip, why);
        }
      },
      [this](TcpSocket socket, std::string ip, bool dialled, std::unique_ptr<TlsSession> session) {
        if (dialled && !tlsTargets_.contains(ip)) return;  // removed while its handshake ran: closed
        if (dialled) dialer_->Established(ip);
        AddClient(std::make_unique<ClientConnection>(
            std::move(socket), std::move(ip), std::move(session),
            dialled ? ClientConnection::Origin::kDialled : ClientConnection::Origin::kAccepted));
      });
  event.data.ptr = handshakes_.get();
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, handshakes_->Handle(), &event);
}

ClientHub::~ClientHub() {
  *alive_ = false;
  // The reader must never wait for a hub that is gone.
  if (gate_) gate_->Release(FlowGate::Holder::kClients);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  catchUp_.StopReader();
  dialer_.reset();
  handshakes_.reset();
  CatchUpService::HandOverLastCursors(clients_);
  // Each connection closes itself; nothing is reported any more.
  leaving_.clear();
  clients_.clear();
  clientCount_.store(0, std::memory_order_release);
  acceptor_.CloseAll();
  epoll_.Reset();
}

void ClientHub::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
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
  // The old socket goes first, so nothing listens while a bind fails.
  RunInLoop([this] { acceptor_.Close(ClientPortKind::kPlain); });
  BoundClientPort bound = ClientAcceptor::Bind(address, port);
  const std::string report =
      FormatText(kAcceptsRequestsAt, bound.socket.LocalIP().c_str(), bound.socket.LocalPort());
  RunInLoop([this, &bound] { acceptor_.Adopt(ClientPortKind::kPlain, std::move(bound)); });
  if (onReport) onReport(ReportKind::kMessage, report);
}

void ClientHub::StartListeningTls(const std::string& address, int32_t port,
                                  std::shared_ptr<const TlsCredentials> credentials) {
  RunInLoop([this] { acceptor_.Close(ClientPortKind::kTls); });
  BoundClientPort bound = ClientAcceptor::Bind(address, port);
  const std::string report =
      FormatText(kAcceptsTlsRequestsAt, bound.socket.LocalIP().c_str(), bound.socket.LocalPort());
  RunInLoop([this, &bound, &credentials] {
    handshakes_->SetCredentials(std::move(credentials));
    acceptor_.Adopt(ClientPortKind::kTls, std::move(bound));
  });
  if (onReport) onReport(ReportKind::kMessage, report);
}

void ClientHub::StopListeningTls() {
  RunInLoop([this] {
    acceptor_.Close(ClientPortKind::kTls);
    handshakes_->Clear();
  });
}

void ClientHub::SetTargetCredentials(std::shared_ptr<const TlsCredentials> credentials) {
  RunInLoop([this, &credentials] { targetCredentials_ = std::move(credentials); });
}

void ClientHub::SetTlsCredentials(std::shared_ptr<const TlsCredentials> credentials) {
  RunInLoop([this, &credentials] { handshakes_->SetCredentials(std::move(credentials)); });
}

void ClientHub::RefuseTls(const std::string& ip, const std::string& why) {
  tlsRefusedTotal_.fetch_add(1, std::memory_order_relaxed);
  PostEvent({ClientEventKind::kRefused, ip, 0, why}, CountChange::kNone);
}

void ClientHub::RefuseTlsOnPlainPort(ClientConnection& client) {
  tlsRefusedTotal_.fetch_add(1, std::memory_order_relaxed);
  CountDeparture(ClientDepartureReason::kRefused);
  Finish(client);
  PostEvent({ClientEventKind::kRefused, client.Ip(), 0, kSpeaksTlsOnPlainPort}, CountChange::kChanged);
}

void ClientHub::EnableCatchUp(RawLogPositions& positions, CursorKeeper& cursors) {
  catchUp_.Enable(positions, cursors);
}

void ClientHub::QueuePiece(CatchUpReader::Piece piece) {
  {
    MutexLock lock(inboxMutex_);
    commands_.emplace_back([this, piece = std::make_shared<CatchUpReader::Piece>(std::move(piece))] {
      ApplyPiece(std::move(*piece));
    });
  }
  wakeUp_.Signal();
}

void ClientHub::SetCatchUpList(CatchUpList list) {
  // The reader and the keeper's thread run only once some address is listed.
  if (!list.Empty()) catchUp_.StartCursorKeeper();
  RunInLoop([this, &list] { catchUp_.SetList(std::move(list)); });
}

void ClientHub::SetSendTargets(SendTargetList targets, bool catchUp) {
  catchUp = catchUp && catchUp_.Enabled();
  // Targets are listed clients: the reader and the keeper's thread run from now on.
  if (!targets.Empty() && catchUp) catchUp_.StartCursorKeeper();
  RunInLoop([this, &targets, catchUp] {
    catchUp_.SetTargetsCatchUp(catchUp, !targets.Empty());
    tlsTargets_.clear();
    for (const SendTarget& target : targets.Targets())
      if (target.tls) tlsTargets_.emplace(target.name, target.host);
    for (const std::string& name : dialer_->SetTargets(targets.Targets())) {
      for (auto& client : clients_)
        if (client->IsServed() && client->IsDialled() && client->Ip() == name) Depart(*client);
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

void ClientHub::Loop(const std::stop_token& stop) {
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
    } else if (acceptor_.IsPort(tag)) {
      acceptor_.HandleReady(tag, clients_.size());
    } else if (tag == dialer_.get()) {
      dialer_->HandleReady();
    } else if (tag == handshakes_.get()) {
      handshakes_->HandleReady();
    } else {
      auto& client = *static_cast<ClientConnection*>(tag);
      if (client.IsLeaving()) {
        CheckLeaving();
      } else if (!client.IsFinished()) {
        HandleClientEvent(client, what);
      }
    }
  }
  if (memoryShort_.exchange(false)) DropFurthestForMemory(kRelievedFrom);
  acceptor_.Tick(SteadyClock::now());
  dialer_->Tick();
  handshakes_->Tick();
  if (const auto now = SteadyClock::now(); catchUp_.CursorsDue(now)) {
    if (!leaving_.empty()) CheckLeaving();
    catchUp_.UpdateCursors(clients_, now);
  }
  RemoveFinished();
  // What came while the loop was awake is taken now, without a wake-up of its own;
  // only a loop about to sleep asks the next Publish for one.
  const bool busy = TakeInbox();
  if (busy) RemoveFinished();
  UpdateFlowGate();
  return busy;
}

int ClientHub::WaitTimeoutMs() const {
  int timeout = acceptor_.TimeoutMs(SteadyClock::now());
  if (gate_ && gate_->IsHeldBy(FlowGate::Holder::kClients) && (timeout < 0 || timeout > kHeldRecheckMs))
    timeout = kHeldRecheckMs;
  if (const int dial = dialer_->TimeoutMs(); dial >= 0 && (timeout < 0 || timeout > dial)) timeout = dial + 1;
  if (const int handshake = handshakes_->TimeoutMs(); handshake >= 0 && (timeout < 0 || timeout > handshake))
    timeout = handshake;
  if (const int untilUpdate = catchUp_.TimeoutMs(SteadyClock::now());
      untilUpdate >= 0 && (timeout < 0 || timeout > untilUpdate))
    timeout = untilUpdate;
  return timeout;
}

void ClientHub::UpdateFlowGate() {
  std::size_t largest = 0;
  for (const auto& client : clients_)
    if (!client->IsFinished()) largest = std::max(largest, client->BacklogFootprint());
  largestBacklog_.store(largest, std::memory_order_relaxed);
  if (!gate_) return;
  backPressure_.Clear();
  for (const auto& client : clients_)
    if (client->IsServed()) backPressure_.Add(client->Backlog(), client->LastProgress());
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
    if (!client->IsServed()) continue;
    if (client->listed && client->listed->CatchingUp()) {
      client->listed->HoldLive(chunks, firstOffset);
      // Joined live at a record's first byte after a gap: what it queued goes out.
      if (!client->listed->CatchingUp() && !client->WaitsForWritable()) Send(*client);
      continue;
    }
    EnqueueAll(*client, chunks);
    if (client->IsFinished()) continue;
    if (!client->WaitsForWritable()) Send(*client);
    if (!client->IsFinished() && client->BacklogFootprint() > limit) Drop(*client);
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
      if (client.IsFinished() || DropFurthestForMemory(0) == &client || client.IsFinished()) return;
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
    if (!client->IsServed()) continue;
    if (!furthest || client->BacklogFootprint() > furthest->BacklogFootprint()) furthest = client.get();
  }
  if (!furthest || furthest->BacklogFootprint() < least) return nullptr;
  Drop(*furthest, DropCause::kOutOfMemory);
  return furthest;
}

void ClientHub::Send(ClientConnection& client) {
  switch (client.SendQueued()) {
    case ClientConnection::SendResult::kAllSent:
      if (client.WaitsForWritable()) {
        client.StopWaitingForWritable();
        Watch(client);
      }
      if (client.listed) client.listed->AskForPiece();
      break;
    case ClientConnection::SendResult::kSocketFull:
      if (!client.WaitsForWritable()) {
        client.WaitForWritable();
        Watch(client);
      }
      if (client.listed) client.listed->AskForPiece();
      break;
    case ClientConnection::SendResult::kFailed:
      Depart(client);
      break;
  }
}

void ClientHub::Watch(ClientConnection& client) {
  epoll_event event{};
  event.events = client.ServedEvents();
  event.data.ptr = &client;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, client.Handle(), &event);
}

void ClientHub::HandleClientEvent(ClientConnection& client, std::uint32_t events) {
  // A connection that was reset or failed has gone, even while bytes it sent wait unread.
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    Depart(client);
    return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP)) != 0 && !client.InputEnded()) {
    switch (client.DiscardInput()) {
      case ClientConnection::InputState::kOpen:
        if (client.SpokeTls() && !client.IsDialled()) {
          RefuseTlsOnPlainPort(client);
          return;
        }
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
        client.KeepAfterInputEnded();
        Watch(client);
        break;
    }
  }
  if ((events & EPOLLOUT) != 0) Send(client);
}

void ClientHub::AddAccepted(TcpSocket socket, std::string ip, ClientPortKind kind) {
  if (kind == ClientPortKind::kTls) {
    handshakes_->Begin(std::move(socket), std::move(ip));
    return;
  }
  AddClient(std::make_unique<ClientConnection>(std::move(socket), std::move(ip)));
}

void ClientHub::AddTarget(const std::string& name, UniqueFd socket) {
  TcpSocket connected;
  connected.AttachHandle(socket.Release());
  const auto tls = tlsTargets_.find(name);
  if (tls == tlsTargets_.end()) {
    dialer_->Established(name);
    AddClient(
        std::make_unique<ClientConnection>(std::move(connected), name, ClientConnection::Origin::kDialled));
    return;
  }
  std::unique_ptr<TlsSession> session;
  try {
    if (!targetCredentials_) throw TlsError("no TLS credentials");
    session = TlsSession::Dialling(connected.Handle(), targetCredentials_, tls->second);
  } catch (const TlsError& e) {
    connected.Close();
    dialer_->Unusable(name, FormatText(kTargetHandshakeFailed, e.what()));
    return;
  }
  handshakes_->BeginDialled(std::move(connected), name, std::move(session));
}

void ClientHub::AddClient(std::unique_ptr<ClientConnection> client) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = client.get();
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, client->Handle(), &event) != 0) {
    if (client->IsDialled()) dialer_->Disconnected(client->Ip());
    return;
  }
  ClientEvent arrival{ClientEventKind::kArrived, client->Ip()};
  client->id = ++lastClientId_;
  clients_.push_back(std::move(client));
  clientCount_.fetch_add(1, std::memory_order_acq_rel);
  arrivalsTotal_.fetch_add(1, std::memory_order_relaxed);
  PostEvent(std::move(arrival), CountChange::kChanged);
  if (std::optional<std::string> address = catchUp_.AddressOf(*clients_.back()))
    SeatListed(*clients_.back(), std::move(*address));
}

void ClientHub::SeatListed(ClientConnection& added, std::string address) {
  // A client that reconnects at once may come before its old connection's end is
  // seen: that one leaves first, so the new one is not taken for a second copy.
  bool stillHeld = false;  // by a connection that is not leaving
  if (catchUp_.IsHeld(address)) {
    for (auto& other : clients_) {
      if (other.get() == &added || other->IsFinished() || !other->listed ||
          other->listed->Address() != address || other->IsLeaving())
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
  if (!catchUp_.IsHeld(address)) {
    catchUp_.Start(added, std::move(address), deliveredEnd_, deliveredEndsLine_);
  } else if (!stillHeld) {
    // The old connection still delivers its last bytes: this one starts from the
    // cursor they end at, once it is known.
    catchUp_.Await(added, std::move(address), deliveredEnd_, deliveredEndsLine_);
  } else {
    Post(ReportKind::kMessage, FormatText(kConnectedAlready, added.Ip().c_str()));
  }
}

void ClientHub::RequestSnapshot(std::function<void(std::vector<ClientSnapshot>)> done) {
  auto build = [this, done = std::move(done)] {
    std::vector<ClientSnapshot> snapshot;
    snapshot.reserve(clients_.size());
    for (const auto& client : clients_) {
      if (!client->IsServed()) continue;
      const TlsSession* tls = client->Tls();
      snapshot.push_back({client->Ip(), client->connectedAt, client->SentTotal(), client->Backlog(),
                          client->listed && client->listed->CatchingUp(),
                          tls ? tls->Protocol() : std::string(), tls ? tls->PeerName() : std::string()});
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
  auto build = [this, done = std::move(done)] { done(catchUp_.Snapshot(clients_, deliveredEnd_)); };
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
    acceptor_.SetAllowList(std::move(allowList));
    if (acceptor_.AllowsEveryone()) return;
    // Access taken away is taken away now: the connections of an address the list no
    // longer allows are closed, each told as a refusal.
    for (auto& client : clients_) {
      // A target was named by the settings, not let in by the list.
      if (!client->IsServed() || client->IsDialled() || acceptor_.Allows(client->Ip())) continue;
      CountDeparture(ClientDepartureReason::kRefused);
      Finish(*client);
      PostEvent({ClientEventKind::kRefused, client->Ip()}, CountChange::kChanged);
    }
  });
}

void ClientHub::SetKeepHalfClosedClients(bool keep) {
  RunInLoop([this, keep] {
    keepHalfClosed_ = keep;
    if (keep) return;
    // Those kept so far have ended their sending: by the rule from now on, they have left.
    for (auto& client : clients_)
      if (client->InputEnded()) Depart(*client);
  });
}

void ClientHub::Depart(ClientConnection& client) {
  CountDeparture(client.HasFailed() ? ClientDepartureReason::kFailed : ClientDepartureReason::kClosed);
  Finish(client);
  PostEvent({ClientEventKind::kLeft, client.Ip()}, CountChange::kChanged);
}

void ClientHub::Drop(ClientConnection& client, DropCause cause) {
  const bool outOfMemory = cause == DropCause::kOutOfMemory;
  const auto kilobytes = static_cast<int>(std::min<std::size_t>(client.Backlog() / 1024, INT32_MAX));
  if (client.Backlog() >= kTrimAfterDropOf) trimPending_ = true;
  if (client.listed && !outOfMemory) {
    // What its socket holds is still delivered: its cursor is taken once that was
    // acknowledged (or with a reset when it takes nothing more), so its catch-up after the
    // drop repeats no byte. A reset at once loses what its system received and had not
    // acknowledged yet, and its catch-up sent that again.
    StartLeaving(client, DepartureLine::kToldByCaller);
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
  PostEvent(
      {outOfMemory ? ClientEventKind::kDroppedForMemory : ClientEventKind::kDropped, client.Ip(), kilobytes},
      CountChange::kChanged);
}

void ClientHub::Finish(ClientConnection& client) {
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, client.Handle(), nullptr);
  if (client.listed) {
    // A connection that broke (a reset, a failure) may have lost what its system had
    // acknowledged and its program not read yet.
    const auto end = client.HasFailed() ? ListedClient::End::kBroken : ListedClient::End::kInOrder;
    // The cursor is what the client acknowledged; a graceful close would still deliver
    // what the socket holds beyond it, and the next catch-up would send that again. So
    // the connection ends with a reset, taken in the same step as the cursor.
    client.listed->Depart(end, client.CloseWithReset());
    // One that waited leaves the address to the connection it waited for.
    if (!client.listed->Waiting()) catchUp_.Release(client.listed->Address());
    catchUp_.Forget(client.id);
    client.listed.reset();
  }
  // A target is dialled again once its connection has ended altogether.
  if (client.IsDialled() && dialer_) dialer_->Disconnected(client.Ip());
  client.MarkFinished();
  anyFinished_ = true;
  clientCount_.fetch_sub(1, std::memory_order_acq_rel);
}

void ClientHub::StartLeaving(ClientConnection& client, DepartureLine line) {
  client.BeginLeaving();
  client.DiscardQueue();
  catchUp_.Forget(client.id);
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
  if (line == DepartureLine::kTold) PostEvent({ClientEventKind::kLeft, client.Ip()}, CountChange::kChanged);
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
  client.listed->Depart(end == LeavingEnd::kBroken ? ListedClient::End::kBroken : ListedClient::End::kInOrder,
                        acknowledged);
  catchUp_.Forget(client.id);
  const std::string address = client.listed->Address();
  client.listed.reset();
  client.MarkFinished();
  anyFinished_ = true;
  // A target is dialled again once its connection has ended altogether.
  if (client.IsDialled() && dialer_) dialer_->Disconnected(client.Ip());
  // A connection of the same address that came meanwhile starts from the cursor now known.
  for (auto& other : clients_) {
    if (other->IsFinished() || !other->listed || !other->listed->Waiting() ||
        other->listed->Address() != address)
      continue;
    other->listed->Start(deliveredEnd_, deliveredEndsLine_);
    if (!other->WaitsForWritable()) Send(*other);
    return;
  }
  catchUp_.Release(address);
}

void ClientHub::RemoveFinished() {
  if (!anyFinished_) return;
  anyFinished_ = false;
  std::erase_if(clients_, [](const auto& client) { return client->IsFinished(); });
  if (trimPending_) {
    trimPending_ = false;
    // The pool gives its buffers back by itself; what small chunks the dropped client
    // alone held went to the heap, which gives its free pages back only when asked.
    ::malloc_trim(0);
  }
}

void ClientHub::ApplyPiece(CatchUpReader::Piece piece) {
  const auto found = std::find_if(clients_.begin(), clients_.end(), [&piece](const auto& client) {
    return client->id == piece.client && client->IsServed() && client->listed && client->listed->CatchingUp();
  });
  if (found == clients_.end()) return;
  ClientConnection& client = **found;
  if (piece.bytes) catchUpBytesTotal_.fetch_add(piece.bytes->Size(), std::memory_order_relaxed);
  const ListedClient::Step step = client.listed->ApplyPiece(std::move(piece));
  if (!client.WaitsForWritable()) Send(client);
  if (client.IsFinished()) return;
  if (step == ListedClient::Step::kJoinedLive) {
    if (client.BacklogFootprint() > maxBacklogBytes_.load(std::memory_order_relaxed)) Drop(client);
  } else if (client.listed) {
    client.listed->AskForPiece();
  }
}

void ClientHub::Post(ReportKind kind, std::string text) {
  // Copies: the calls may run after this hub is gone, and then do nothing.
  mainThread_.Queue([alive = alive_, inform = onReport, kind, text = std::move(text)] {
    if (*alive && inform) inform(kind, text);
  });
}

void ClientHub::PostEvent(ClientEvent event, CountChange change) {
  mainThread_.Queue([alive = alive_, inform = onClientEvent, event = std::move(event)] {
    if (*alive && inform) inform(event);
  });
  if (change == CountChange::kNone) return;
  // Posts come from the loop right after each change, so this is the count after it.
  const int count = clientCount_.load(std::memory_order_acquire);
  mainThread_.Queue([this, alive = alive_, changed = onClientCountChanged, count] {
    if (!*alive) return;
    toldClientCount_ = count;
    if (changed) changed();
  });
}

}  // namespace tarvex
