#include "pbx/tcpippp.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/MainThread.h"

namespace tarvex {

namespace {

constexpr size_t kMaxText = 255;

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool IsLineDelimiter(char c) {
  return c == 13 || c == 10 || c == 3 || c == 4 || c == 21;
}

// The worker never pauses for less, so a record without parameters cannot spin.
constexpr int kMinPauseMs = 10;

}  // namespace

TTCPIPparams MakeTCPIPparams(const std::string& pbxIPaddr, int32_t pbxIPport, bool loginRequired,
                             const std::string& login, const std::string& password, bool ipReconnect,
                             int32_t ipReconnectDelay) {
  TTCPIPparams p;
  p.Host = pbxIPaddr.substr(0, kMaxText);
  p.Port = pbxIPport;
  p.Reconnect = ipReconnect;
  p.PauseMs = 3000;
  p.LoginRequired = loginRequired;
  p.Login = login.substr(0, kMaxText);
  p.Password = password.substr(0, kMaxText);
  p.IdleMinutes = static_cast<double>(ipReconnectDelay);
  return p;
}

std::string LastLine(const char* buffer, int n) {
  if (n <= 0) return {};
  for (int i = n - 1; i >= 0; --i)
    if (IsLineDelimiter(buffer[i])) return std::string(buffer + i + 1, static_cast<size_t>(n - 1 - i));
  return std::string(buffer, static_cast<size_t>(n));
}

bool IsLoginPrompt(const std::string& text) {
  const std::string up = UpperAscii(text);
  return up == "-" || up.find("LOGIN:") != std::string::npos;
}

bool IsPasswordPrompt(const std::string& text) {
  return UpperAscii(text).find("PASSWORD:") != std::string::npos;
}

bool IsLoginReplyAccepted(const char* buffer256) {
  const std::string reply =
      UpperAscii(std::string(buffer256, ::strnlen(buffer256, TIPppThread::kChunkSize - 1)));
  return reply.find("WRONG") == std::string::npos && reply.find("BAD") == std::string::npos;
}

// ---------------------------------------------------------------------------
// TTCPIPpipe

TTCPIPpipe::TTCPIPpipe(MainThread& mainThread, EventLoop& loop, const Clock& clock,
                       TDataReceivedEvent onDataReceived, TPrintRaw* display)
    : TPipe(mainThread, clock, std::move(onDataReceived), display), loop_(loop) {}

TTCPIPpipe::~TTCPIPpipe() {
  Close();
}

void TTCPIPpipe::SetParams(const TTCPIPparams& params) {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  params_ = params;
}

TTCPIPparams TTCPIPpipe::ParamsForWorker() const {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return params_;
}

void TTCPIPpipe::Open() {
  // While Close waits, the worker still exists: an open request then does nothing.
  if (worker_) return;
  worker_ = std::make_unique<TIPppThread>(*this);
  worker_->Start();
}

void TTCPIPpipe::Close() {
  // A call that the wait below runs on the main thread may ask to close again: the
  // worker is already on its way out.
  if (!worker_ || closing_) return;
  closing_ = true;
  worker_->Terminate();
  // On the main thread this keeps running the worker's state and display calls.
  mainThread_.WaitFor(*worker_);
  worker_.reset();
  closing_ = false;
}

bool TTCPIPpipe::IsOpen() const {
  return worker_ && worker_->HasSocket();
}

bool TTCPIPpipe::IsConnected() const {
  if (!IsOpen()) return false;
  return !params_.LoginRequired || worker_->LoggedIn();
}

void TTCPIPpipe::RaiseStateChanged(int32_t state) {
  mainThread_.Synchronize([this, state] {
    if (OnStateChanged) OnStateChanged(state);
  });
}

void TTCPIPpipe::Tick() {
  // Below one minute the cycle would come every second and re-enter this function
  // during its own pause.
  const double minutes = std::max(params_.IdleMinutes, 1.0);
  const double delay = minutes * 60.0 / 86400.0;
  const double t = clock_.Now();
  if (t < LastDataTime() + delay) return;
  if (lastIdleCheck_ == 0) lastIdleCheck_ = t;
  if (!params_.Reconnect) return;
  if (t <= lastIdleCheck_ + delay) return;
  lastIdleCheck_ = t;
  Close();
  // Keep the windows responsive while the PBX side settles.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(params_.PauseMs);
  for (;;) {
    loop_.ProcessPendingEvents();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), end - now));
  }
  Open();
}

// ---------------------------------------------------------------------------
// TIPppThread

TIPppThread::TIPppThread(TTCPIPpipe& pipe) : pipe_(pipe) {}

TIPppThread::~TIPppThread() {
  Terminate();
  WaitFor();
}

void TIPppThread::Execute() {
  loggedIn_.store(false);
  std::array<char, kChunkSize> buffer{};
  while (!Terminated()) {
    if (!socket_.IsOpen()) ConnectionStep();
    if (Terminated()) break;
    const int n = ReadChunk(buffer.data(), kChunkSize);
    if (n > 0) {
      try {
        pipe_.DataArrived(buffer.data(), n);
      } catch (...) {
        // A failing display or consumer must not end the link: the bytes stay in
        // the ring and the next chunk's steps hand them on.
      }
    } else {
      Sleep(std::max(params_.PauseMs, kMinPauseMs));
    }
  }
  ReleaseSocket();
}

void TIPppThread::ConnectionStep() {
  params_ = pipe_.ParamsForWorker();
  try {
    SetState(lsConnecting);
    socket_ = InetSocket::Connect(params_.Host, params_.Port & 0xFFFF, [this] { return Terminated(); });
    if (!socket_.IsOpen()) return;
    hasSocket_.store(true);
    bool loggedIn = false;
    if (params_.LoginRequired) {
      loggedIn = DoLogin();
      loggedIn_.store(loggedIn);
    }
    // A dialogue cut short by Close reports nothing: the link is going away.
    if (Terminated()) return;
    SetState(params_.LoginRequired && !loggedIn ? lsLoginFailed : lsConnected);
  } catch (...) {
    ReleaseSocket();
  }
}

void TIPppThread::SetState(int32_t state) {
  state_ = state;
  pipe_.RaiseStateChanged(state_);
}

void TIPppThread::ReleaseSocket() {
  hasSocket_.store(false);
  loggedIn_.store(false);
  socket_.Close();
}

int TIPppThread::CanRead() {
  if (!socket_.IsOpen()) return 0;
  return socket_.WaitReadable(kReadWaitMs);
}

int TIPppThread::ReadChunk(char* buffer, int size) {
  if (!socket_.IsOpen()) return 0;
  // Bytes already waiting are taken at once; the readiness wait runs only when none
  // are, so a busy link costs one system call per chunk instead of two.
  ssize_t n = ::recv(socket_.Handle(), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (CanRead() == 0) return 0;
    n = socket_.Recv(buffer, static_cast<size_t>(size));
  }
  if (n == 0) {
    ReleaseSocket();
    return -1;
  }
  // A failed read leaves the connection in place; the next read tells whether it lives.
  return static_cast<int>(n);
}

bool TIPppThread::SendText(const std::string& bytes) {
  if (!socket_.IsOpen()) return false;
  return socket_.SendAll(bytes.data(), bytes.size()) == bytes.size();
}

bool TIPppThread::DoLogin() {
  using SteadyClock = std::chrono::steady_clock;
  // Zero-filled so that the reply test never sees bytes that no read wrote.
  std::array<char, kChunkSize> buffer{};
  const auto windowOpen = [this](SteadyClock::time_point end) {
    return !Terminated() && SteadyClock::now() < end;
  };
  const auto awaitPrompt = [&](bool (*isPrompt)(const std::string&)) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(kPromptWindowMs);
    while (windowOpen(end)) {
      const int n = ReadChunk(buffer.data(), kChunkSize);
      if (isPrompt(LastLine(buffer.data(), n))) return true;
      Sleep(100);
    }
    return false;
  };

  if (!awaitPrompt(&IsLoginPrompt)) return false;
  SendText(params_.Login + "\r\n");
  if (!awaitPrompt(&IsPasswordPrompt)) return false;
  SendText(params_.Password + "\r\n");

  const auto end = SteadyClock::now() + std::chrono::milliseconds(params_.PauseMs);
  int total = 0;
  while (windowOpen(end)) {
    total += ReadChunk(buffer.data(), kChunkSize);
    if (total > 80) break;
    Sleep(100);
  }
  // A connection that ended during the dialogue is not a successful login.
  if (!socket_.IsOpen()) return false;
  buffer[kChunkSize - 1] = '\0';
  return IsLoginReplyAccepted(buffer.data());
}

}  // namespace tarvex
