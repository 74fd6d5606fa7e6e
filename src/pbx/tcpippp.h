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
#include <mutex>
#include <string>

#include "pbx/PipeObj.h"
#include "platform/InetSocket.h"
#include "platform/Thread.h"

namespace tarvex {

class EventLoop;

// Link-state codes, the argument of OnStateChanged.
enum : int32_t { lsConnecting = 1, lsLoginFailed = 2, lsConnected = 3 };

struct TTCPIPparams {
  std::string Host;  // at most 255 bytes
  int32_t Port = 0;  // the connection uses its low 16 bits
  bool Reconnect = false;
  int32_t PauseMs = 0;  // 3000
  bool LoginRequired = false;
  std::string Login;     // at most 255 bytes
  std::string Password;  // at most 255 bytes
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
  // The worker's copy of the parameters, taken at each connection attempt.
  TTCPIPparams ParamsForWorker() const;
  void RaiseStateChanged(int32_t state);

  EventLoop& loop_;
  mutable std::mutex paramsMutex_;
  TTCPIPparams params_;                  // guarded by paramsMutex_ (written on the main thread only)
  std::unique_ptr<TIPppThread> worker_;  // main thread only
  double lastIdleCheck_ = 0;             // main thread only
  bool closing_ = false;                 // main thread only: Close is waiting for the worker
};

// The pipe's connection thread: connect, login dialogue, reads of up to 256 bytes
// handed to the pipe's DataArrived, pauses and reconnects until a stop request.
// Threads: constructed, stopped and awaited by the pipe on the main thread; every
// other member runs on the worker. HasSocket and LoggedIn may be read anywhere.
class TIPppThread final : public Thread {
 public:
  static constexpr int kChunkSize = 256;
  static constexpr int kPromptWindowMs = 3000;
  static constexpr int kReadWaitMs = 100;

  // Does not start the thread; the pipe starts it.
  explicit TIPppThread(TTCPIPpipe& pipe);
  ~TIPppThread() override;

  bool HasSocket() const { return hasSocket_.load(); }
  bool LoggedIn() const { return loggedIn_.load(); }

 protected:
  void Execute() override;

 private:
  void ConnectionStep();
  // Bytes read into buffer (at most size), 0 when nothing came within 100 ms, -1
  // when the PBX closed the connection or the read failed.
  int ReadChunk(char* buffer, int size);
  int CanRead();
  bool DoLogin();
  bool SendText(const std::string& bytes);
  void ReleaseSocket();
  void SetState(int32_t state);

  TTCPIPpipe& pipe_;
  TTCPIPparams params_;  // worker's snapshot
  InetSocket socket_;    // worker only
  std::atomic<bool> hasSocket_{false};
  std::atomic<bool> loggedIn_{false};
  int32_t state_ = 0;
};

// Pure helpers of the login dialogue, exposed for tests.
std::string LastLine(const char* buffer, int n);
bool IsLoginPrompt(const std::string& text);
bool IsPasswordPrompt(const std::string& text);
// The PBX's reply to the password, in the dialogue's 256-byte buffer: the bytes up to
// the first NUL, at most 255, must not contain WRONG or BAD in any letter case.
bool IsLoginReplyAccepted(const char* buffer256);

}  // namespace tarvex
