#pragma once
// Where the PBX reader takes the exchange's stream from: a connection it dials, a
// connection the exchange makes to it, or a serial line. The reader opens the input,
// reads what waits into its buffer, waits for more (or its wake-up) when nothing
// does, and closes it; everything after the reader is the same for every input.
//
// Threads: the reader's thread only.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "display/Report.h"
#include "pbx/PbxLinkSettings.h"

namespace tarvex {

class PbxInput {
 public:
  enum class ReadStatus {
    kData,     // bytes were read
    kNothing,  // nothing waits now
    kEnded,    // the input ended (the peer closed, the device failed); it is closed
    kFailed,   // a read failed; the input stays, the next read tells whether it lives
  };
  // Why an Open failed: what was tried (for the failure line) and the reason.
  struct Failure {
    std::string where;  // "host", or a setting and its value ("SerialDevice /dev/ttyS0")
    int port = 0;       // the port dialled, or 0 where none applies
    std::string reason;
  };
  // The input's system-log lines (refused peers, a vanished device), kind and text.
  using Reporter = std::function<void(ReportKind kind, const std::string& text)>;

  virtual ~PbxInput() = default;

  // Opens the input with the parameters of this attempt; waits while it opens (a
  // connect, the exchange's connection) until stopRequested says so, or wakeFd turns
  // readable. False with failure filled when it failed; a stop leaves failure empty.
  virtual bool Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested, int wakeFd,
                    Failure& failure) = 0;
  virtual bool IsOpen() const = 0;
  // One read of what waits, never waiting; count: bytes read. kEnded fills reason
  // ("" when the peer closed in order).
  virtual ReadStatus Read(char* buffer, std::size_t size, std::size_t& count, std::string& reason) = 0;
  // Waits until a read may find something, wakeFd turns readable or timeoutMs passes
  // (-1: no limit).
  virtual void Wait(int wakeFd, int timeoutMs) = 0;
  // Sends bytes to the exchange (the login dialogue); false when they could not go.
  virtual bool Write(const std::string& bytes) = 0;
  virtual void Close() = 0;
  // Whether the reader waits its pause after the input ended before opening it again
  // (a connection the exchange makes is taken as soon as it comes).
  virtual bool PausesAfterEnd() const { return true; }

  // Set by the reader before the first Open.
  Reporter report;
  // Counts the connections refused because they came from another address than the
  // exchange's (an input that takes connections); set by the reader, not owned.
  std::atomic<std::uint64_t>* refusedPeers = nullptr;
};

}  // namespace tarvex
