#pragma once
// Keeps a byte-exact copy of the PBX stream, one file per local day
// ("Tarvex-YYYY-MM-DD.log"): the data path appends to a buffer, the writer thread
// appends the buffer to the day's file about once a second.
//
// Threads: AddData from the PBX worker; SetFolder, OnInform and destruction on the
// main thread; the writer thread flushes. Failure reports go to the main thread
// through MainThread::Queue (no wait); the destructor's final flush reports directly.

#include <mutex>
#include <string>

#include "core/Inform.h"
#include "platform/Thread.h"

namespace tarvex {

class Clock;
class MainThread;

class TRawLogWriter final : public Thread {
 public:
  // Starts the writer thread. mainThread and clock are not owned and must outlive
  // the writer.
  TRawLogWriter(MainThread& mainThread, const Clock& clock);
  // Stops and joins the thread if the owner did not, then writes what is still
  // pending on the calling thread; a failure of that write is reported at once and
  // the bytes are dropped.
  ~TRawLogWriter() override;

  // Any thread; never touches the disk.
  void AddData(const std::string& chunk);
  // Any thread; '/' or '\' is appended unless the text already ends in one, and an
  // empty text becomes "/". Used from the next flush on; the folder is never created.
  void SetFolder(const std::string& folder);
  std::string Folder() const;

  // Assigned before data flows; read by the writer thread when a flush fails.
  TInformEvent OnInform;

 protected:
  void Execute() override;

 private:
  // Writes the pending bytes to the day's file. Returns the failure text, or empty
  // on success and when nothing was pending; the caller reports it outside the lock.
  std::string Flush();

  MainThread& mainThread_;
  const Clock& clock_;
  mutable std::mutex lock_;
  std::string pending_;  // guarded by lock_
  std::string folder_;   // guarded by lock_
};

}  // namespace tarvex
