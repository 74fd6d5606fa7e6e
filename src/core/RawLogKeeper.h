#pragma once
// Keeps the raw log folder: the lock that makes this copy the only writer of the folder's
// day files while raw logging is on there, and the retention that deletes the day files
// older than the days kept, once a local day and again while a catch-up held some back.
//
// Threads: the main thread, but LockFails, which any thread may ask (the metrics).

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "display/Report.h"
#include "platform/LocalTime.h"

namespace tarvex {

class InstanceLock;
class Settings;

class RawLogKeeper {
 public:
  // holder: what the lock file tells another copy about this one (the settings file and
  // the process). report: where the lock's and the retention's lines go.
  RawLogKeeper(const Clock& clock, std::string holder, ReportSink report);
  ~RawLogKeeper();
  RawLogKeeper(const RawLogKeeper&) = delete;
  RawLogKeeper& operator=(const RawLogKeeper&) = delete;

  // Takes the lock on the raw log folder of settings while raw logging is on there (and
  // lets the old one go); throws, changing nothing (the old lock, its wait for a missing
  // folder, its problem), when another running copy holds it.
  // A folder that does not exist yet is locked by RetryLock once it does.
  void LockFolder(const Settings& settings);
  // Each tick: locks the folder that did not exist at the last look, once it does. Running
  // already, a folder that another copy took meanwhile can only be told.
  void RetryLock(const Settings& settings);
  // Lets the lock go: the writer has written its last byte.
  void ReleaseLock();
  // Why the folder cannot be locked, "" when it can or raw logging is off.
  const std::string& LockProblem() const { return lockProblem_; }
  // Whether the lock cannot be used now. Any thread.
  bool LockFails() const { return lockFails_.load(); }

  // Deletes the day files in folder older than keepDays (none when keepDays is 0 or less)
  // but those from pinnedDay on, which a catch-up still reads, and notes today.
  void ApplyRetention(const std::string& folder, int keepDays, std::optional<long> pinnedDay);
  // Whether retention is to run again: a new local day began, or files were left for a
  // catch-up.
  bool RetentionDue() const;

 private:
  const Clock& clock_;
  const std::string holder_;
  const ReportSink report_;
  // Held while raw logging is on, in its folder, so two copies never append to one day file.
  std::unique_ptr<InstanceLock> lock_;
  bool lockWaits_ = false;  // the folder did not exist yet
  // Why the folder cannot be locked, as the status line and --status tell it.
  std::string lockProblem_;
  std::atomic<bool> lockFails_{false};
  long retentionDay_ = 0;        // the local day the retention last ran for
  bool retentionWaits_ = false;  // old files were left for a catch-up: tried again each tick
};

}  // namespace tarvex
