#pragma once
// A TCP socket for the client port: the listening socket and each accepted client
// connection. Move-only; the destructor closes the socket. It opens blocking; the client
// hub turns its listening socket and every connection non-blocking and waits on them
// itself, while SendAll and CanRead serve a caller that blocks on the socket.
//
// Threads: one thread uses an object at a time, except Shutdown, which another thread
// may call to release a send or readable test that blocks on this socket.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace tarvex {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves address (numeric or a host name, an IPv4 address preferred), creates a
  // socket of its family when none is open and binds it to port (decimal text), with
  // SO_REUSEADDR. True exactly when LastError() is 0 afterwards; a failed bind leaves
  // no socket open.
  bool Bind(const std::string& address, const std::string& port);
  // Sets the socket listening with the system's maximum backlog.
  bool Listen();
  // True when a read (or, on a listening socket, an accept) would not block: data,
  // a waiting connection, end of stream or a reset. False on time-out or error.
  bool CanRead(int timeoutMs);
  // True when the peer has ended its sending direction or the connection has failed,
  // whether or not received bytes still wait unread.
  bool PeerClosed();
  // The handle of a new connection, or -1 (LastError() tells why). RemoteIP() and
  // RemotePort() are that client's afterwards.
  int Accept();
  // Takes ownership of an accepted connection and reads its addresses.
  void AttachHandle(int handle);
  // Received bytes not yet read; 0 when there are none or the query fails.
  int WaitingData();
  // Writes every byte, blocking until the system has taken them (or until the send
  // time-out passes without progress). Returns how many bytes went out; LastError()
  // is 0 exactly when all of them did.
  std::size_t SendAll(const char* data, std::size_t size);
  // 0 means no limit.
  void SetSendTimeout(int ms);
  // TCP keep-alive with the first probe after idleSeconds without traffic.
  void SetKeepAlive(int idleSeconds);

  int LastError() const { return lastError_; }
  std::string LastErrorDesc() const { return ErrorText(lastError_); }
  // errno values, and the negative codes of name resolution.
  static std::string ErrorText(int code);

  std::string LocalIP() const;
  int LocalPort() const;
  std::string RemoteIP() const;
  int RemotePort() const;
  // The computer's host name, or "127.0.0.1" when the system gives none.
  static std::string LocalName();

  bool HandleValid() const { return fd_.load(std::memory_order_acquire) >= 0; }
  int Handle() const { return fd_.load(std::memory_order_acquire); }
  // Ends both directions without closing the handle; a send blocked on this socket
  // in another thread returns with an error. Safe from any thread while the socket is open.
  void Shutdown();
  // With no error pending, ends the sending direction and discards what waits to be
  // read before closing; otherwise closes at once. The last error is kept.
  void Close();

 private:
  void ReadAddresses();
  void Reset();

  std::atomic<int> fd_{-1};
  int lastError_ = 0;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  sockaddr_storage remote_{};
  socklen_t remoteLen_ = 0;
};

}  // namespace tarvex
