#pragma once
// A local socket on which a running program answers questions about itself, and the
// asking side. The socket lives in a folder only its owner may enter (0700), is itself
// 0600, and the server answers only a peer of its own user or root (SO_PEERCRED); the
// asker talks only to a socket, and a peer, of its own user (root talks to any, so an
// administrator can ask a service that runs as its own user). One connection is one
// request line and one answer; a peer that sends junk, sends nothing or never reads
// costs the server a bounded wait, never its stop.
//
// Threads: the server answers on a thread of its own, which its destructor stops and
// joins; construction and destruction on the owner's thread. QueryStatusSocket on any.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"
#include "platform/WakeUpFd.h"

namespace tarvex {

class StatusSocketServer {
 public:
  // Called on the server's thread with the request line (without its newline); returns
  // the whole answer. It may wait, but should stay well within the peer deadline.
  using Answer = std::function<std::string(const std::string& request)>;
  // How long one peer may take to send its request, and to take the answer.
  static constexpr std::chrono::milliseconds kPeerDeadline{2000};
  static constexpr std::size_t kMaxRequest = 4096;

  // Makes the socket's folder (0700) when it is missing, replaces a socket nobody
  // listens on, binds, and starts answering. Throws std::runtime_error naming the path
  // and the reason: a folder or socket of another user, a folder others may enter, a
  // live socket of another copy, a path too long for a socket.
  StatusSocketServer(std::string path, Answer answer);
  // Stops and joins the thread, then removes the socket (when it is still this one).
  ~StatusSocketServer();
  StatusSocketServer(const StatusSocketServer&) = delete;
  StatusSocketServer& operator=(const StatusSocketServer&) = delete;

  const std::string& Path() const { return path_; }

 private:
  void Serve(std::stop_token stop);
  void AnswerPeer(int peer, std::stop_token& stop);
  // Waits until fd has the event or the deadline passed or the stop came; true on the event.
  bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, std::stop_token& stop);

  std::string path_;
  Answer answer_;
  UniqueFd listener_;
  dev_t device_ = 0;  // the bound socket file's identity, so only ours is removed
  ino_t inode_ = 0;
  WakeUpFd wakeUp_;
  std::jthread thread_;  // last: it uses everything above
};

struct StatusQueryResult {
  enum class Outcome {
    kAnswered,      // text is the answer
    kNoInstance,    // no socket: nothing runs with these settings
    kStale,         // a socket nobody listens on: nothing runs (it ended without cleaning up)
    kForeignOwner,  // the socket, its folder or the peer belongs to another user: refused
    kFailed,        // anything else; text says what
  };
  Outcome outcome = Outcome::kFailed;
  std::string text;
};

// Asks the server at path with one request line and reads its whole answer (at most
// 16 MiB), all within timeout.
StatusQueryResult QueryStatusSocket(const std::string& path, const std::string& request,
                                    std::chrono::milliseconds timeout);

}  // namespace tarvex
