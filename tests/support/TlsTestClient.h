#pragma once
// A TLS client for the tests, over a real loopback connection: it connects, runs its
// handshake with a deadline and then keeps every byte it receives, on a thread of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TestClient.h"
#include "TestSupport.h"
#include "tls/TlsCredentials.h"
#include "tls/TlsSession.h"

namespace tarvex::test {

class TlsTestClient {
 public:
  // Connects to port on 127.0.0.1 and begins the handshake at once, expecting the server
  // to be named hostName.
  TlsTestClient(int port, std::shared_ptr<const TlsCredentials> credentials,
                const std::string& hostName = "localhost")
      : TlsTestClient(port, std::move(credentials), hostName, "") {}
  // The same from a loopback address of its own (127.0.0.2, ...), as another machine.
  TlsTestClient(int port, std::shared_ptr<const TlsCredentials> credentials, const std::string& hostName,
                const std::string& fromAddress)
      : peer_(Connect(port, fromAddress)) {
    if (!peer_.Valid()) return;
    ::fcntl(peer_.fd(), F_SETFL, ::fcntl(peer_.fd(), F_GETFL) | O_NONBLOCK);
    session_ = TlsSession::Dialling(peer_.fd(), std::move(credentials), hostName);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsTestClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  // Whether the handshake ended well, once it ended (false while it runs).
  bool Connected() const { return state_ == State::kConnected; }
  // Whether the connection ended (a failed handshake, the server's close).
  bool Ended() const { return state_ == State::kEnded; }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
  }
  std::string Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  int LocalPort() const { return peer_.LocalPort(); }
  // Why the handshake or the connection failed, once it ended.
  std::string FailureText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  enum class State { kHandshaking, kConnected, kEnded };

  static TestClient Connect(int port, const std::string& fromAddress) {
    if (fromAddress.empty()) return TestClient::Connect(port);
    TestClient peer = TestClient::Unconnected();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr) != 1 ||
        ::bind(peer.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 || !peer.ConnectTo(port))
      peer.Close();
    return peer;
  }

  void Run() {
    TlsSession::Status status = session_->Handshake();
    while (!stop_ && (status == TlsSession::Status::kWantRead || status == TlsSession::Status::kWantWrite)) {
      Await(status);
      status = session_->Handshake();
    }
    if (status != TlsSession::Status::kDone) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = session_->FailureText();
      }
      state_ = State::kEnded;
      return;
    }
    state_ = State::kConnected;
    char buffer[65536];
    while (!stop_) {
      const TlsSession::Result result = session_->Receive(buffer, sizeof buffer);
      if (result.status == TlsSession::Status::kDone) {
        std::lock_guard<std::mutex> lock(mutex_);
        data_.append(buffer, result.bytes);
      } else if (result.status == TlsSession::Status::kWantRead ||
                 result.status == TlsSession::Status::kWantWrite) {
        Await(result.status);
      } else {
        break;
      }
    }
    state_ = State::kEnded;
  }
  void Await(TlsSession::Status status) const {
    pollfd p{peer_.fd(), static_cast<short>(status == TlsSession::Status::kWantWrite ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 20);
  }

  TestClient peer_;
  std::unique_ptr<TlsSession> session_;
  std::atomic<State> state_{State::kHandshaking};
  mutable std::mutex mutex_;
  std::string data_;     // guarded by mutex_
  std::string failure_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts with the members above in place
};

}  // namespace tarvex::test
