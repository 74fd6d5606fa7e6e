#include "pbx/PbxReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>

#include "pbx/PbxLink.h"
#include "pbx/PbxLogin.h"
#include "platform/Chunk.h"
#include "platform/FlowGate.h"

namespace tarvex {
namespace {

// The reader never pauses for less, so parameters without a pause cannot spin.
constexpr int kMinPauseMs = 10;

}  // namespace

PbxReader::PbxReader(PbxLink& link, std::uint64_t number)
    : link_(link), number_(number), buffer_(kReadSize) {}

PbxReader::~PbxReader() {
  Stop();
  Join();
}

void PbxReader::Stop() {
  RequestStop();
  wakeUp_.Signal();
}

void PbxReader::Run() {
  loggedIn_.store(false);
  while (!StopRequested()) {
    if (!socket_.IsOpen()) ConnectionStep();
    if (StopRequested()) break;
    const ReadResult result = ReadStream();
    if (result == ReadResult::kData || result == ReadResult::kStopped) continue;
    // No connection, a drop or a failed read: the PBX side gets time to settle.
    Sleep(std::max(params_.pauseMs, kMinPauseMs));
  }
  ReleaseSocket();
  // Marked before the end is posted: the posted call may run at once and must find the
  // run ended, or it would keep the reader (and an Open waiting for it) for ever. A join
  // from there waits only for this post to return.
  ended_.store(true);
  link_.PostReaderEnded();
}

void PbxReader::ConnectionStep() {
  params_ = link_.ParamsForReader();
  try {
    link_.PostState(number_, kLinkConnecting);
    const int port = params_.port & 0xFFFF;
    std::string reason;
    socket_ = InetSocket::Connect(
        params_.host, port, [this] { return StopRequested(); }, &reason);
    if (!socket_.IsOpen()) {
      // An attempt cut short by a stop is no failure to tell.
      if (!StopRequested()) link_.PostConnectFailed(number_, params_.host, port, reason);
      return;
    }
    hasSocket_.store(true);
    bool loggedIn = false;
    if (params_.loginRequired) {
      loggedIn = DoLogin();
      loggedIn_.store(loggedIn);
    }
    // A dialogue cut short by a stop reports nothing: the link is going away.
    if (StopRequested()) return;
    link_.PostState(number_, params_.loginRequired && !loggedIn ? kLinkLoginFailed : kLinkConnected);
  } catch (...) {
    ReleaseSocket();
  }
}

void PbxReader::ReleaseSocket() {
  hasSocket_.store(false);
  loggedIn_.store(false);
  socket_.Close();
}

bool PbxReader::WaitWhileHeld() {
  FlowGate* const gate = link_.gate_;
  if (gate == nullptr) return true;
  for (;;) {
    // Drained before the test, so a release that comes after it still wakes the wait.
    gate->Drain();
    if (!gate->IsHeld()) return true;
    std::array<pollfd, 2> waits{{{gate->Handle(), POLLIN, 0}, {wakeUp_.Handle(), POLLIN, 0}}};
    ::poll(waits.data(), waits.size(), -1);
    if (StopRequested()) return false;
  }
}

PbxReader::ReadResult PbxReader::ReadStream() {
  if (!socket_.IsOpen()) return ReadResult::kNoConnection;
  for (;;) {
    if (!WaitWhileHeld()) return ReadResult::kStopped;
    // Bytes already waiting are taken at once; the readiness wait runs only when none
    // are, so a busy link costs one system call per chunk.
    const ssize_t n = ::recv(socket_.Handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      HandOn(static_cast<int>(n));
      return ReadResult::kData;
    }
    if (n == 0) {
      ReleaseSocket();
      return ReadResult::kClosed;
    }
    if (errno == EINTR) continue;
    // A failed read leaves the connection in place; the next read tells whether it lives.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kFailed;
    std::array<pollfd, 2> waits{{{socket_.Handle(), POLLIN, 0}, {wakeUp_.Handle(), POLLIN, 0}}};
    const int ready = ::poll(waits.data(), waits.size(), -1);
    if (ready < 0 && errno != EINTR) return ReadResult::kFailed;
    if (StopRequested()) return ReadResult::kStopped;
  }
}

void PbxReader::HandOn(int count) {
  link_.NoteData();
  if (link_.sink_ == nullptr) return;
  try {
    link_.sink_->Consume(Chunk::Copy(buffer_.data(), static_cast<std::size_t>(count)));
  } catch (...) {
    // A failing consumer must not end the link: the next chunk is handed on as usual.
  }
}

int PbxReader::ReadForLogin(char* buffer, int size) {
  if (!socket_.IsOpen()) return 0;
  ssize_t n = ::recv(socket_.Handle(), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (socket_.WaitReadable(kLoginReadWaitMs) <= 0) return 0;
    n = socket_.Recv(buffer, static_cast<size_t>(size));
  }
  if (n == 0) {
    ReleaseSocket();
    return -1;
  }
  return static_cast<int>(n);
}

bool PbxReader::SendText(const std::string& bytes) {
  if (!socket_.IsOpen()) return false;
  return socket_.SendAll(bytes.data(), bytes.size()) == bytes.size();
}

bool PbxReader::DoLogin() {
  using SteadyClock = std::chrono::steady_clock;
  // Zero-filled so that the reply test never sees bytes that no read wrote.
  std::array<char, kLoginBufferSize> buffer{};
  const auto windowOpen = [this](SteadyClock::time_point end) {
    return !StopRequested() && SteadyClock::now() < end;
  };
  const auto awaitPrompt = [&](bool (*isPrompt)(const std::string&)) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(kPromptWindowMs);
    while (windowOpen(end)) {
      const int n = ReadForLogin(buffer.data(), kLoginBufferSize);
      if (isPrompt(LastLine(buffer.data(), n))) return true;
      Sleep(100);
    }
    return false;
  };

  if (!awaitPrompt(&IsLoginPrompt)) return false;
  SendText(params_.login + "\r\n");
  if (!awaitPrompt(&IsPasswordPrompt)) return false;
  SendText(params_.password + "\r\n");

  const auto end = SteadyClock::now() + std::chrono::milliseconds(params_.pauseMs);
  int total = 0;
  while (windowOpen(end)) {
    total += ReadForLogin(buffer.data(), kLoginBufferSize);
    if (total > 80) break;
    Sleep(100);
  }
  // A connection that ended during the dialogue is not a successful login.
  if (!socket_.IsOpen()) return false;
  buffer[kLoginBufferSize - 1] = '\0';
  return IsLoginReplyAccepted(buffer.data());
}

}  // namespace tarvex
