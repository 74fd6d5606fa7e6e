#pragma once
// The client port: one thread with an epoll loop that owns the listening socket and
// every client connection, and hands each chunk of the PBX stream to all connected
// clients as soon as their sockets take it. Clients share the chunks; each keeps a
// queue of references and an offset. A client whose unsent bytes pass the backlog
// limit is dropped, so one that does not read never slows the others nor grows memory
// without bound. A client leaves when it ends its sending side (a FIN, whether it closed
// altogether or only half-closed) or when its connection is reset or fails; on request
// (SetKeepHalfClosedClients) a client that half-closed stays and keeps receiving until
// its connection is reset or fails. A listed client (CatchUpList) that comes back first
// gets what it missed, read from the raw log by the hub's catch-up reader, then the live
// stream; how far each has the stream goes to the cursor keeper. Its end, half-close or
// not, is always its departure: it is sent nothing more, what its socket holds is still
// delivered, and its cursor is taken where the connection then ends (in order once all
// of it was acknowledged, else with a reset), so nothing beyond the cursor reaches it.
// The loop never waits for the main thread nor the disk: arrivals, departures and
// failures are posted to the main thread. The backlog limit counts what a client's queue
// holds in memory (ChunkQueue::Footprint), not only its bytes. When memory runs out, the
// client furthest behind is dropped with a line that says so, and the others go on.
// The hub also dials out to send targets (TargetDialer); a connection it made is served
// like an accepted one, as a listed client known by the target's name. The way in (the
// listening socket, the allow list, the descriptor reserve) is its ClientAcceptor, the
// listed clients' reader and cursors its CatchUpService; both run on its loop. Client
// arrivals, departures, drops and refusals go to the main thread as ClientEvent values.
//
// Threads: construction, Start, StartListening, SetMaxBacklogBytes, SetKeepHalfClosedClients,
// EnableCatchUp, SetCatchUpList and destruction on the main thread; Publish, ClientCount and
// BoundPort from any thread; the events are called on the main thread (posted, never waited
// for). Nothing is raised once destruction began.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "clients/AllowList.h"
#include "clients/CatchUpList.h"
#include "clients/CatchUpService.h"
#include "clients/ClientAcceptor.h"
#include "clients/ClientEvent.h"
#include "clients/ListedClient.h"
#include "clients/SendTargetList.h"
#include "clients/TargetDialer.h"
#include "clients/TlsHandshakes.h"
#include "display/Report.h"
#include "platform/TcpSocket.h"
#include "platform/ThreadSafety.h"
#include "platform/UniqueFd.h"
#include "platform/WakeUpFd.h"
#include "rawlog/CatchUpReader.h"
#include "stream/BackPressure.h"
#include "stream/Chunk.h"

namespace tarvex {

class ClientConnection;
class CursorKeeper;
class FlowGate;
class RawLogPositions;
class MainThread;

// One connected client as the status tells it.
struct ClientSnapshot {
  std::string address;
  std::chrono::system_clock::time_point since;
  std::uint64_t bytesSent = 0;  // taken by its socket
  std::size_t backlog = 0;      // queued, not yet taken
  bool catchingUp = false;      // a listed client still served from the raw log
  std::string tlsProtocol;      // "TLS1.3"; empty for a plain connection
  std::string peerName;         // the name of its verified certificate, if any
};

// Why a client's connection ended, as the metrics count them.
enum class ClientDepartureReason {
  kClosed,   // it closed its connection in order
  kFailed,   // its connection broke (a reset, a failed send)
  kBacklog,  // dropped: it fell too far behind
  kRefused,  // the allow list no longer lets it in
  kMemory,   // dropped: the memory for what it was sent ran out
};
inline constexpr std::size_t kClientDepartureReasons = 5;

class ClientHub final : public ChunkSink {
 public:
  static constexpr std::size_t kDefaultMaxBacklogBytes = std::size_t{65536} * 1024;

  explicit ClientHub(MainThread& mainThread);
  // Stops and joins the loop, then closes every connection; pending bytes are dropped.
  // Listed clients hand their last cursors over first, which waits up to a second for
  // what they were sent to be acknowledged.
  ~ClientHub() override;
  ClientHub(const ClientHub&) = delete;
  ClientHub& operator=(const ClientHub&) = delete;

  // Starts the loop thread; the events must be set before.
  void Start();
  // (Re)binds the listening socket; an empty address means the address of the
  // computer's host name. The old socket is closed first; connected clients stay.
  // When binding fails nothing listens until a later call succeeds, and it throws
  // std::runtime_error naming the address, the port and the socket's error text:
  // "Cannot accept requests at 127.0.0.1:4000: Address already in use".
  void StartListening(const std::string& address, int32_t port);
  // Whether the last StartListening bound its socket. Main thread.
  bool IsListening() const { return BoundPort() != 0; }
  // (Re)binds the TLS client port, whose handshakes use these credentials; throws as
  // StartListening does. Clients of the old port stay. Main thread.
  void StartListeningTls(const std::string& address, int32_t port,
                         std::shared_ptr<const TlsCredentials> credentials);
  // Closes the TLS client port and ends its handshakes in progress (its clients stay).
  // Main thread.
  void StopListeningTls();
  // What the hub shows and trusts when it dials a tls:// send target: the certificate
  // and key shown as the client's, the authorities its certificate must come from. Set
  // before SetSendTargets; a reload sets them anew. Main thread.
  void SetTargetCredentials(std::shared_ptr<const TlsCredentials> credentials);
  // The credentials of the TLS handshakes from now on (a reload). Main thread.
  void SetTlsCredentials(std::shared_ptr<const TlsCredentials> credentials);
  // The TLS client port bound (the system's pick for 0), or 0. Any thread.
  int TlsBoundPort() const { return acceptor_.BoundPort(ClientPortKind::kTls); }
  // Queues a chunk for every client connected now; never waits on the network. Returns
  // the chunk's stream offset: the count of bytes published before it.
  std::uint64_t Publish(const ChunkRef& chunk) EXCLUDES(inboxMutex_);
  // Throws std::bad_alloc having queued nothing (and numbered nothing) when memory ran out.
  void Consume(const ChunkRef& chunk) override { Publish(chunk); }
  // Memory ran out elsewhere on the data path: the loop drops the client furthest behind,
  // if one holds at least kRelievedFrom, and says so. True when one does. Any thread,
  // never waits.
  bool DropFurthestForLackOfMemory();
  static constexpr std::size_t kRelievedFrom = std::size_t{1} << 20;
  // Lets listed addresses catch up on what they missed: positions tells where the
  // stream's bytes went in the raw log, cursors how far each listed address has it.
  // Neither is owned; both outlive the hub. Before Start.
  void EnableCatchUp(RawLogPositions& positions, CursorKeeper& cursors);
  // The addresses that catch up; applies to connections accepted from now on. Main thread.
  void SetCatchUpList(CatchUpList list);
  // The targets the hub dials and sends the stream to. With catchUp (the raw log is kept)
  // each is served as a listed client under its name, else it gets the live stream.
  // New targets are dialled at once; the connections of removed ones are closed now.
  // Main thread.
  void SetSendTargets(SendTargetList targets, bool catchUp);
  // The gate through which the hub holds back the PBX reader while every client that
  // still takes bytes is far behind; set before Start, not owned, may be absent.
  void SetFlowGate(FlowGate* gate) { gate_ = gate; }
  // Who may connect. Main thread. A refused connection is closed at once, before any
  // byte, is not counted, and is reported at most once a minute per address. Connections
  // of an address the new list no longer allows are closed now, each reported as refused
  // (and counted as a departure).
  void SetAllowList(AllowList allowList);
  // Descriptors the hub leaves free for the PBX link, the raw log and the cursor file:
  // it stops accepting clients this many below the process's limit (RLIMIT_NOFILE), so a
  // flood of clients never costs a record. 0 takes clients up to the limit. Any thread.
  void SetDescriptorReserve(int descriptors) { acceptor_.SetDescriptorReserve(descriptors); }
  static constexpr int kDefaultDescriptorReserve = ClientAcceptor::kDefaultDescriptorReserve;
  // Whether a client that ends its sending side (a half-close) stays and keeps receiving
  // (off: its end is its departure, as it is before the first call). Listed clients leave
  // at their end either way. Turned off, the clients kept so far leave now. Main thread.
  void SetKeepHalfClosedClients(bool keep);
  // Unsent bytes past which a client is dropped; applies from the next chunk on.
  void SetMaxBacklogBytes(std::size_t bytes) { maxBacklogBytes_.store(bytes, std::memory_order_relaxed); }
  int ClientCount() const { return clientCount_.load(std::memory_order_acquire); }
  // The number of clients as the main thread has been told so far: it changes just
  // before each onClientCountChanged, after the arrival's or departure's report. What
  // users see follows this one, so the status line never runs ahead of the system log.
  // Main thread only.
  int ToldClientCount() const { return toldClientCount_; }
  // The port the listening socket is bound to (the one the system picked when
  // StartListening was given port 0), or 0 while nothing is bound.
  int BoundPort() const { return acceptor_.BoundPort(ClientPortKind::kPlain); }

  // Counts since the hub was made, for the metrics: connections the allow list refused,
  // clients dropped past their backlog limit, bytes handed to catching-up clients from
  // the raw log. Any thread, without waiting.
  std::uint64_t RefusedTotal() const {
    return acceptor_.RefusedTotal() + tlsRefusedTotal_.load(std::memory_order_relaxed);
  }
  std::uint64_t DroppedTotal() const { return droppedTotal_.load(std::memory_order_relaxed); }
  std::uint64_t CatchUpBytesTotal() const { return catchUpBytesTotal_.load(std::memory_order_relaxed); }
  // Connections taken (the allow list let them in), and connections ended by reason.
  std::uint64_t ArrivalsTotal() const { return arrivalsTotal_.load(std::memory_order_relaxed); }
  std::uint64_t DeparturesTotal(ClientDepartureReason reason) const {
    return departuresTotal_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }
  // Hands done the clients connected now, built by the loop between two of its turns; done
  // runs on the loop's thread (on the calling one while the loop does not run) and must
  // not wait. Any thread; never waits for the loop.
  void RequestSnapshot(std::function<void(std::vector<ClientSnapshot>)> done) EXCLUDES(inboxMutex_);
  // The same for the addresses of the catch-up list, one each in the list's order.
  void RequestListedSnapshot(std::function<void(std::vector<ListedClientSnapshot>)> done)
      EXCLUDES(inboxMutex_);

  // The hub's lines other than its clients' events (the port it listens on, a catch-up's
  // course, a send target's failures), and its clients' events, in the order they came.
  ReportSink onReport;
  std::function<void(const ClientEvent&)> onClientEvent;
  std::function<void()> onClientCountChanged;

 private:
  using SteadyClock = std::chrono::steady_clock;

  void Loop(const std::stop_token& stop);
  // One turn of the loop over the events a wait returned; true when chunks were waiting.
  bool Turn(const epoll_event* events, int count);
  // Runs fn on the loop thread and waits for it (inline while the loop does not run).
  void RunInLoop(std::function<void()> fn) EXCLUDES(inboxMutex_);
  // Delivers the chunks and runs the commands that wait; false when none did (and the
  // next Publish then wakes the loop).
  bool TakeInbox() EXCLUDES(inboxMutex_);
  void Deliver(const std::vector<ChunkRef>& chunks);
  // Takes a client connection on: counted, told, served, and caught up when it is listed
  // (an accepted one by its address, a dialled one by its target's name).
  void AddClient(std::unique_ptr<ClientConnection> client);
  // A connection the acceptor let in.
  void AddAccepted(TcpSocket socket, std::string ip, ClientPortKind kind);
  // A target's connection was made.
  void AddTarget(const std::string& name, UniqueFd socket);
  void HandleClientEvent(ClientConnection& client, std::uint32_t events);
  // A TLS handshake that failed, or was not made in time: told as a refusal with why.
  void RefuseTls(const std::string& ip, const std::string& why);
  // A client on the plain port began a TLS handshake: it is closed, told as refused.
  void RefuseTlsOnPlainPort(ClientConnection& client);
  void Send(ClientConnection& client);
  // Sets what the loop waits for on the client's socket from its state.
  void Watch(ClientConnection& client);
  void Depart(ClientConnection& client);
  // A listed client that ended its sending side has left: told and no longer counted now,
  // sent nothing more, while what its socket holds is still delivered. Once the client
  // acknowledged all of it the connection ends in order, with the cursor after every byte
  // it got; one that acknowledges nothing more for a while is reset.
  enum class DepartureLine {
    kTold,          // its departure line is posted
    kToldByCaller,  // not: the caller tells its own (a drop)
  };
  void StartLeaving(ClientConnection& client, DepartureLine line = DepartureLine::kTold);
  // Ends the leaving connections whose time came.
  void CheckLeaving();
  enum class LeavingEnd {
    kInOrder,  // everything sent was acknowledged, or it closed altogether: closed in order
    kBroken,   // reset or failed first: its cursor is not exact
    kReset,    // reset by the hub, so nothing beyond what was acknowledged arrives
  };
  void EndLeaving(ClientConnection& client, LeavingEnd end);
  enum class DropCause {
    kBacklog,      // it fell too far behind
    kOutOfMemory,  // the memory for what it was sent ran out
  };
  void Drop(ClientConnection& client, DropCause cause = DropCause::kBacklog);
  // Drops the client furthest behind (by memory) if it holds at least least; returns it,
  // or nullptr when none does.
  ClientConnection* DropFurthestForMemory(std::size_t least);
  // Queues the chunks for one client; memory that runs out drops the client furthest
  // behind and tries again, or drops this one when it is furthest.
  void EnqueueAll(ClientConnection& client, const std::vector<ChunkRef>& chunks);
  void Finish(ClientConnection& client);
  void CountDeparture(ClientDepartureReason reason) {
    departuresTotal_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  void RemoveFinished();
  int WaitTimeoutMs() const;
  // Holds the gate while a client that keeps taking bytes (BackPressure) is far behind;
  // releases it once every such client has room again. Clients that take nothing, or
  // stopped while the others went on, hold nobody.
  void UpdateFlowGate();
  // A listed address's connection: it catches up, waits for the address's previous
  // connection to end, or (while that one is still there) gets the live stream only.
  void SeatListed(ClientConnection& added, std::string address);
  // From the reader's thread: hands the piece to the loop.
  void QueuePiece(CatchUpReader::Piece piece) EXCLUDES(inboxMutex_);
  void ApplyPiece(CatchUpReader::Piece piece);
  // Posts a line to the main thread.
  void Post(ReportKind kind, std::string text);
  // Posts a client's event and, when it changed the count of clients, the count event
  // after it.
  enum class CountChange { kNone, kChanged };
  void PostEvent(ClientEvent event, CountChange change);

  MainThread& mainThread_;
  FlowGate* gate_ = nullptr;
  // Main thread only: cleared first thing in the destructor, so calls still queued for
  // the main thread find it false and raise nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<std::size_t> maxBacklogBytes_{kDefaultMaxBacklogBytes};
  std::atomic<int> clientCount_{0};
  int toldClientCount_ = 0;  // main thread only
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::atomic<std::uint64_t> catchUpBytesTotal_{0};
  std::atomic<std::uint64_t> arrivalsTotal_{0};
  std::atomic<std::uint64_t> departuresTotal_[kClientDepartureReasons]{};
  // Set by DropFurthestForLackOfMemory, taken by the loop.
  std::atomic<bool> memoryShort_{false};
  // The memory of the client furthest behind, as the loop last saw it.
  std::atomic<std::size_t> largestBacklog_{0};

  WakeUpFd wakeUp_;
  UniqueFd epoll_;
  // The loop thread's own (or the main thread's before Start and after the join).
  ClientAcceptor acceptor_;
  std::jthread thread_;  // owned by the main thread: started by Start, stopped and joined by the destructor

  Mutex inboxMutex_;
  std::vector<ChunkRef> inbox_ GUARDED_BY(inboxMutex_);
  std::size_t inboxFootprint_ GUARDED_BY(inboxMutex_) = 0;
  std::vector<std::function<void()>> commands_ GUARDED_BY(inboxMutex_);
  // Set while the loop is awake or a wake-up is on its way: Publish then signals none.
  bool wakeUpSignalled_ GUARDED_BY(inboxMutex_) = false;

  // The loop thread's own (or the main thread's before Start and after the join).
  std::vector<std::unique_ptr<ClientConnection>> clients_;
  bool keepHalfClosed_ = false;
  // The listed clients that left and still deliver what their sockets hold.
  struct Leaving {
    ClientConnection* client;
    std::uint64_t acknowledgedAtEnd;   // as far as its system had acknowledged at its end
    std::uint64_t acknowledged;        // ... when last looked at
    SteadyClock::time_point giveUpAt;  // reset unless it acknowledges more by then
  };
  std::vector<Leaving> leaving_;
  bool anyFinished_ = false;
  bool trimPending_ = false;          // a client far behind was dropped: free heap pages go back
  std::vector<ChunkRef> delivering_;  // the inbox's chunks being handed out, kept for its storage
  BackPressure backPressure_;

  // Catch-up: the loop's, but for publishedEnd_.
  std::uint64_t publishedEnd_ GUARDED_BY(inboxMutex_) =
      0;                            // the stream offset after the last chunk published
  std::uint64_t deliveredEnd_ = 0;  // ... after the last chunk handed to the clients
  bool deliveredEndsLine_ = false;  // whether that chunk ended with a line feed
  std::uint64_t lastClientId_ = 0;
  // Connections of the TLS port refused after the allow list (a failed handshake, one
  // not made in time), and TLS clients on the plain port.
  std::atomic<std::uint64_t> tlsRefusedTotal_{0};
  // The loop's: the tls:// send targets' names and the hosts their certificates must
  // name, and what the hub shows and trusts when it dials them.
  std::unordered_map<std::string, std::string> tlsTargets_;
  std::shared_ptr<const TlsCredentials> targetCredentials_;
  // The TLS client port's handshakes in progress (and the tls:// targets').
  std::unique_ptr<TlsHandshakes> handshakes_;
  // Dials the send targets; its resolver hands answers to the loop through commands_.
  std::unique_ptr<TargetDialer> dialer_;
  // Last member: its reader's thread hands pieces to the loop, so it goes first. What
  // listed clients report goes out as the hub's own lines.
  CatchUpService catchUp_{[this](CatchUpReader::Piece piece) { QueuePiece(std::move(piece)); },
                          [this](ReportKind kind, std::string text) { Post(kind, std::move(text)); }};
};

}  // namespace tarvex
