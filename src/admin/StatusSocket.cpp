/*
 * Answers one-line questions over a Unix stream socket kept to a single user, and asks them from
 * the other end. The server claims the path in its constructor and then runs one thread that polls
 * the listener, a wake-up and a bounded list of peers. Each peer collects a line, gets one call of
 * the answer callback and is sent the text; closing the connection marks the answer's end. The
 * callback runs on that thread, so what it reads must bear being read from there. The asking side
 * is one blocking function that checks who owns the folder, the socket and the process before it
 * sends anything.
 */
#include "admin/StatusSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/Folders.h"
#include "platform/SystemReason.h"

namespace tarvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// 16 MiB (16,777,216 bytes), the most the asking side accepts before it gives up, so that an
// endless answer cannot fill its memory.
constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;

// A bare file name gives "", on which lstat fails with ENOENT; the asking side then reports that
// no instance is there.
std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The zeroed address must keep one byte as the terminating NUL: with a sun_path of 108 bytes,
  // 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

std::string TooLong(const std::string& path) {
  return "the path is too long for a socket (" + std::to_string(path.size()) + " characters, at most " +
         std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")";
}

// Whether a process listens on the socket at path.
bool Answers(const sockaddr_un& address) {
  // Non-blocking, so that a busy listener cannot hold up the start. A socket file whose process is
  // gone refuses the connection (ECONNREFUSED), which counts as no answer.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.IsOpen()) return false;
  const int rc = ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A full backlog (EAGAIN) is someone listening too.
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

// The kernel records these credentials itself, so they do not depend on anything the peer sends.
// On the asking side they are those of the process that called listen.
bool PeerUid(int fd, uid_t& uid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  uid = credentials.uid;
  return true;
}

// Waits for events on fd (and, when given, the wake-up) until the deadline; true on fd's event.
bool PollUntil(int fd, short events, int wakeFd, SteadyClock::time_point deadline) {
  for (;;) {
    // Computed anew in each turn, so a signal that interrupts poll does not lengthen the whole
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // The cast cut off a fraction, and the added millisecond makes up for it: 2.7 ms left becomes
    // 2, and poll waits 3 rather than waking too early.
    const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return false;
    // An error or a hang-up counts as an event too; the caller's next send or recv then finds out
    // which it was.
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

StatusSocketServer::StatusSocketServer(std::string path, Answer answer)
    : path_(std::move(path)), answer_(std::move(answer)) {
  const auto refuse = [this](const std::string& why) {
    return std::runtime_error("Cannot answer status requests at " + path_ + ": " + why);
  };
  sockaddr_un address{};
  if (!FillAddress(path_, address)) throw refuse(TooLong(path_));
  const std::string folder = FolderOf(path_);
  if (const std::string failed = CreateOwnerOnlyFolders(folder); !failed.empty()) throw refuse(failed);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place is refused by the next
  // check.
  if (::lstat(folder.c_str(), &st) != 0) throw refuse(SystemReason(errno));
  if (!S_ISDIR(st.st_mode)) throw refuse(folder + " is not a folder");
  if (st.st_uid != ::geteuid()) throw refuse(folder + " belongs to another user");
  // Ours, but others may enter: the socket's folder is the owner's alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) throw refuse(SystemReason(errno));

  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw refuse("a file that is not a socket is in the way");
    if (st.st_uid != ::geteuid()) throw refuse("the socket belongs to another user");
    // Asked before the unlink below: removing a live socket's file would leave the other copy
    // listening where nobody can reach it.
    if (Answers(address)) throw refuse("another copy answers on it");
    // Left by a copy that ended without cleaning up.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw refuse(SystemReason(errno));
  }

  // Non-blocking, so that accept4 returns at once when an asker has left between poll and accept,
  // instead of stopping the loop for the other peers.
  listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_.IsOpen()) throw refuse(SystemReason(errno));
  if (::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw refuse(SystemReason(errno));
  // The folder keeps everyone else out meanwhile; the socket itself is the owner's too.
  if (::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_.Get(), 8) != 0) {
    // Kept because the unlink below may overwrite errno before the message is made.
    const int error = errno;
    ::unlink(path_.c_str());
    throw refuse(SystemReason(error));
  }
  // Remembers which file this server made, so that the destructor can tell it from a later one at
  // the same path.
  if (::lstat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  // Started last: Serve uses the listener, and a throw from any check above leaves no thread
  // behind.
  thread_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
}

StatusSocketServer::~StatusSocketServer() {
  // The stop is requested before the signal, so the loop, once woken, already sees it. The join
  // comes before the file is removed and the members Serve uses go away.
  thread_.request_stop();
  wakeUp_.Signal();
  if (thread_.joinable()) thread_.join();
  struct stat st {};
  // Another copy may have put its own socket at the path meanwhile; a different device or inode
  // leaves that one alone.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
    ::unlink(path_.c_str());
}

void StatusSocketServer::Serve(const std::stop_token& stop) {
  // Fixed room for the listener, the wake-up and every peer: a round allocates nothing
  // of its own, so a shortage that comes before any question costs this thread nothing.
  std::array<pollfd, kMaxPeers + 2> fds{};
  while (!stop.stop_requested()) {
    std::size_t count = 0;
    fds[count++] = {listener_.Get(), POLLIN, 0};
    fds[count++] = {wakeUp_.Handle(), POLLIN, 0};
    for (const Peer& peer : peers_)
      fds[count++] = {peer.fd.Get(), static_cast<short>(peer.answering ? POLLOUT : POLLIN), 0};
    // When a signal cuts the wait short, no entry is marked ready, and the round just drops the
    // peers whose deadline has passed.
    if (::poll(fds.data(), count, WaitMs()) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;
    const auto now = SteadyClock::now();
    // Peers start at entry 2, in list order. The index moves on for an erased peer too, which
    // keeps entries and peers paired.
    std::size_t index = 2;
    for (auto it = peers_.begin(); it != peers_.end(); ++index) {
      const bool ready = fds[index].revents != 0;
      if ((ready && !ProgressOrDrop(*it)) || (!ready && now >= it->deadline))
        it = peers_.erase(it);
      else
        ++it;
    }
    // Done after the peers, because accepting may drop the first peer and add one at the end, and
    // the entries would no longer match the list.
    if (fds[0].revents & POLLIN) AcceptOrRefuse();
  }
}

// False tells Serve to erase the peer, which closes its connection. Only a shortage of memory is
// caught here, so the answer callback must not throw anything else: leaving the thread's function,
// it would end the process.
bool StatusSocketServer::ProgressOrDrop(Peer& peer) {
  try {
    return Progress(peer);
  } catch (const std::bad_alloc&) {
    // The question goes unanswered (its asker sees the connection close), the rest are served.
    std::fputs("tarvex: out of memory answering on the status socket; one question went unanswered\n",
               stderr);
    return false;
  }
}

void StatusSocketServer::AcceptOrRefuse() {
  try {
    Accept();
  } catch (const std::bad_alloc&) {
    // The connection was closed as it was taken; the next asker is taken as usual.
    std::fputs("tarvex: out of memory taking a question on the status socket; it was closed\n", stderr);
  }
}

void StatusSocketServer::Accept() {
  // Takes one connection a round; others stay in the backlog, and the next poll reports the
  // listener ready again.
  UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.IsOpen()) return;
  uid_t uid = 0;
  // Only the owner (and root) may ask; the folder's rights say the same, this holds
  // whatever happens to them.
  if (!PeerUid(fd.Get(), uid) || (uid != ::geteuid() && uid != 0)) return;
  // The one that has waited longest makes room: an asker sends its request at once.
  if (peers_.size() >= kMaxPeers) peers_.pop_front();
  // The list entry is made before the descriptor moves into it, so if there is no memory for it,
  // the local fd still closes the connection.
  Peer& peer = peers_.emplace_back();
  peer.fd = std::move(fd);
  peer.deadline = SteadyClock::now() + kPeerDeadline;
}

// Returns true while the peer must wait for its next event, and false when it is finished or lost.
// A whole request is answered and its sending begun in the same call, without another round of
// poll.
bool StatusSocketServer::Progress(Peer& peer) {
  if (!peer.answering) {
    char buffer[1024];
    const ssize_t got = ::recv(peer.fd.Get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) return false;  // gone before its request was whole
    peer.request.append(buffer, static_cast<std::size_t>(got));
    // A request may come in several pieces, so the line end is sought in all that was gathered.
    // What follows the first one is dropped: "a\nb" asks "a".
    if (const auto end = peer.request.find('\n'); end != std::string::npos) {
      peer.request.resize(end);
    } else if (peer.request.size() > kMaxRequest) {
      peer.request = "\x01";  // no request of ours: the answer says so
    } else {
      return true;
    }
    peer.answer = answer_(peer.request);
    peer.answering = true;
    // Sending gets a fresh deadline, set once, so a slow reader has that long for the whole answer
    // and not for each piece.
    peer.deadline = SteadyClock::now() + kPeerDeadline;
  }
  while (peer.sent < peer.answer.size()) {
    const ssize_t put = ::send(peer.fd.Get(), peer.answer.data() + peer.sent, peer.answer.size() - peer.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      peer.sent += static_cast<std::size_t>(put);
      continue;
    }
    // With a full send buffer the peer stays, and POLLOUT resumes at sent: if 60,000 of 100,000
    // bytes went out, the next call starts at byte 60,000.
    return put < 0 && (errno == EAGAIN || errno == EINTR);
  }
  return false;  // answered
}

int StatusSocketServer::WaitMs() const {
  if (peers_.empty()) return -1;
  auto nearest = peers_.front().deadline;
  // The list is in order of arrival, but answering moves a peer's deadline, so the first peer need
  // not have the nearest one.
  for (const Peer& peer : peers_) nearest = std::min(nearest, peer.deadline);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(nearest - SteadyClock::now()).count();
  // The lower bound matters because poll takes a negative wait as endless: a deadline 5 ms past
  // gives -4, which becomes 0.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, kPeerDeadline.count() + 1));
}

StatusQueryResult QueryStatusSocket(const std::string& path, const std::string& request,
                                    std::chrono::milliseconds timeout) {
  using Outcome = StatusQueryResult::Outcome;
  const auto result = [](Outcome outcome, std::string text) {
    return StatusQueryResult{outcome, std::move(text)};
  };
  const uid_t me = ::geteuid();
  // Root may ask any user's instance, so to it no owner is foreign.
  const auto foreign = [me](uid_t owner) { return me != 0 && owner != me; };
  sockaddr_un address{};
  if (!FillAddress(path, address)) return result(Outcome::kFailed, TooLong(path));

  struct stat st {};
  const std::string folder = FolderOf(path);
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return result(Outcome::kNoInstance, "");
    return result(Outcome::kFailed, folder + ": " + SystemReason(errno));
  }
  if (foreign(st.st_uid)) return result(Outcome::kForeignOwner, folder + " belongs to another user");
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return result(Outcome::kNoInstance, "");
    return result(Outcome::kFailed, SystemReason(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return result(Outcome::kFailed, "not a socket");
  if (foreign(st.st_uid)) return result(Outcome::kForeignOwner, "the socket belongs to another user");

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) return result(Outcome::kFailed, SystemReason(errno));
  // A full backlog makes connect wait; the send timeout bounds that wait.
  timeval limit{};
  // 2500 ms becomes 2 s and 500,000 µs. A zero limit means no limit to the kernel, so the timeout
  // should be at least 1 ms.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto deadline = SteadyClock::now() + timeout;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The file is there but nobody listens, as after a copy that ended without cleaning up.
    if (errno == ECONNREFUSED) return result(Outcome::kStale, "");
    if (errno == ENOENT) return result(Outcome::kNoInstance, "");
    if (errno == EAGAIN) return result(Outcome::kFailed, "no answer in time");
    return result(Outcome::kFailed, SystemReason(errno));
  }
  uid_t peer = 0;
  if (!PeerUid(fd.Get(), peer)) return result(Outcome::kFailed, SystemReason(errno));
  // Checks the process actually connected to, where the checks above saw only files. One run by
  // root is accepted.
  if (foreign(peer) && peer != 0)
    return result(Outcome::kForeignOwner, "the answering process belongs to another user");
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);

  // The line end tells the server that the request is whole; without it the server would go on
  // waiting for more.
  const std::string line = request + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t put = ::send(fd.Get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return result(Outcome::kFailed, SystemReason(errno));
    if (!PollUntil(fd.Get(), POLLOUT, -1, deadline)) return result(Outcome::kFailed, "no answer in time");
  }
  std::string answer;
  for (;;) {
    char buffer[16384];
    const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    // The server closes after its last byte, so the end of the stream is the end of the answer.
    if (got == 0) break;
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      if (answer.size() > kMaxAnswer) return result(Outcome::kFailed, "the answer is too long");
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return result(Outcome::kFailed, SystemReason(errno));
    if (!PollUntil(fd.Get(), POLLIN, -1, deadline)) return result(Outcome::kFailed, "no answer in time");
  }
  // The server also closes this way when it runs out of memory or drops the peer to make room for
  // a newer one.
  if (answer.empty()) return result(Outcome::kFailed, "the instance closed the connection without an answer");
  return result(Outcome::kAnswered, std::move(answer));
}

}  // namespace tarvex
