#pragma once
// The client port's way in: the listening sockets, who may come in (AllowList), and the
// descriptors kept free for the PBX link and the logs. When the hub's loop finds a
// listening socket ready, the acceptor takes the waiting connections, closes at once
// those the allow list refuses (told at most once a minute per address) and hands the
// others on. Near the process's descriptor limit, or when the system runs out, it rests
// from accepting for a while and says why once per shortage, so a flood of clients never
// costs a record. Each listening socket is of a kind, which the connections it gives
// carry on; its events come to the hub's epoll with the socket's entry as their tag.
//
// Threads: the hub's loop thread (the main thread while the loop does not run);
// SetDescriptorReserve, BoundPort and RefusedTotal from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "clients/AllowList.h"
#include "platform/TcpSocket.h"

namespace tarvex {

// What a listening socket is for; the connections it gives are served by their kind.
enum class ClientPortKind {
  kPlain,  // the client port: the stream as it comes, over plain TCP
  kTls,    // the TLS client port: each connection's handshake first (TlsHandshakes)
};
inline constexpr std::size_t kClientPortKinds = 2;

// A socket bound to a client port, not yet listened on by the hub.
struct BoundClientPort {
  TcpSocket socket;
  bool listening = false;  // whether listen() took; one that did not is never watched
};

class ClientAcceptor {
 public:
  // A connection let in: its socket (blocking as accepted), its address, its port's kind.
  using TakeClient = std::function<void(TcpSocket socket, std::string ip, ClientPortKind kind)>;
  // A refusal worth telling (the pacing let it through); every one is counted.
  using TellRefusal = std::function<void(const std::string& ip)>;
  // A line of the acceptor's own (that it cannot accept for a while).
  using TellError = std::function<void(const std::string& text)>;

  static constexpr int kDefaultDescriptorReserve = 32;

  // epoll: the hub's, where the listening sockets are watched; not owned.
  ClientAcceptor(int epoll, TakeClient take, TellRefusal refused, TellError error);
  ClientAcceptor(const ClientAcceptor&) = delete;
  ClientAcceptor& operator=(const ClientAcceptor&) = delete;

  // Binds a socket to address and port (an empty address: the host name's) and listens,
  // not blocking. Throws std::runtime_error naming the address, the port and the error:
  // "Cannot accept requests at 127.0.0.1:4000: Address already in use". Any thread.
  static BoundClientPort Bind(const std::string& address, int32_t port);
  // Takes the bound socket on as the port of its kind, watched while it listens.
  void Adopt(ClientPortKind kind, BoundClientPort bound);
  // Closes the port of that kind; nothing is accepted on it until the next Adopt.
  void Close(ClientPortKind kind);
  // Closes every port.
  void CloseAll();
  // The port the socket of that kind is bound to, or 0 while none is.
  int BoundPort(ClientPortKind kind) const {
    return ports_[static_cast<std::size_t>(kind)].boundPort.load(std::memory_order_acquire);
  }

  // Whether an epoll event's tag is one of the ports' (inline: the loop asks it of every
  // client's event).
  bool IsPort(const void* tag) const {
    for (const Port& port : ports_)
      if (tag == &port) return true;
    return false;
  }
  // Takes the waiting connections of the port whose tag that is. connections: how many
  // the hub holds now (the descriptors they use).
  void HandleReady(const void* tag, std::size_t connections);
  // Takes accepting up again once its rest is over.
  void Tick(std::chrono::steady_clock::time_point now);
  // How long the loop may wait before Tick has something to do; -1: no limit.
  int TimeoutMs(std::chrono::steady_clock::time_point now) const;

  void SetAllowList(AllowList allowList) { allowList_ = std::move(allowList); }
  bool AllowsEveryone() const { return allowList_.AllowsEveryone(); }
  bool Allows(const std::string& ip) const { return allowList_.AllowsEveryone() || allowList_.Allows(ip); }

  // Descriptors left free below the process's limit (RLIMIT_NOFILE); 0 takes clients
  // up to the limit.
  void SetDescriptorReserve(int descriptors) {
    descriptorReserve_.store(descriptors, std::memory_order_relaxed);
  }
  // Connections the allow list refused since the acceptor was made.
  std::uint64_t RefusedTotal() const { return refusedTotal_.load(std::memory_order_relaxed); }

 private:
  using SteadyClock = std::chrono::steady_clock;
  struct Port {
    TcpSocket socket;
    ClientPortKind kind = ClientPortKind::kPlain;
    bool watched = false;  // in the epoll set (it listens)
    std::atomic<int> boundPort{0};
  };

  void AcceptAll(Port& port, std::size_t connections);
  // Rests from accepting for a while, and says why once per shortage.
  void Pause(const std::string& why);
  void Resume();
  // Asks the epoll for a port's connections, or for none while accepting rests.
  enum class Asked { kConnections, kNothing };
  void Watch(Port& port, Asked asked);
  // Whether one more client leaves the reserve of descriptors free; else why not.
  bool DescriptorsLeftForClients(std::size_t connections, std::string& why);
  // Counts a refused connection and tells it unless its address was told lately.
  void Refuse(const std::string& ip);

  const int epoll_;
  TakeClient take_;
  TellRefusal refused_;
  TellError error_;
  std::array<Port, kClientPortKinds> ports_;
  AllowList allowList_;
  bool paused_ = false;
  bool exhaustionReported_ = false;
  SteadyClock::time_point resumesAt_{};
  std::atomic<int> descriptorReserve_{kDefaultDescriptorReserve};
  // The descriptors open when they were last counted, and the connections then: the count
  // is taken again only near the limit, and estimated from the connections in between.
  int openCounted_ = -1;
  std::size_t connectionsAtCount_ = 0;
  std::atomic<std::uint64_t> refusedTotal_{0};
  // When each address was last told refused; bounded, so a scan from many addresses
  // cannot grow it without end (past the bound, new ones go untold).
  std::unordered_map<std::string, SteadyClock::time_point> refusalsTold_;
};

}  // namespace tarvex
