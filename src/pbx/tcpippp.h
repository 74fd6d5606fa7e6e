#pragma once
// The pipe over a TCP connection to the PBX: a worker thread that connects, goes
// through the login dialogue when asked, reads chunks of up to 256 bytes and
// retries; Tick cycles a link that has been silent for IdleMinutes.
//
// Threads: SetParams, Open, Close, IsOpen, IsConnected and Tick on the main thread;
// the worker does everything else and reaches the main thread only through
// MainThread::Synchronize.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pbx/PipeObj.h"

namespace tarvex {

class EventLoop;

// Link-state codes, the argument of OnStateChanged.
enum : int32_t { lsConnecting = 1, lsLoginFailed = 2, lsConnected = 3 };

struct TTCPIPparams {
  std::string Host;       // at most 255 bytes
  int32_t Port = 0;       // the connection uses its low 16 bits
  bool Reconnect = false;
  int32_t PauseMs = 0;    // 3000
  bool LoginRequired = false;
  std::string Login;      // at most 255 bytes
  std::string Password;   // at most 255 bytes
  double IdleMinutes = 0;
};

TTCPIPparams MakeTCPIPparams(const std::string& pbxIPaddr, int32_t pbxIPport, bool loginRequired,
                             const std::string& login, const std::string& password, bool ipReconnect,
                             int32_t ipReconnectDelay);

class TIPppThread;

class TTCPIPpipe final : public TPipe {
public:
  // loop: whose pending events Tick keeps processing during its pause.
  TTCPIPpipe(MainThread& mainThread, EventLoop& loop, const Clock& clock, TDataReceivedEvent onDataReceived,
             TPrintRaw* display);
  ~TTCPIPpipe() override;

  void SetParams(const TTCPIPparams& params);
  const TTCPIPparams& Params() const { return params_; }
  void Open() override;
  void Close() override;
  bool IsConnected() const override;
  bool IsOpen() const override;
  void Tick() override;

  double LastIdleCheck() const { return lastIdleCheck_; }

private:
  friend class TIPppThread;
  EventLoop& loop_;
  TTCPIPparams params_;
  std::unique_ptr<TIPppThread> worker_;
  double lastIdleCheck_ = 0;
};

// Pure helpers of the login dialogue, exposed for tests.
std::string LastLine(const char* buffer, int n);
bool IsLoginPrompt(const std::string& text);
bool IsPasswordPrompt(const std::string& text);

}  // namespace tarvex
