/*
 * Serves the metrics text over HTTP from one thread that drives libmicrohttpd itself. The
 * constructor parses the address, binds and listens, hands the socket to the daemon and starts the
 * thread last. The thread polls the daemon's epoll descriptor and the stop wake-up, lets the
 * daemon run, then shuts down connections past their deadline. The daemon's notices arrive inside
 * that run, so the connection map needs no lock; the destructor keeps this true by joining the
 * thread before it stops the daemon.
 */
#include "admin/MetricsServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/SystemReason.h"
#include "platform/UniqueFd.h"

namespace tarvex {

namespace {

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The body is copied, so callers may pass a temporary. Destroying the response gives up only this
// function's reference; a queued response stays alive until libmicrohttpd has sent it. Returning
// MHD_NO makes libmicrohttpd close the connection.
MHD_Result Queue(MHD_Connection* connection, unsigned status, const std::string& body, bool metrics) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, metrics ? kContentType : "text/plain");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*uploadData*/, std::size_t* uploadSize,
                  void** state) {
  // A body (of a request that is no GET) is not read: the answer goes at once.
  if (uploadSize) *uploadSize = 0;
  // Only the address is used, as a non-null mark in the request's state; the value is never read.
  static int seen;
  if (*state == nullptr) *state = &seen;
  const bool get =
      std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  // The path is judged before the method: a POST to /other gets 404, a POST to /metrics gets 405.
  if (std::strcmp(url, "/metrics") != 0) return Queue(connection, MHD_HTTP_NOT_FOUND, "Not found\n", false);
  if (!get) return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET\n", false);
  return Queue(connection, MHD_HTTP_OK, static_cast<const MetricsServer*>(cls)->Metrics(), true);
}

void NotifyConnection(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                      MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<MetricsServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED)
    server->ConnectionStarted(connection);
  else
    server->ConnectionClosed(connection);
}

void NotifyCompleted(void* cls, MHD_Connection* connection, void** /*state*/,
                     MHD_RequestTerminationCode /*code*/) {
  static_cast<MetricsServer*>(cls)->RequestCompleted(connection);
}

// Writes the form ParseMetricsEndpoint reads, with IPv6 in brackets, as in "[::1]:9464", and hands
// the port back in host byte order.
std::string AddressText(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
    return std::string("[") + text + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  port = ntohs(v4.sin_port);
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

MetricsEndpoint ParseMetricsEndpoint(const std::string& text) {
  // The last colon parts host and port, so "[::1]:9464" gives "[::1]" and "9464". A bare "::1"
  // splits into ":" and "1" and fails below as an IPv4 address, with the hint about brackets.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw std::invalid_argument("\"" + text + "\" is no address and port (such as 127.0.0.1:9464)");
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  // Length and digits are tested before stoi runs, so it can neither overflow nor meet a sign or a
  // space. "99999" passes both tests and is refused by the range.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos || std::stoi(portText) > 65535)
    throw std::invalid_argument("\"" + portText + "\" is no port (0-65535)");
  const auto port = static_cast<std::uint16_t>(std::stoi(portText));
  MetricsEndpoint endpoint;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1)
      throw std::invalid_argument("\"" + host + "\" is no IPv6 address");
    endpoint.size = sizeof(sockaddr_in6);
    return endpoint;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1)
    throw std::invalid_argument("\"" + host + "\" is no IPv4 address (an IPv6 address goes in brackets)");
  endpoint.size = sizeof(sockaddr_in);
  return endpoint;
}

MetricsServer::MetricsServer(const std::string& address, std::function<std::string()> metrics)
    : metrics_(std::move(metrics)) {
  const MetricsEndpoint endpoint = ParseMetricsEndpoint(address);
  // Makes the exception but leaves the throw to the caller.
  const auto failed = [&address](const std::string& why) {
    return std::runtime_error("Cannot serve metrics at " + address + ": " + why);
  };
  // Until the release further down, every throw closes the socket through this owner.
  UniqueFd listener(::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.IsOpen()) throw failed(SystemReason(errno));
  const int fd = listener.Get();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener off IPv4, so "[::]:9464" does not take the IPv4 port as well.
  if (endpoint.address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.size) != 0 ||
      ::listen(fd, 16) != 0) {
    throw failed(SystemReason(errno));
  }
  // Asks the system what was bound, since port 0 in the address means that it picks one.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  bound_ = AddressText(bound, port_);
  // The server's own loop (not libmicrohttpd's thread), so that the deadlines are
  // kept on the thread that owns the connections.
  unsigned flags = MHD_USE_EPOLL;
  if (endpoint.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The server takes the socket over (and closes it when it stops).
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Handle, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &NotifyCompleted, this, MHD_OPTION_END);
  if (!daemon_) throw failed("the HTTP server did not start");
  listener.Release();  // the server's now
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) {
    // A constructor that throws never reaches its destructor, so the daemon must be stopped here.
    MHD_stop_daemon(daemon_);
    throw failed("the HTTP server did not start");
  }
  pollFd_ = info->epoll_fd;
  thread_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
}

// The stop is requested before the signal, so the woken thread finds it set. The request alone
// would not end a poll, which may have no time limit. Stopping the daemon can still call
// ConnectionClosed, and open_ exists until this body is done.
MetricsServer::~MetricsServer() {
  thread_.request_stop();
  stopWake_.Signal();
  if (thread_.joinable()) thread_.join();
  // The server's thread has ended: the notices of this stop run here.
  if (daemon_) MHD_stop_daemon(daemon_);
}

void MetricsServer::ConnectionStarted(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // The deadline runs from the connection, so a client that connects and sends nothing is covered
  // too. Without a descriptor the entry holds -1, which EndOverdue passes over.
  open_[connection] = OpenConnection{info ? info->connect_fd : -1, Clock::now() + kRequestDeadline, false};
}

void MetricsServer::ConnectionClosed(MHD_Connection* connection) {
  open_.erase(connection);
}

void MetricsServer::RequestCompleted(MHD_Connection* connection) {
  // The next request on a kept-alive connection has a deadline of its own.
  if (const auto it = open_.find(connection); it != open_.end())
    it->second.due = Clock::now() + kRequestDeadline;
}

// Entries are marked here and not erased: ConnectionClosed does that once libmicrohttpd gives the
// connection up.
void MetricsServer::EndOverdue() {
  const Clock::time_point now = Clock::now();
  for (auto& [connection, open] : open_) {
    if (open.ended || open.fd < 0 || now < open.due) continue;
    // The descriptor is still libmicrohttpd's and still open: it closes it on this
    // thread only, after the notice that erases it here.
    ::shutdown(open.fd, SHUT_RDWR);
    // Keeps the next rounds from shutting it down again, and WaitMs from counting its past
    // deadline.
    open.ended = true;
  }
}

// Takes the shorter of libmicrohttpd's own time-out, capped at a minute, and the nearest deadline.
// With neither it stays -1, which lets poll wait without limit.
int MetricsServer::WaitMs() const {
  long long waitMs = -1;
  MHD_UNSIGNED_LONG_LONG serverMs = 0;
  if (MHD_get_timeout(daemon_, &serverMs) == MHD_YES)
    waitMs = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(serverMs, 60'000));
  const Clock::time_point now = Clock::now();
  for (const auto& [connection, open] : open_) {
    if (open.ended) continue;
    // The cast cuts fractions off, so one is added to wake after the deadline and not just before
    // it: 2.4 ms left becomes 2, then 3. A deadline 5 ms past gives -4, raised to 0.
    const long long left = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(open.due - now).count() + 1);
    if (waitMs < 0 || left < waitMs) waitMs = left;
  }
  return static_cast<int>(waitMs);
}

void MetricsServer::Serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> waits{{{pollFd_, POLLIN, 0}, {stopWake_.Handle(), POLLIN, 0}}};
    ::poll(waits.data(), waits.size(), WaitMs());
    if (stop.stop_requested()) break;
    MHD_run(daemon_);
    // Runs after MHD_run, so a request completed in this round has its new deadline before the
    // check.
    EndOverdue();
  }
}

}  // namespace tarvex
