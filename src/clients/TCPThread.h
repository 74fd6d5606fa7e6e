#pragma once
// The sender of one connected client program: holds the bytes still to be sent,
// sends them about ten times a second and watches the connection; when the client
// has gone it raises OnDisconnect and ends. Nothing the client sends is ever read.
//
// Threads: the owner (the listener) constructs, sets OnDisconnect, starts, stops,
// releases a blocked send and destroys it; AddData from any thread; Execute, the
// sends, the gone test and OnDisconnect on the sender's own thread.

#include <functional>
#include <mutex>
#include <string>

#include "platform/TcpBlockSocket.h"
#include "platform/Thread.h"

namespace tarvex {

class TTCPThread final : public Thread {
 public:
  // Takes ownership of an accepted connection (with TCP keep-alive turned on);
  // createSuspended: the run does not begin until Start.
  TTCPThread(bool createSuspended, int handle);
  // Stops and waits for the run if the owner did not; closes the connection and
  // drops the bytes still pending.
  ~TTCPThread() override;

  // Appends bytes to the pending bytes; never waits on the network.
  void AddData(const std::string& bytes);
  // Ends a send that blocks because the client does not read (for the stopping side).
  void ReleaseBlockedSend() { ClientSocket.Shutdown(); }
  // The connection; its addresses may be read from any thread, everything else
  // belongs to the run (or to the owner before Start).
  TcpBlockSocket& Socket() { return ClientSocket; }

  // Gone: the handle is invalid; or nothing waits to be read and the socket is
  // readable (an end of stream or a reset); or the client has ended its sending
  // direction or the connection failed, even while bytes it sent wait unread.
  static bool IsClientGone(TcpBlockSocket& socket);

  // Raised on the sender's thread when the client has gone; set before Start.
  std::function<void(TTCPThread& sender)> OnDisconnect;

 protected:
  void Execute() override;

 private:
  void SendPending();

  TcpBlockSocket ClientSocket;
  std::mutex PendingLock;
  std::string PendingData;  // guarded by PendingLock
  std::string sendBlock_;   // the run's own: the block being sent, empty between passes
  bool GoneState = false;   // the run's own
};

}  // namespace tarvex
