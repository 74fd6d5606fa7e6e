#pragma once
// The HTTP port a monitoring system scrapes: GET /metrics answers the text a callback
// makes (the Prometheus text format), any other path 404. libmicrohttpd serves the
// requests on a thread of the server's own, a bounded number of connections at a time
// and fewer from any one address (more are closed at once), each with a short idle
// timeout and a deadline for a whole request, so neither a flood of requests nor a
// few clients that send a byte now and then can keep a scraper out. The listening
// socket is bound here, so a bind failure says why.
//
// Threads: construction and destruction on the owner's thread (the destructor stops
// and joins the server's thread); the callback runs on the server's thread.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/WakeUpFd.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tarvex {

// A numeric address and port to listen on: "127.0.0.1:9464", "[::1]:9464".
struct MetricsEndpoint {
  sockaddr_storage address{};
  socklen_t size = 0;
};
// Reads text as such an address; throws std::invalid_argument saying what is wrong.
MetricsEndpoint ParseMetricsEndpoint(const std::string& text);

class MetricsServer {
 public:
  // Connections served at once, in all and from one address; more are closed as they come.
  static constexpr unsigned kConnectionLimit = 32;
  static constexpr unsigned kConnectionsPerAddress = 4;
  // Seconds a connection may stay idle.
  static constexpr unsigned kIdleSeconds = 5;
  // How long one request may take, from its connection (or the end of the request
  // before it on the same connection) to its answer; its connection is closed then.
  static constexpr std::chrono::seconds kRequestDeadline{10};

  // Binds address (as ParseMetricsEndpoint reads it) and starts serving. Throws
  // std::runtime_error: "Cannot serve metrics at 10.0.0.9:9464: Cannot assign requested
  // address".
  MetricsServer(const std::string& address, std::function<std::string()> metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The address and port bound ("127.0.0.1:9464"; the port the system chose for 0).
  const std::string& Bound() const { return bound_; }
  int Port() const { return port_; }

  // libmicrohttpd's request handler.
  std::string Metrics() const { return metrics_(); }
  // libmicrohttpd's notices, on the server's thread: a connection came or went, a
  // request on it was answered.
  void ConnectionStarted(MHD_Connection* connection);
  void ConnectionClosed(MHD_Connection* connection);
  void RequestCompleted(MHD_Connection* connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct OpenConnection {
    int fd = -1;
    Clock::time_point due;  // when its request must have been answered
    bool ended = false;     // shut down for its deadline, its close not yet seen
  };

  // The server's thread: waits for the server's descriptors, its time-outs, the
  // nearest deadline or the stop, and lets libmicrohttpd do what is due.
  void Serve(const std::stop_token& stop);
  // Shuts down the connections past their deadline; libmicrohttpd then closes them.
  void EndOverdue();
  // Milliseconds the next wait may last.
  int WaitMs() const;

  std::function<std::string()> metrics_;
  std::string bound_;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  int pollFd_ = -1;  // libmicrohttpd's epoll descriptor, which it owns
  WakeUpFd stopWake_;
  std::map<MHD_Connection*, OpenConnection> open_;  // the server's thread only
  std::jthread thread_;                             // last: started when the rest is ready
};

}  // namespace tarvex
