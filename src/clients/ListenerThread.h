#pragma once
// The client port: accepts client programs, gives each a sender thread, keeps the
// list of connected clients and hands every chunk of PBX data to all of them.
//
// Threads: StartListening, ClientCount and destruction on the main thread; the
// accept loop on its own thread; SendToAll from the PBX worker; ClientDisconnected
// on a departing sender's thread. Reports reach the main thread by Synchronize.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Inform.h"
#include "platform/TcpBlockSocket.h"
#include "platform/Thread.h"

namespace tarvex {

class MainThread;
class TTCPThread;
class TListenerThread;

using TNotifyEvent = std::function<void(TListenerThread& sender)>;

class TListenerThread final : public Thread {
 public:
  // createSuspended: the accept loop does not run until Start.
  TListenerThread(MainThread& mainThread, bool createSuspended);
  // Main thread. Stops and waits for every remaining sender; raises no events any more.
  ~TListenerThread() override;

  // (Re)binds the listening socket. Throws std::runtime_error with the socket's
  // error text ("Address already in use") when binding fails.
  void StartListening(const std::string& address, int32_t port);
  void SendToAll(const std::string& bytes);
  int ClientCount() const;

  TInformEvent OnInform;
  TNotifyEvent OnClientCountChanged;

 protected:
  void Execute() override;

 private:
  // OnDisconnect of every sender, on that sender's thread.
  void ClientDisconnected(TTCPThread& sender);
  // Lists, reports and starts the sender of a new connection; false when no thread
  // could be made for it.
  bool AddClient(int handle, const std::string& ip);
  // Joins and destroys the departed senders whose runs have ended.
  void ReapDeparted();
  // Both hand their event to the main thread and wait; dropped once destruction has begun.
  void Report(int32_t kind, std::string text);
  void RaiseClientCountChanged();

  MainThread& mainThread_;
  std::atomic<bool> destroying_{false};

  // Keeps the accept loop away from ListenSocket while StartListening replaces it,
  // without holding a lock across the loop's readable test.
  std::mutex listenMutex_;
  std::condition_variable listenIdle_;  // guarded by listenMutex_
  bool replacing_ = false;              // guarded by listenMutex_
  bool listenInUse_ = false;            // guarded by listenMutex_
  // Used by the accept loop while listenInUse_, by StartListening while replacing_.
  TcpBlockSocket ListenSocket;

  // A listed sender with the address that the accept gave (a connection reset before
  // it was accepted has no peer address any more).
  struct Client {
    std::unique_ptr<TTCPThread> sender;
    std::string ip;
  };
  mutable std::mutex ClientsLock;  // taken before any sender's PendingLock
  std::vector<Client> Clients;     // guarded by ClientsLock
  // Senders that left: still owned here until their runs have ended and been joined.
  std::vector<std::unique_ptr<TTCPThread>> departed_;  // guarded by ClientsLock
  // The sender whose arrival the accept loop is reporting; its departure waits for it.
  const TTCPThread* announcing_ = nullptr;  // guarded by ClientsLock
  std::condition_variable announced_;       // guarded by ClientsLock
};

}  // namespace tarvex
