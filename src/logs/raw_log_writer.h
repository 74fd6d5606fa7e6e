#pragma once
// Keeps a byte-exact copy of the PBX stream, one file per local day
// ("Tarvex-YYYY-MM-DD.log"): the data path appends to a buffer, the writer thread
// appends the buffer to the day's file about once a second.
//
// Threads: AddData from the PBX worker; SetFolder, OnInform and destruction on the
// main thread; the writer thread flushes. Failure reports go to the main thread
// through MainThread::Queue (no wait).

#include <mutex>
#include <string>

#include "core/Inform.h"
#include "platform/Thread.h"

namespace tarvex {

class Clock;
class MainThread;

class TRawLogWriter final : public Thread {
public:
  // Starts the writer thread.
  TRawLogWriter(MainThread& mainThread, const Clock& clock);
  // Writes what is still pending (on the calling thread) after the thread ended.
  ~TRawLogWriter() override;

  void AddData(const std::string& chunk);
  void SetFolder(const std::string& folder);
  std::string Folder() const;

  TInformEvent OnInform;

protected:
  void Execute() override;

private:
  // Returns the failure text, or empty on success; the caller reports it outside the lock.
  std::string Flush();

  MainThread& mainThread_;
  const Clock& clock_;
  mutable std::mutex lock_;
  std::string pending_;  // guarded by lock_
  std::string folder_;   // guarded by lock_
};

}  // namespace tarvex
