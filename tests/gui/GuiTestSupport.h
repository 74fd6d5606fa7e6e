#pragma once
// Shared pieces of the window tests: a temporary settings folder made before Qt
// starts, an in-memory password store, free loopback ports, and a hook that answers
// a modal dialog from inside its own event loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "platform/SecretStore.h"

namespace tarvex::test {

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> LoadPassword() override { return password_; }
  void StorePassword(const std::string& password) override { password_ = password; }
  std::string Where() const override { return "memory"; }

 private:
  std::optional<std::string> password_;
};

// A listening TCP socket on 127.0.0.1 at a port the system picked; closes itself.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port that was free a moment ago (the system picked it, then it was released).
inline int FreePort() {
  return LoopbackListener().Port();
}

// True when a TCP connection to 127.0.0.1:port is accepted; the connection is closed again.
inline bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A runModal hook that really runs the dialog modally and, once its loop runs,
// calls act(dialog); act answers it (a click, a close). A dialog still open after
// the deadline is rejected, so a broken answer fails the test instead of hanging it.
template <typename Dialog>
std::function<int(QDialog&)> Answer(std::function<void(Dialog&)> act, int deadlineMs = 10000) {
  return [act, deadlineMs](QDialog& dialog) {
    QTimer::singleShot(0, &dialog, [act, &dialog] { act(static_cast<Dialog&>(dialog)); });
    QTimer::singleShot(deadlineMs, &dialog, [&dialog] {
      if (dialog.isVisible()) dialog.reject();
    });
    return dialog.exec();
  };
}

// Runs the Qt Test object with a fresh settings folder of its own.
template <typename TestObject>
int RunGuiTest(int argc, char** argv) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.str());
  // No desktop session: nothing may reach a real password store or keyring.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  QApplication app(argc, argv);
  TestObject test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace tarvex::test
