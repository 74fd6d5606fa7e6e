/*
 * Lets a second copy of the program signal the running one through a local socket whose name both
 * derive from the same lock identity. The connection itself is the request: no bytes are
 * exchanged, and the listener drops it and calls onRaise.
 */
#include "ui/RaiseChannel.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace tarvex {

QString RaiseChannel::NameFor(const QString& lockIdentity) {
  // The user id keeps copies run by different users from sharing a name.
  return QStringLiteral("tarvex-%1-%2").arg(::getuid()).arg(lockIdentity);
}

RaiseChannel::RaiseChannel(const QString& lockIdentity, std::function<void()> onRaise, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), onRaise_(std::move(onRaise)) {
  if (lockIdentity.isEmpty()) return;
  // An abstract name leaves no file behind, also when the process is killed.
  server_->setSocketOptions(QLocalServer::AbstractNamespaceOption);
  server_->listen(NameFor(lockIdentity));
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // Several connections may be waiting, so the queue is emptied.
    while (QLocalSocket* request = server_->nextPendingConnection()) {
      request->disconnectFromServer();
      request->deleteLater();
      if (onRaise_) onRaise_();
    }
  });
}

RaiseChannel::~RaiseChannel() = default;

bool RaiseChannel::IsListening() const {
  return server_->isListening();
}

bool RaiseChannel::AskToRaise(const QString& lockIdentity, int timeoutMs) {
  if (lockIdentity.isEmpty()) return false;
  QLocalSocket socket;
  socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
  socket.connectToServer(NameFor(lockIdentity));
  const bool delivered = socket.waitForConnected(timeoutMs);
  socket.abort();
  return delivered;
}

}  // namespace tarvex
