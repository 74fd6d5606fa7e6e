/*
 * Exercises SystemSecretStore against session buses in different states: absent, dead, silent,
 * without a Secret Service, and with a real keyring daemon on them. PrivateSession writes a bus
 * configuration, starts the daemons as Child processes and hands out the bus address, which a test
 * puts in DBUS_SESSION_BUS_ADDRESS before it builds a store. The fixtures hold the temporary
 * folder, the environment overrides and the paths; later members are built from earlier ones, so
 * their declaration order matters. The tests on SecretStoreTest expect the fallback file to be
 * used, those on RealSecretServiceTest expect the service to end up with the password and no
 * fallback file to remain.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "FileMode.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "settings/SecretStore.h"
#include "settings/Settings.h"

// GLib, GObject and GIO synchronise their worker threads with futexes and atomics
// that ThreadSanitizer cannot see in the uninstrumented system libraries, so it
// reports races inside them that are not there. Used only by ThreadSanitizer builds.
extern "C" const char* __tsan_default_suppressions() {
  // The runtime finds this function by its C name and reads one suppression per line. Adjacent
  // literals join into one string, so every entry needs its own newline.
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libsecret-1.so\n";
}

namespace tarvex {
namespace {

using test::ModeOf;
using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WaitUntil;

// Walks PATH as the shell would and asks for execute permission, so that a missing daemon is told
// apart from one that fails to start.
bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  // The comparison includes the size so that the last part is tried too. With "/usr/bin:/bin" (13
  // characters) the parts start at 0 and 9; then pos becomes 14 and the loop ends.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(pos, end - pos) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// A child process that the test owns: stopped (TERM, then KILL) and reaped at the end.
class Child {
 public:
  // stdinData: written to the child's standard input, which is then closed.
  // outFd: the child's descriptor 3 becomes the write end of a pipe read by ReadLine.
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& stdinData,
        bool pipeFd3, const std::string& logFile) {
    // readFd_ takes out[0] below, so without a descriptor 3 it stays -1 and the destructor has
    // nothing to close.
    int in[2], out[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the child; only the copies made by dup2
    // below survive. A child that inherited the write end of its own standard input would never
    // see the end of it.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipeFd3 && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open of descriptor 1: it copies that one, so output and errors land in the
    // same log file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (pipeFd3) posix_spawn_file_actions_adddup2(&fa, out[1], 3);
    std::vector<char*> args, envp;
    // posix_spawnp wants arrays of writable char pointers ended by a null. argv was taken by
    // value, so its own buffers serve; env is const and is copied first.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // The parent must give up its write end. While it is open, ReadLine would not see the end of
    // the pipe when the child exits, only its time-out.
    if (pipeFd3) ::close(out[1]);
    readFd_ = out[0];
    // posix_spawnp returns the error number itself instead of setting errno, and pid_ has no
    // defined value after a failure.
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    // The data has to fit into the pipe's buffer, since this blocking write happens in one call
    // with no loop for a partial write. The short password used here does.
    if (!stdinData.empty()) (void)!::write(in[1], stdinData.data(), stdinData.size());
    ::close(in[1]);
  }
  ~Child() {
    if (readFd_ >= 0) ::close(readFd_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still shutting down, so the condition
    // holds only once it has been reaped. After five seconds KILL follows, and the blocking wait
    // then collects it.
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would signal and reap the same process and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // With WNOHANG, 0 means the child exists and has not ended. Its pid (just ended) and -1 (nothing
  // to wait for) both count as not running.
  bool Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // One line from descriptor 3, waiting at most timeout; empty on time-out or end.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    // One deadline covers the whole line. A time-out per byte would start again with each byte and
    // let a slow writer stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{readFd_, POLLIN, 0};
      // A time-out (0) and an interrupted call (-1) both go back to the deadline check, which
      // decides whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      // Reading single bytes leaves whatever follows the line in the pipe. At the end of the pipe
      // a partly read line is dropped and the result is empty.
      if (::read(readFd_, &c, 1) != 1) return "";
      line += c;
    }
    line.pop_back();
    return line;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
};

// Opens a connection of its own to the given address instead of using GIO's shared session
// connection, which would follow the environment of the test process. A bus that refuses the
// connection counts as having no service.
bool SecretServiceOnBus(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_error_free(err);
    return false;
  }
  // The question goes to the bus daemon itself, so it cannot start a service by asking. The call
  // waits at most 1000 ms.
  GVariant* r =
      g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  bool owned = false;
  if (r) {
    // "(b)" stores a gboolean, which is an int; a C++ bool would be too small to receive it.
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  } else {
    g_error_free(err);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

// A private session bus (no service activation, so nothing starts behind the
// test's back) in a temporary folder, optionally with an unlocked GNOME keyring on it.
// HOME and the XDG folders point into the temporary folder, so no real keyring is touched.
class PrivateSession {
 public:
  explicit PrivateSession(const TempDir& tmp) : root_(tmp.str()) {
    for (const char* d : {"/home", "/data", "/run", "/cfg"}) std::filesystem::create_directories(root_ + d);
    // The XDG base directory specification demands a runtime folder that only its owner can use.
    std::filesystem::permissions(root_ + "/run", std::filesystem::perms::owner_all);
    // With unix:dir the daemon picks the socket's name in the folder, so the address is known only
    // after it has printed it. The own="*" rule is what lets the keyring claim its name on this
    // bus.
    test::WriteFile(root_ + "/bus.conf",
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig>\n"
                    "  <type>session</type>\n"
                    "  <listen>unix:dir=" +
                        root_ +
                        "</listen>\n"
                        "  <auth>EXTERNAL</auth>\n"
                        "  <policy context=\"default\">\n"
                        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                        "    <allow eavesdrop=\"true\"/>\n"
                        "    <allow own=\"*\"/>\n"
                        "  </policy>\n"
                        "</busconfig>\n");
  }

  // Empty on success, else why it could not start.
  std::string StartBus() {
    // RealSecretServiceTest looks for "not installed" in the returned text to decide between
    // skipping and failing, so the wording here and in StartKeyring matters.
    if (!OnPath("dbus-daemon")) return "dbus-daemon is not installed";
    // --nofork keeps the daemon in the process that Child signals and reaps, and --print-address=3
    // matches the descriptor that Child connects to its pipe.
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                 "--config-file=" + root_ + "/bus.conf", "--print-address=3"},
        Env(""), "", true, root_ + "/dbus.log");
    address_ = bus_->ReadLine(std::chrono::seconds(10));
    if (address_.empty()) return "dbus-daemon gave no address: " + ReadFile(root_ + "/dbus.log");
    return "";
  }

  // Needs the address from StartBus, which the daemon gets through its environment.
  std::string StartKeyring() {
    if (!OnPath("gnome-keyring-daemon")) return "gnome-keyring-daemon is not installed";
    // --unlock reads the login keyring's password from standard input and creates that
    // keyring, unlocked, when it does not exist yet.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        Env(address_), "test-keyring-password", false, root_ + "/keyring.log");
    // The wait also ends when the daemon exits, which saves the full ten seconds after an early
    // failure. That is why Running is asked again afterwards: the wait alone does not say which of
    // the two happened.
    if (!WaitUntil([&] { return SecretServiceOnBus(address_) || !keyring_->Running(); },
                   std::chrono::seconds(10)) ||
        !keyring_->Running())
      return "gnome-keyring-daemon did not come up: " + ReadFile(root_ + "/keyring.log");
    return "";
  }

  // Empty until StartBus has succeeded.
  const std::string& Address() const { return address_; }

 private:
  // Builds the daemon's complete environment, since nothing else is inherited. A session bus
  // address of the developer's desktop therefore cannot reach it; without a bus argument the
  // variable is absent.
  std::vector<std::string> Env(const std::string& bus) const {
    std::vector<std::string> env = {
        "HOME=" + root_ + "/home", "XDG_DATA_HOME=" + root_ + "/data", "XDG_CONFIG_HOME=" + root_ + "/cfg",
        "XDG_RUNTIME_DIR=" + root_ + "/run",
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    return env;
  }

  std::string root_;
  std::string address_;
  // Destroyed in reverse: the keyring stops before its bus.
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
};

// Gives each test a settings folder and a runtime folder of its own. A test chooses the state of
// the bus before it creates a store.
class SecretStoreTest : public ::testing::Test {
 protected:
  SecretStoreTest()
      : runtime_("XDG_RUNTIME_DIR", tmp_.str() + "/run"),
        xdg_("XDG_CONFIG_HOME", tmp_.str() + "/config"),
        paths_("tarvex"),
        fallback_(paths_.SecretFallbackFile()) {
    std::filesystem::create_directories(tmp_.str() + "/run");
    std::filesystem::create_directories(paths_.SettingsFolder());
  }

  // Stores and loads through the fallback, whatever the bus setting says.
  void ExpectFallbackRoundTrip() {
    SystemSecretStore store(fallback_, paths_.SettingsFile());
    // The length is given because the string holds a NUL at its second byte and would end there
    // otherwise. The last byte, 0xff, is not valid UTF-8, so the five bytes must be stored raw.
    const std::string pw("p\0w \xff", 5);
    store.StorePassword(pw);
    EXPECT_TRUE(store.UsedFallback());
    EXPECT_EQ(store.Where(), fallback_);
    EXPECT_EQ(ReadFile(fallback_), pw);
    EXPECT_EQ(ModeOf(fallback_), 0600u);

    // A second store has no memory of the first, so the password can only come from the file.
    SystemSecretStore fresh(fallback_, paths_.SettingsFile());
    EXPECT_EQ(fresh.LoadPassword(), pw);
    EXPECT_TRUE(fresh.UsedFallback());

    // Storing an empty password means removing it: the file goes away, and a load then gives no
    // value instead of an empty string.
    fresh.StorePassword("");
    EXPECT_FALSE(std::filesystem::exists(fallback_));
    EXPECT_EQ(fresh.LoadPassword(), std::nullopt);
  }

  // Declared first because the members below build their paths from it; it is also destroyed last.
  TempDir tmp_;
  // GIO tries the socket "bus" in this folder when no address is set. The folder is empty, so the
  // developer's real session bus is not found that way.
  ScopedEnv runtime_;
  ScopedEnv xdg_;
  Paths paths_;
  std::string fallback_;
};

TEST_F(SecretStoreTest, WithoutSessionBusThePasswordGoesToTheFallbackFile) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ExpectFallbackRoundTrip();
}

TEST_F(SecretStoreTest, WithADeadBusThePasswordGoesToTheFallbackFile) {
  // Nothing exists at this path, so connecting fails at once, unlike the silent socket further
  // down.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_.str() + "/no-such-socket");
  ExpectFallbackRoundTrip();
}

TEST_F(SecretStoreTest, WithABusButNoSecretServiceThePasswordGoesToTheFallbackFile) {
  PrivateSession session(tmp_);
  const std::string why = session.StartBus();
  if (!why.empty()) GTEST_SKIP() << "no private session bus here: " << why;
  // Declared after the session, so the variable is restored before the bus stops.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.Address());
  ExpectFallbackRoundTrip();
}

TEST_F(SecretStoreTest, ABusThatNeverAnswersEndsInTheFallbackFile) {
  // A socket that takes connections into its backlog and never says a word.
  const std::string path = tmp_.str() + "/silent";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel still completes connections up to the backlog, so a client
  // connects successfully and then waits for an answer to its first message.
  ASSERT_EQ(::listen(fd, 16), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

  // The short limit of 300 ms bounds how long the store waits for the bus.
  SystemSecretStore store(fallback_, paths_.SettingsFile(), std::chrono::milliseconds(300));
  store.StorePassword("pw");
  EXPECT_TRUE(store.UsedFallback());
  EXPECT_EQ(ReadFile(fallback_), "pw");
  EXPECT_EQ(store.LoadPassword(), "pw");
  ::close(fd);
}

TEST_F(SecretStoreTest, FallbackFileThatCannotBeReadIsAnError) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // A missing file would mean no password. A folder exists but cannot be read as a file, and that
  // has to be an error that names the path.
  std::filesystem::create_directories(fallback_);  // a folder in its place
  SystemSecretStore store(fallback_, paths_.SettingsFile());
  try {
    store.LoadPassword();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(fallback_), std::string::npos) << e.what();
  }
}

// The password through a real Secret Service: GNOME Keyring on a private bus.
class RealSecretServiceTest : public SecretStoreTest {
 protected:
  // A missing program skips the test, while a daemon that is installed but does not start is a
  // failure. The keyring is tried only when the bus is up.
  void SetUp() override {
    session_ = std::make_unique<PrivateSession>(tmp_);
    std::string why = session_->StartBus();
    if (why.empty()) why = session_->StartKeyring();
    if (why.find("not installed") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_->Address());
  }
  void TearDown() override {
    // The variable is restored while the bus is still running. After a skipped SetUp this pointer
    // is empty and reset does nothing.
    bus_.reset();
    session_.reset();
  }

  std::unique_ptr<PrivateSession> session_;
  std::unique_ptr<ScopedEnv> bus_;
};

TEST_F(RealSecretServiceTest, PasswordIsKeptInTheSecretServiceNotInAnyFile) {
  SystemSecretStore secrets(fallback_, paths_.SettingsFile());
  std::vector<std::string> told;
  Settings d(paths_, secrets);
  d.onReport = [&](ReportKind, const std::string& text) { told.push_back(text); };
  d.Load();
  d.password = "k3yring-secret";
  d.Save();
  EXPECT_FALSE(secrets.UsedFallback());
  EXPECT_EQ(secrets.Where(), "Secret Service");
  // The settings file is written by the same Save, so this shows that the password was left out of
  // it.
  EXPECT_EQ(ReadFile(paths_.SettingsFile()).find("k3yring-secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fallback_));

  SystemSecretStore freshSecrets(fallback_, paths_.SettingsFile());
  Settings back(paths_, freshSecrets);
  back.onReport = [&](ReportKind, const std::string& text) { told.push_back(text); };
  back.Load();
  EXPECT_EQ(back.password, "k3yring-secret");
  EXPECT_FALSE(freshSecrets.UsedFallback());
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(told.empty()) << told.front();

  // Another settings file is another account.
  SystemSecretStore other(fallback_, paths_.SettingsFile() + ".other");
  // Same bus and same fallback path, yet no password: the entry is looked up by the settings
  // file's path.
  EXPECT_EQ(other.LoadPassword(), std::nullopt);

  // A cleared password is removed from the Secret Service.
  back.password.clear();
  back.Save();
  SystemSecretStore afterClear(fallback_, paths_.SettingsFile());
  EXPECT_EQ(afterClear.LoadPassword(), std::nullopt);
}

TEST_F(RealSecretServiceTest, PasswordFromTheFallbackFileMovesIntoTheSecretService) {
  test::WriteFile(fallback_, "saved-while-offline");
  SystemSecretStore secrets(fallback_, paths_.SettingsFile());
  Settings d(paths_, secrets);
  d.Load();
  EXPECT_EQ(d.password, "saved-while-offline");
  // UsedFallback reflects the latest operation: true after this Load, false again after the Save
  // that moves the password and deletes the file.
  EXPECT_TRUE(secrets.UsedFallback());
  d.Save();
  EXPECT_FALSE(secrets.UsedFallback());
  EXPECT_FALSE(std::filesystem::exists(fallback_));
  SystemSecretStore fresh(fallback_, paths_.SettingsFile());
  EXPECT_EQ(fresh.LoadPassword(), "saved-while-offline");
  EXPECT_FALSE(fresh.UsedFallback());
}

}  // namespace
}  // namespace tarvex
