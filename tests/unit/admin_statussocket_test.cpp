// The status socket: owner-only folder and socket, one request line and one answer, the
// asker's checks (no socket, a stale one, one of another user) and the server's (a peer
// of another user, junk, a peer that sends nothing), and a stop that never waits long.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "Fd.h"
#include "OrdinaryUser.h"
#include "TestSupport.h"
#include "admin/StatusSocket.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using Outcome = StatusQueryResult::Outcome;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Fd ConnectTo(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
  return fd;
}

// Everything the peer sends until it closes (or the time is up).
std::string ReadToEnd(int fd, milliseconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, got);
  return text;
}

// Runs fn in a child process as user 65534 (the test runs as root) and returns its exit status.
template <typename Fn>
int AsOrdinaryUser(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(OrdinaryUser::kGid) != 0 || ::setuid(OrdinaryUser::kUid) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class StatusSocketTest : public ::testing::Test {
 protected:
  fs::path Socket() const { return dir_.path() / "state" / "status" / "tarvex.cfg.socket"; }

  std::unique_ptr<StatusSocketServer> Serve() {
    return std::make_unique<StatusSocketServer>(Socket().string(), [this](const std::string& request) {
      ++answered_;
      return "ok\nasked: " + request + "\n";
    });
  }

  TempDir dir_;
  std::atomic<int> answered_{0};
};

TEST_F(StatusSocketTest, AnswersOneRequestOnAnOwnerOnlySocketAndRemovesItAtTheStop) {
  auto server = Serve();
  EXPECT_EQ(ModeOf(Socket().parent_path()), 0700u);
  EXPECT_EQ(ModeOf(Socket()), 0600u);
  EXPECT_EQ(fs::symlink_status(Socket()).type(), fs::file_type::socket);
  const StatusQueryResult result =
      QueryStatusSocket(Socket().string(), "status json /x.cfg", milliseconds(5000));
  ASSERT_EQ(result.outcome, Outcome::kAnswered) << result.text;
  EXPECT_EQ(result.text, "ok\nasked: status json /x.cfg\n");
  server.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
  EXPECT_EQ(QueryStatusSocket(Socket().string(), "status", milliseconds(5000)).outcome, Outcome::kNoInstance);
}

TEST_F(StatusSocketTest, AStaleSocketIsToldAndReplacedByTheNextServer) {
  {
    // A copy that ended without removing its socket: bound, then closed.
    fs::create_directories(Socket().parent_path());
    fs::permissions(Socket().parent_path(), fs::perms::owner_all);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Socket().string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(Socket())));
  EXPECT_EQ(QueryStatusSocket(Socket().string(), "status", milliseconds(5000)).outcome, Outcome::kStale);
  auto server = Serve();
  EXPECT_EQ(QueryStatusSocket(Socket().string(), "status", milliseconds(5000)).outcome, Outcome::kAnswered);
}

TEST_F(StatusSocketTest, ALiveSocketOfAnotherCopyIsNotTakenOver) {
  auto first = Serve();
  try {
    StatusSocketServer second(Socket().string(), [](const std::string&) { return std::string("ok\n"); });
    FAIL() << "a second server took the socket over";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("another copy answers on it"), std::string::npos) << e.what();
  }
  EXPECT_EQ(QueryStatusSocket(Socket().string(), "status", milliseconds(5000)).outcome, Outcome::kAnswered);
}

TEST_F(StatusSocketTest, AFolderOthersMayEnterIsMadeOwnerOnlyAndOneOfAnotherUserRefused) {
  fs::create_directories(Socket().parent_path());
  fs::permissions(Socket().parent_path(), fs::perms::all);
  { auto server = Serve(); }
  EXPECT_EQ(ModeOf(Socket().parent_path()), 0700u);
  ASSERT_EQ(::chown(Socket().parent_path().c_str(), OrdinaryUser::kUid, OrdinaryUser::kGid), 0);
  EXPECT_THROW(Serve(), std::runtime_error);
}

TEST_F(StatusSocketTest, AnAskerRefusesASocketOfAnotherUser) {
  auto server = Serve();
  // Reachable for everyone, so only the asker's own check stands in the way.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(Socket().parent_path().parent_path(), fs::perms::all);
  fs::permissions(Socket().parent_path(), fs::perms::all);
  fs::permissions(Socket(), fs::perms::all);
  const int outcome = AsOrdinaryUser([this] {
    return static_cast<int>(
        QueryStatusSocket(Socket().string(), "status text /x.cfg", milliseconds(5000)).outcome);
  });
  EXPECT_EQ(outcome, static_cast<int>(Outcome::kForeignOwner));
  EXPECT_EQ(answered_.load(), 0);
}

TEST_F(StatusSocketTest, TheServerAnswersNoPeerOfAnotherUser) {
  auto server = Serve();
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(Socket().parent_path().parent_path(), fs::perms::all);
  fs::permissions(Socket().parent_path(), fs::perms::all);
  fs::permissions(Socket(), fs::perms::all);
  // A peer that skips the asker's checks: connects and asks by hand.
  const int got = AsOrdinaryUser([this] {
    Fd fd = ConnectTo(Socket());
    if (!fd.valid()) return 2;
    const std::string request = "status text /x.cfg\n";
    // The server may have closed already: then the send fails, and nothing comes either.
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return ReadToEnd(fd.get(), milliseconds(5000)).empty() ? 0 : 1;
  });
  EXPECT_EQ(got, 0) << "the server answered a peer of another user";
  EXPECT_EQ(answered_.load(), 0);
}

TEST_F(StatusSocketTest, JunkSilenceAndPeersThatNeverReadCostABoundedWait) {
  auto server = Serve();
  // A line that is no request still gets the answer's judgement, not a hang.
  {
    Fd junk = ConnectTo(Socket());
    ASSERT_TRUE(junk.valid());
    const std::string line = std::string(8192, 'x');
    ::send(junk.get(), line.data(), line.size(), MSG_NOSIGNAL);
    const std::string answer = ReadToEnd(junk.get(), milliseconds(10000));
    EXPECT_EQ(answer.rfind("ok\nasked: \x01", 0), 0u) << answer.substr(0, 40);
  }
  // Peers that say nothing hold up no asker beside them, and are closed after the deadline.
  std::vector<Fd> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(ConnectTo(Socket()));
    ASSERT_TRUE(silent.back().valid());
  }
  const auto start = SteadyClock::now();
  const StatusQueryResult after =
      QueryStatusSocket(Socket().string(), "status text /x.cfg", StatusSocketServer::kPeerDeadline / 2);
  EXPECT_EQ(after.outcome, Outcome::kAnswered) << after.text;
  for (const Fd& peer : silent) EXPECT_EQ(ReadToEnd(peer.get(), milliseconds(10000)), "");
  EXPECT_GE(SteadyClock::now() - start, StatusSocketServer::kPeerDeadline - milliseconds(100));
  // More silent peers than are served at once: the asker is still answered.
  silent.clear();
  for (std::size_t i = 0; i < 2 * StatusSocketServer::kMaxPeers; ++i) silent.push_back(ConnectTo(Socket()));
  const StatusQueryResult crowded =
      QueryStatusSocket(Socket().string(), "status text /x.cfg", milliseconds(5000));
  EXPECT_EQ(crowded.outcome, Outcome::kAnswered) << crowded.text;
  silent.clear();
  // Peers that ask and never read, and one that never asks: the stop does not wait for them.
  std::vector<Fd> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(ConnectTo(Socket()));
    const std::string request = "status text /x.cfg\n";
    ::send(idle.back().get(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  idle.push_back(ConnectTo(Socket()));
  const auto stopAt = SteadyClock::now();
  server.reset();
  EXPECT_LT(SteadyClock::now() - stopAt, StatusSocketServer::kPeerDeadline);
}

// Memory that runs out while a question is answered costs that question only: its asker
// sees the connection close at once, a peer already waiting and the next asker are answered.
TEST_F(StatusSocketTest, AnAnswerThatRunsOutOfMemoryCostsOnlyItsOwnQuestion) {
  std::atomic<int> asked{0};
  StatusSocketServer server(Socket().string(), [&asked](const std::string& request) -> std::string {
    if (asked++ == 0) throw std::bad_alloc();
    return "ok\nasked: " + request + "\n";
  });
  Fd waiting = ConnectTo(Socket());
  ASSERT_TRUE(waiting.valid());
  Fd first = ConnectTo(Socket());
  ASSERT_TRUE(first.valid());
  const std::string request = "status text /x.cfg\n";
  ASSERT_EQ(::send(first.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto start = SteadyClock::now();
  EXPECT_EQ(ReadToEnd(first.get(), milliseconds(10000)), "");
  EXPECT_LT(SteadyClock::now() - start, StatusSocketServer::kPeerDeadline)
      << "the question was not let go at once";
  EXPECT_EQ(asked.load(), 1);
  ASSERT_EQ(::send(waiting.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(ReadToEnd(waiting.get(), milliseconds(10000)), "ok\nasked: status text /x.cfg\n");
  const StatusQueryResult next = QueryStatusSocket(Socket().string(), "status", milliseconds(5000));
  EXPECT_EQ(next.outcome, Outcome::kAnswered) << next.text;
  EXPECT_EQ(next.text, "ok\nasked: status\n");
}

}  // namespace
}  // namespace tarvex::test
