#pragma once
// The HTTP port a monitoring system scrapes: GET /metrics answers the text a callback
// makes (the Prometheus text format), any other path 404. libmicrohttpd reads the
// requests on a thread of its own, a few connections at a time (more are closed at
// once), each with a short idle timeout, so a flood of requests costs nothing but
// that thread. The listening socket is bound here, so a bind failure says why.
//
// Threads: construction and destruction on the owner's thread (the destructor stops
// and joins the server's thread); the callback runs on the server's thread.

#include <sys/socket.h>

#include <functional>
#include <string>

struct MHD_Daemon;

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
  // Connections served at once; more are closed as they come.
  static constexpr unsigned kConnectionLimit = 4;
  // Seconds a connection may stay idle.
  static constexpr unsigned kIdleSeconds = 5;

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

 private:
  std::function<std::string()> metrics_;
  std::string bound_;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace tarvex
