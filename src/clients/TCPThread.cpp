#include "clients/TCPThread.h"

namespace tarvex {
namespace {

constexpr int kPassMs = 100;
// A send that makes no progress for this long returns, so the run goes on testing
// whether the client has gone; what did not go out stays pending.
constexpr int kSendTimeoutMs = 1000;
// Lets a client that vanished without a word leave like any other departure.
constexpr int kKeepAliveIdleSeconds = 60;

}  // namespace

TTCPThread::TTCPThread(bool createSuspended, int handle) {
  ClientSocket.AttachHandle(handle);
  if (ClientSocket.HandleValid()) {
    ClientSocket.SetKeepAlive(kKeepAliveIdleSeconds);
    ClientSocket.SetSendTimeout(kSendTimeoutMs);
  }
  if (!createSuspended) Start();
}

TTCPThread::~TTCPThread() {
  // The run uses the members below; it must be over before they go.
  Terminate();
  ReleaseBlockedSend();
  WaitFor();
}

void TTCPThread::AddData(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(PendingLock);
  PendingData.append(bytes);
}

bool TTCPThread::IsClientGone(TcpBlockSocket& socket) {
  // Every query runs on every call.
  const bool invalid = !socket.HandleValid();
  const bool nothingWaiting = socket.WaitingData() == 0;
  const bool readable = socket.CanRead(0);
  const bool peerClosed = socket.PeerClosed();
  return invalid || (nothingWaiting && readable) || peerClosed;
}

void TTCPThread::SendPending() {
  // The pending bytes move into a block of our own, so a hand-over during the send
  // starts a fresh string instead of copying the whole backlog each pass.
  std::string block;
  {
    std::lock_guard<std::mutex> lock(PendingLock);
    if (PendingData.empty()) return;
    block.swap(PendingData);
  }
  const std::size_t sent = ClientSocket.SendAll(block.data(), block.size());
  if (sent == block.size() && ClientSocket.LastError() == 0) return;
  // Bytes that went out are never sent again; the rest goes first in the next pass,
  // ahead of what was handed over meanwhile.
  block.erase(0, sent);
  std::lock_guard<std::mutex> lock(PendingLock);
  block.append(PendingData);
  PendingData.swap(block);
}

void TTCPThread::Execute() {
  GoneState = IsClientGone(ClientSocket);
  if (GoneState) {
    // Already gone at the first test (no change would ever show): reported at once.
    if (!Terminated() && OnDisconnect) OnDisconnect(*this);
    return;
  }
  while (!Terminated()) {
    SendPending();
    // A stop may have released a blocked send by shutting the socket down, which
    // looks like a departure; a stop never raises OnDisconnect.
    if (Terminated()) break;
    const bool gone = IsClientGone(ClientSocket);
    if (gone != GoneState) {
      GoneState = gone;
      if (OnDisconnect) OnDisconnect(*this);
      return;
    }
    Sleep(kPassMs);
  }
}

}  // namespace tarvex
