#pragma once
// How a second copy of the windowed program asks the first one (running with the same
// settings file) to bring its window to the front: a local socket in the abstract
// namespace named after the user and the lock file's identity. A connection is the
// whole request; nothing is read or written, so a copy that is busy or stopped delays
// the asker by a short, bounded wait at most.
//
// Threads: main thread only.

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

namespace tarvex {

class RaiseChannel final : public QObject {
  Q_OBJECT

 public:
  // The channel's name for a lock identity (InstanceLock::Identity).
  static QString NameFor(const QString& lockIdentity);
  // The first copy: serves requests on the channel for lockIdentity; onRaise runs on
  // the main thread for each. Does nothing when the name cannot be taken.
  RaiseChannel(const QString& lockIdentity, std::function<void()> onRaise, QObject* parent = nullptr);
  ~RaiseChannel() override;
  bool IsListening() const;

  // A second copy: asks the copy serving lockIdentity to raise its window; true when
  // the request was delivered within timeoutMs.
  static bool AskToRaise(const QString& lockIdentity, int timeoutMs = 1000);

 private:
  QLocalServer* server_;
  std::function<void()> onRaise_;
};

}  // namespace tarvex
