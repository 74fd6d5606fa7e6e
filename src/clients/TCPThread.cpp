#include "clients/TCPThread.h"

#include <sys/prctl.h>

namespace tarvex {
namespace {

constexpr int kPassMs = 100;
constexpr unsigned long kPassSlackNs = 5'000'000;
// A send that makes no progress for this long returns, so the run goes on testing
// whether the client has gone; what did not go out stays pending.
constexpr int kSendTimeoutMs = 1000;
// Lets a client that vanished without a word leave like any other departure.
constexpr int kKeepAliveIdleSeconds = 60;
// The most memory a sender keeps for its next block between two passes that both
// send, and after a pass that finds nothing to send.
constexpr std::size_t kBusyKeptBytes = 16 << 20;
constexpr std::size_t kIdleKeptBytes = 64 << 10;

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
  // Every query runs on every call. Readable first: bytes that arrive between the two
  // queries then count as waiting, and are never taken for the end of the connection.
  const bool invalid = !socket.HandleValid();
  const bool readable = socket.CanRead(0);
  const bool nothingWaiting = socket.WaitingData() == 0;
  const bool peerClosed = socket.PeerClosed();
  return invalid || (nothingWaiting && readable) || peerClosed;
}

void TTCPThread::SendPending() {
  // The pending bytes change places with the run's own block, emptied by the last pass
  // but keeping its memory: hand-overs during the send append into storage that is
  // already there, instead of growing a fresh string (and touching new pages) each pass.
  {
    std::lock_guard<std::mutex> lock(PendingLock);
    if (PendingData.empty()) {
      // Quiet now: the memory of a busy spell is given back.
      if (PendingData.capacity() > kIdleKeptBytes) std::string().swap(PendingData);
      if (sendBlock_.capacity() > kIdleKeptBytes) std::string().swap(sendBlock_);
      return;
    }
    sendBlock_.swap(PendingData);
  }
  const std::size_t sent = ClientSocket.SendAll(sendBlock_.data(), sendBlock_.size());
  if (sent != sendBlock_.size() || ClientSocket.LastError() != 0) {
    // Bytes that went out are never sent again; the rest goes first in the next pass,
    // ahead of what was handed over meanwhile.
    sendBlock_.erase(0, sent);
    std::lock_guard<std::mutex> lock(PendingLock);
    sendBlock_.append(PendingData);
    PendingData.swap(sendBlock_);
  }
  sendBlock_.clear();
  if (sendBlock_.capacity() > kBusyKeptBytes) std::string().swap(sendBlock_);
}

void TTCPThread::Execute() {
  // Each pass may end up to 5 ms late, so the system can wake many senders together
  // instead of one timer event each: the idle cost of many clients drops by about a third.
  prctl(PR_SET_TIMERSLACK, kPassSlackNs, 0UL, 0UL, 0UL);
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
