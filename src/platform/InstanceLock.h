#pragma once
// One copy of the program per settings file: an advisory lock (flock) on a file
// beside the settings file, taken at start-up and held for the life of the object.
// The system releases it when the process ends, however it ends. The lock file is
// made owner-only when it is missing; one that is read-only still locks. A path that
// is not a plain file (a folder, a link, a pipe) or cannot be opened makes the lock
// unusable, with the reason.
//
// Threads: the owner's thread (the program's main thread) only.

#include <optional>
#include <string>

#include "platform/UniqueFd.h"

namespace tarvex {

class InstanceLock {
 public:
  enum class State {
    kHeld,           // this process holds the lock
    kHeldByAnother,  // another process holds it: another copy runs with these settings
    kUnusable,       // the lock file cannot be used; see Problem
  };
  // What Recheck found.
  enum class Change {
    kNone,
    kRemade,          // the file was removed or replaced; a fresh one is made and held
    kTakenByAnother,  // the file was removed, and another process holds the new one
    kUnusable,        // the file was removed or replaced and cannot be made again
  };

  // Tries to take the lock on path at once, never waiting for another holder; makes
  // the file's folder and its missing parents first, owner-only (0700).
  explicit InstanceLock(std::string path);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State GetState() const { return state_; }
  const std::string& Path() const { return path_; }
  // Why the lock is unusable ("Is a directory"); empty otherwise.
  const std::string& Problem() const { return problem_; }
  // Names the lock file's identity (device and inode) while it is held by this or
  // another process, so that two copies can find each other; empty otherwise.
  const std::string& Identity() const { return identity_; }

  // While held: writes text (who holds the lock, for a later copy to name) into the
  // lock file, in place of what it held; false when the file cannot be written (a
  // read-only one still locks).
  bool WriteHolder(const std::string& text);
  // While held by another: what that holder wrote with WriteHolder (one line at most),
  // or empty.
  const std::string& Holder() const { return holder_; }

  // While held: checks that the path still names the locked file, and when it was
  // removed or replaced takes the lock on a fresh one. Cheap (one lstat); call it now
  // and then, e.g. every second.
  Change Recheck();

 private:
  // Opens (or makes) the file and tries the lock; sets state_, problem_, identity_ and fd_.
  void Take();

  std::string path_;
  State state_ = State::kUnusable;
  std::string problem_;
  std::string identity_;
  std::string holder_;
  UniqueFd fd_;
};

}  // namespace tarvex
