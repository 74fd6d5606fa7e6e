#include "core/RawLogKeeper.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/Texts.h"
#include "platform/InstanceLock.h"
#include "platform/TextFormat.h"
#include "rawlog/RawLogRetention.h"
#include "settings/Settings.h"

namespace tarvex {

RawLogKeeper::RawLogKeeper(const Clock& clock, std::string holder, ReportSink report)
    : clock_(clock), holder_(std::move(holder)), report_(std::move(report)) {}

RawLogKeeper::~RawLogKeeper() = default;

void RawLogKeeper::LockFolder(const Settings& settings) {
  // Nothing changes before the refusal: the old folder's lock, its wait and its problem
  // stay as they were when another copy holds the new one.
  if (!settings.rawLogEnabled.load()) {
    lock_.reset();
    lockWaits_ = false;
    lockProblem_.clear();
    lockFails_.store(false);
    return;
  }
  // Named by the folder's real path, so that two names of one folder find one lock.
  std::error_code error;
  std::filesystem::path folder =
      std::filesystem::weakly_canonical(std::filesystem::absolute(settings.rawLogFolder, error), error);
  if (error) folder = settings.rawLogFolder;
  const std::string file = (folder / kRawLogLockName).lexically_normal().string();
  if (lock_ && lock_->Path() == file) {
    lockWaits_ = false;
    return;
  }
  // The writer waits for a folder that is missing (it may be mounted later) and so does
  // the lock: it is never what makes the folder.
  if (!std::filesystem::is_directory(folder, error)) {
    lock_.reset();
    lockWaits_ = true;
    lockProblem_.clear();
    lockFails_.store(false);
    return;
  }
  auto lock = std::make_unique<InstanceLock>(file);
  if (lock->GetState() == InstanceLock::State::kHeldByAnother)
    throw std::runtime_error(
        FormatText(kRawLogFolderTakenFormat, folder.string().c_str(),
                   lock->Holder().empty() ? kRawLogHolderUnknown : lock->Holder().c_str()));
  lockWaits_ = false;
  lockProblem_.clear();
  lockFails_.store(false);
  switch (lock->GetState()) {
    case InstanceLock::State::kHeldByAnother:
      break;
    case InstanceLock::State::kUnusable:
      report_(ReportKind::kError,
              FormatText(kRawLogLockUnusableFormat, file.c_str(), lock->Problem().c_str()));
      lockProblem_ = "cannot lock " + file + " (" + lock->Problem() + ")";
      lockFails_.store(true);
      break;
    case InstanceLock::State::kHeld:
      lock->WriteHolder(holder_);
      break;
  }
  lock_ = std::move(lock);
}

void RawLogKeeper::RetryLock(const Settings& settings) {
  if (!lockWaits_) return;
  try {
    LockFolder(settings);
  } catch (const std::exception& e) {
    report_(ReportKind::kError, e.what());
  }
}

void RawLogKeeper::ReleaseLock() {
  lock_.reset();
}

void RawLogKeeper::ApplyRetention(const std::string& folder, int keepDays, std::optional<long> pinnedDay) {
  retentionDay_ = LocalDayNumber(clock_.Now());
  if (keepDays <= 0) return;
  // The files a catch-up still reads are left until it is done; the tick comes back.
  const RetentionResult result = DeleteOldRawLogs(folder, keepDays, retentionDay_, pinnedDay);
  retentionWaits_ = result.kept > 0;
  for (const std::string& file : result.deleted)
    report_(ReportKind::kMessage, FormatText(kDeletedOldLogFile, file.c_str()));
  for (const std::string& failure : result.failed)
    report_(ReportKind::kError, FormatText(kCannotDeleteOldLogFile, failure.c_str()));
}

bool RawLogKeeper::RetentionDue() const {
  return LocalDayNumber(clock_.Now()) != retentionDay_ || retentionWaits_;
}

}  // namespace tarvex
