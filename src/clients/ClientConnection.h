#pragma once
// One connected client program as the client hub keeps it: its socket (non-blocking),
// the chunks it has not been sent yet, in order, with an offset into the first, and
// the count of those unsent bytes. Nothing the client sends is interpreted: it is read
// and thrown away, so a talking client can neither stall nor fill anything. A client
// that ends its sending side (a half-close) may still be reading; whether it keeps the
// stream then is the hub's choice. Its life is one state that only moves forward (open,
// input ended, leaving, finished), each step a method of its own; whether the hub waits
// for the socket to become writable is kept beside it. A connection may speak TLS (a
// session whose handshake is done): its queue is then sent through the session, a record
// at a time, and what it acknowledged is counted in the stream's bytes, not the socket's;
// a plain one keeps the plain send of many chunks at once.
//
// Threads: the client hub's loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/ListedClient.h"
#include "platform/TcpSocket.h"
#include "stream/Chunk.h"
#include "stream/ChunkQueue.h"
#include "tls/TlsSession.h"

namespace tarvex {

class ClientConnection {
 public:
  enum class SendResult {
    kAllSent,     // nothing is left queued
    kSocketFull,  // the rest waits until the socket is writable again
    kFailed,      // the connection is broken: the client has gone
  };
  enum class InputState {
    kOpen,    // the client may send more
    kEnded,   // the client ended its sending side: it may still be reading
    kFailed,  // the connection is broken: the client has gone
  };

  // Where the connection is in its life. It only moves down this list.
  enum class State {
    kOpen,        // served the stream; what it sends is read and thrown away
    kInputEnded,  // served still, kept on request after it ended its sending side
    kLeaving,     // a listed client that left: sent nothing more, while what its socket
                  // holds is delivered and acknowledged, so its last cursor is exact
    kFinished,    // gone or dropped: removed at the end of the loop's turn, so later
                  // events of the same turn never meet a destroyed client
  };
  // How the connection came about.
  enum class Origin {
    kAccepted,  // a client connected to the client port; ip is the address the accept gave
    kDialled,   // the hub dialled a send target; ip is then the target's name
  };

  // Takes ownership of the connection. Makes the socket non-blocking and turns TCP
  // keep-alive on.
  ClientConnection(TcpSocket socket, std::string ip, Origin origin = Origin::kAccepted);
  // A connection whose TLS handshake is done.
  ClientConnection(TcpSocket socket, std::string ip, std::unique_ptr<TlsSession> tls,
                   Origin origin = Origin::kAccepted);
  ~ClientConnection();

  State CurrentState() const { return state_; }
  // Whether it is sent the stream: open, or kept with its input ended.
  bool IsServed() const { return state_ == State::kOpen || state_ == State::kInputEnded; }
  bool InputEnded() const { return state_ == State::kInputEnded; }
  bool IsLeaving() const { return state_ == State::kLeaving; }
  bool IsFinished() const { return state_ == State::kFinished; }
  // Open to input ended: its input is no longer watched (it would report its end on
  // every wait), only its failure and writability.
  void KeepAfterInputEnded();
  // Served to leaving.
  void BeginLeaving();
  // Any state to finished.
  void MarkFinished() { state_ = State::kFinished; }

  // Whether the hub waits for the socket to become writable again (the rest of its
  // queue did not fit).
  bool WaitsForWritable() const { return waitingForWritable_; }
  void WaitForWritable() { waitingForWritable_ = true; }
  void StopWaitingForWritable() { waitingForWritable_ = false; }
  // The events the loop waits for on the socket while it is served (a failure or a
  // reset, EPOLLERR and EPOLLHUP, comes whatever is asked for).
  std::uint32_t ServedEvents() const;

  bool IsDialled() const { return origin_ == Origin::kDialled; }
  int Handle() const { return socket_.Handle(); }
  // The TLS session, or nullptr for a plain connection.
  const TlsSession* Tls() const { return tls_.get(); }
  const std::string& Ip() const { return ip_; }
  // Bytes queued and not yet taken by the socket.
  std::size_t Backlog() const { return queue_.Bytes(); }
  // The memory those bytes hold (ChunkQueue::Footprint): what the backlog limit counts.
  std::size_t BacklogFootprint() const { return queue_.Footprint(); }
  // When the socket last took a good share of the queue (kProgressBytes, or all of it),
  // or the connection's start: a client that trickles a few bytes makes no progress.
  std::chrono::steady_clock::time_point LastProgress() const { return lastProgress_; }
  static constexpr std::size_t kProgressBytes = std::size_t{64} * 1024;

  // Throws std::bad_alloc (nothing queued) when memory ran out.
  void Enqueue(const ChunkRef& chunk);
  // Lets the queued bytes go now (the client is being dropped), so their memory is free
  // before the connection itself goes at the end of the hub's turn.
  void DiscardQueue() { queue_.Clear(); }
  // The bytes ever queued, and ever taken by the socket.
  std::uint64_t QueuedTotal() const { return queuedTotal_; }
  std::uint64_t SentTotal() const { return sentTotal_; }
  // The bytes the client's TCP stack has acknowledged: sent, less what the socket still
  // holds unacknowledged; after a reset (the socket forgot what was in flight) the
  // system's own count, or nothing when it keeps none.
  std::optional<std::uint64_t> AcknowledgedTotal() const;
  // Whether the client closed its side or the connection failed, found by asking the
  // socket rather than waiting for the event that says so.
  bool HasEnded() const;
  // Whether the connection was reset or failed (closed without an orderly end).
  bool HasFailed() const;
  // Holds the socket's send buffer to about bytes (no growing with the connection's pace).
  void LimitSendBuffer(int bytes);
  // Sends the end of the stream after what the socket holds; nothing is sent after it.
  void ShutDownSending();
  // Closes at once with a reset, so the bytes the socket still holds are never delivered,
  // and returns what the client had acknowledged then (as AcknowledgedTotal tells it).
  std::optional<std::uint64_t> CloseWithReset();
  // Writes as much of the queue as the socket takes now, many chunks per call.
  SendResult SendQueued();
  // Reads and discards what the client sent, and says whether more may come.
  InputState DiscardInput();
  // Whether the first bytes a plain connection sent were a TLS handshake's: a TLS client
  // on the plain port, which would take the stream for garbage.
  bool SpokeTls() const { return spokeTls_; }

  // The hub's name for the connection, unique for the hub's life.
  std::uint64_t id = 0;
  // When the connection was accepted (the wall clock, for what the status tells).
  const std::chrono::system_clock::time_point connectedAt = std::chrono::system_clock::now();
  // Set for the one connection of a listed address.
  std::unique_ptr<ListedClient> listed;

 private:
  // Takes sent bytes off the queue and notes the progress.
  void Consume(std::size_t sent);
  SendResult SendQueuedTls();
  InputState DiscardTlsInput();
  std::optional<std::uint64_t> AcknowledgedTlsTotal() const;

  TcpSocket socket_;
  std::string ip_;
  const Origin origin_;
  State state_ = State::kOpen;
  bool waitingForWritable_ = false;
  ChunkQueue queue_;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
  std::size_t takenSinceProgress_ = 0;
  std::uint64_t queuedTotal_ = 0;
  std::uint64_t sentTotal_ = 0;
  bool inputSeen_ = false;
  bool spokeTls_ = false;

  // TLS only. Declared after the socket, so it goes first.
  std::unique_ptr<TlsSession> tls_;
  // The session holds a record the full socket did not take yet.
  bool tlsSendPending_ = false;
  std::vector<char> tlsStaging_;  // small chunks gathered into one record
  // Where each record sent ended, in socket bytes and in stream bytes: what the peer's TCP
  // acknowledged maps back to the stream bytes it holds. Bounded (the oldest go).
  struct RecordEnd {
    std::uint64_t socketEnd;
    std::uint64_t streamEnd;
  };
  mutable std::deque<RecordEnd> recordEnds_;
  mutable std::uint64_t tlsAcknowledged_ = 0;
};

}  // namespace tarvex
