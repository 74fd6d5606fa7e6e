#pragma once
// The PBX data pipe: the 8193-byte ring through which every received byte passes,
// with one read position per consumer (clients, raw log, call log display).
//
// Threads: DataArrived, ExtractData and the positions belong to the pipe's worker
// thread (no lock); the display's Print runs on the main thread through
// MainThread::Synchronize; LastDataTime is read on the main thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvex {

class Clock;
class MainThread;
class TPrintRaw;
class TPipe;

// Called on the worker thread after a chunk was stored and shown.
using TDataReceivedEvent = std::function<void(TPipe& pipe)>;
// Called on the main thread with a link-state code.
using TStateChangedEvent = std::function<void(int32_t state)>;

class TPipe {
 public:
  static constexpr int kRingSize = 8193;

  // onDataReceived and display may be absent.
  TPipe(MainThread& mainThread, const Clock& clock, TDataReceivedEvent onDataReceived, TPrintRaw* display);
  virtual ~TPipe();
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  // Concrete pipes take their own parameter record through a SetParams of their own.
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsOpen() const = 0;
  virtual void Tick() {}

  // Distance(from, to): the bytes a reader at from has not taken while the writer is at to.
  static int Distance(int from, int to);
  static int Next(int i) { return i + 1 == kRingSize ? 0 : i + 1; }
  // The bytes from index from up to (not including) index to, in ring order; empty
  // when the indices are equal or either lies outside the ring.
  std::string ExtractData(int from, int to) const;
  // Stores a chunk, shows it, then raises OnDataReceived (worker thread).
  void DataArrived(const char* bytes, int count);

  int WritePos() const { return writePos_; }
  int ClientReadPos = 0;
  int RawLogReadPos = 0;
  int DisplayReadPos() const { return displayReadPos_; }
  // When the last non-empty chunk was stored (local days); 0 before the first.
  double LastDataTime() const { return lastDataTime_.load(); }
  bool Busy() const { return busy_.load(); }

  TStateChangedEvent OnStateChanged;

 protected:
  MainThread& mainThread_;
  const Clock& clock_;

 private:
  void PrintNewData();

  // The ring and the positions below belong to the worker thread.
  std::array<char, kRingSize> buffer_{};
  int writePos_ = 0;
  int displayReadPos_ = 0;
  // Atomic so that the main thread may look at it (tests) without a data race.
  std::atomic<bool> busy_{false};
  std::atomic<double> lastDataTime_{0};
  TDataReceivedEvent onDataReceived_;
  TPrintRaw* display_;
};

}  // namespace tarvex
