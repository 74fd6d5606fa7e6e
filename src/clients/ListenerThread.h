#pragma once
// The client port: accepts client programs, gives each a sender thread, keeps the
// list of connected clients and hands every chunk of PBX data to all of them.
//
// Threads: StartListening, ClientCount and destruction on the main thread; the
// accept loop on its own thread; SendToAll from the PBX worker; ClientDisconnected
// on a departing sender's thread. Reports reach the main thread by Synchronize.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Inform.h"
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
  // Stops and waits for every remaining sender; raises no events any more.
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
};

}  // namespace tarvex
