#pragma once
// A local socket on which a running program answers questions about itself, and the
// asking side. The socket lives in a folder only its owner may enter (0700), is itself
// 0600, and the server answers only a peer of its own user or root (SO_PEERCRED); the
// asker talks only to a socket, and a peer, of its own user (root talks to any, so an
// administrator can ask a service that runs as its own user). One connection is one
// request line and one answer. Up to kMaxPeers are served at once, each within its own
// deadline, so a peer that sends junk, sends nothing or never reads holds up neither the
// next asker nor the stop (past kMaxPeers the longest-waiting one is let go). Memory
// that runs out costs the question being served (closed unanswered, said on standard
// error), never the thread or the process.
//
// Threads: the server answers on a thread of its own, which its destructor stops and
// joins; construction and destruction on the owner's thread. QueryStatusSocket on any.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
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
  // Peers served at once.
  static constexpr std::size_t kMaxPeers = 16;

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
  // One connection being served: its request as it comes, then its answer as it goes.
  struct Peer {
    UniqueFd fd;
    std::string request;
    std::string answer;
    std::size_t sent = 0;
    bool answering = false;  // the request is whole and the answer is being sent
    std::chrono::steady_clock::time_point deadline;
  };

  void Serve(const std::stop_token& stop);
  // Takes a waiting connection; a peer of another user is closed at once.
  void Accept();
  // Accept, or the connection closed when memory ran out.
  void AcceptOrRefuse();
  // Reads what the peer sent, or sends it more of its answer; false when it is done
  // (answered, gone or refused).
  bool Progress(Peer& peer);
  // Progress, or false (the peer is let go) when memory ran out.
  bool ProgressOrDrop(Peer& peer);
  // Milliseconds until the nearest peer's deadline; -1 without peers.
  int WaitMs() const;

  std::string path_;
  Answer answer_;
  UniqueFd listener_;
  dev_t device_ = 0;  // the bound socket file's identity, so only ours is removed
  ino_t inode_ = 0;
  WakeUpFd wakeUp_;
  std::list<Peer> peers_;  // the server's thread only; oldest first
  std::jthread thread_;    // last: it uses everything above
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
