#pragma once
// The input of an exchange that prints its records on a serial line: the device is
// opened by its path at each attempt, so an adapter plugged in again (or a
// /dev/serial/by-id link that now points at a new device) is found; when the device
// fails or vanishes, the system log says so with the system's reason.
//
// Threads: the reader's thread only.

#include <string>

#include "pbx/PbxInput.h"
#include "platform/SerialPort.h"

namespace tarvex {

class SerialInput final : public PbxInput {
 public:
  static constexpr int kWriteTimeoutMs = 3000;

  bool Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested, int wakeFd,
            Failure& failure) override;
  bool IsOpen() const override { return port_.IsOpen(); }
  ReadStatus Read(char* buffer, std::size_t size, std::size_t& count, std::string& reason) override;
  void Wait(int wakeFd, int timeoutMs) override;
  bool Write(const std::string& bytes) override;
  void Close() override { port_.Close(); }

 private:
  SerialPort port_;
  std::string device_;  // the path of the open device
};

}  // namespace tarvex
