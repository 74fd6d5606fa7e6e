#pragma once
// Keeps a byte-exact copy of the PBX stream, one file per local day
// ("Tarvex-YYYY-MM-DD.log"): the data path queues chunks, the writer thread appends
// them to the day's file as soon as they come, outside any lock the data path takes.
// A failed write keeps exactly the unwritten bytes, reports, and is retried a second
// later.
//
// Threads: Add from any thread (the PBX reader); SetFolder, onReport and
// destruction on the main thread; the writer thread writes. Failure reports go to
// the main thread through MainThread::Queue (no wait); the destructor's final write
// reports directly.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "logs/Report.h"
#include "platform/Chunk.h"
#include "platform/ChunkQueue.h"
#include "platform/Thread.h"

namespace tarvex {

class Clock;
class MainThread;

class RawLogWriter final : public Thread {
 public:
  // Starts the writer thread. mainThread and clock are not owned and must outlive it.
  RawLogWriter(MainThread& mainThread, const Clock& clock);
  // Stops and joins the thread if the owner did not, then writes what is still
  // pending on the calling thread; a failure of that write is reported at once and
  // the bytes are dropped.
  ~RawLogWriter() override;

  // Any thread; never touches the disk.
  void Add(const ChunkRef& chunk);
  // Any thread; '/' or '\' is appended unless the text already ends in one, and an
  // empty text becomes "/". Used from the next write on; the folder is never created.
  void SetFolder(const std::string& folder);
  std::string Folder() const;
  // Asks the thread to end and wakes it (the owner then waits for it).
  void Stop();

  // Assigned before data flows; read by the writer thread when a write fails.
  ReportSink onReport;

 protected:
  void Run() override;

 private:
  // Moves the queued chunks behind the unwritten ones; returns the folder to use.
  std::string TakeQueued();
  // Appends the unwritten chunks to the day's file. Returns the failure text, or
  // empty on success and when nothing was pending.
  std::string WritePending(const std::string& folder);
  void Report(const std::string& failure);

  MainThread& mainThread_;
  const Clock& clock_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;  // guarded by lock_
  std::vector<ChunkRef> queued_;     // guarded by lock_
  std::string folder_;               // guarded by lock_
  bool stopRequested_ = false;       // guarded by lock_
  // The writer's own (the destructor's after the join): what no write has stored yet.
  ChunkQueue unwritten_;
};

}  // namespace tarvex
