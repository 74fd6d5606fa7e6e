#pragma once
// One connected client program as the client hub keeps it: its socket (non-blocking),
// the chunks it has not been sent yet, in order, with an offset into the first, and
// the count of those unsent bytes. Nothing the client sends is interpreted: it is read
// and thrown away, so a talking client can neither stall nor fill anything.
//
// Threads: the client hub's loop thread only.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/Chunk.h"
#include "platform/ChunkQueue.h"
#include "platform/TcpBlockSocket.h"

namespace tarvex {

class ClientConnection {
 public:
  enum class SendResult {
    kAllSent,     // nothing is left queued
    kSocketFull,  // the rest waits until the socket is writable again
    kFailed,      // the connection is broken: the client has gone
  };

  // Takes ownership of an accepted connection; ip is the address the accept gave.
  // Makes the socket non-blocking and turns TCP keep-alive on.
  ClientConnection(TcpBlockSocket socket, std::string ip);

  int Handle() const { return socket_.Handle(); }
  const std::string& Ip() const { return ip_; }
  // Bytes queued and not yet taken by the socket.
  std::size_t Backlog() const { return queue_.Bytes(); }
  // When the socket last took a good share of the queue (kProgressBytes, or all of it),
  // or the connection's start: a client that trickles a few bytes makes no progress.
  std::chrono::steady_clock::time_point LastProgress() const { return lastProgress_; }
  static constexpr std::size_t kProgressBytes = std::size_t{64} * 1024;

  void Enqueue(const ChunkRef& chunk);
  // Writes as much of the queue as the socket takes now, many chunks per call.
  SendResult SendQueued();
  // Reads and discards what the client sent; false once the client has closed its
  // sending side or the connection failed.
  bool DiscardInput();

  // Set by the hub while it waits for the socket to become writable again.
  bool waitingForWritable = false;
  // Set by the hub when the client has gone or was dropped; it is removed at the end
  // of the loop turn, so later events of the same turn never meet a destroyed client.
  bool finished = false;

 private:
  // Takes sent bytes off the queue and notes the progress.
  void Consume(std::size_t sent);

  TcpBlockSocket socket_;
  std::string ip_;
  ChunkQueue queue_;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
  std::size_t takenSinceProgress_ = 0;
};

}  // namespace tarvex
