/*
 * Reads and writes a serial port without blocking in Read: Read reports what is there, and Wait
 * does the sleeping. A failed read closes the port itself, so the input then needs a new Open,
 * which looks the device path up afresh.
 */
#include "pbx/SerialInput.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "display/Report.h"
#include "platform/SystemReason.h"

namespace tarvex {

bool SerialInput::Open(const PbxLinkSettings& params, const std::function<bool()>& /*stopRequested*/,
                       int /*wakeFd*/, Failure& failure) {
  std::string error;
  port_ = SerialPort::Open(params.serialDevice, params.serialLine, error);
  if (!port_.IsOpen()) {
    failure = {"", 0, error};
    return false;
  }
  // Kept because Read gets no parameters but must name the device when it fails.
  device_ = params.serialDevice;
  if (report)
    report(ReportKind::kMessage, "Serial line " + device_ + " open at " +
                                     std::to_string(params.serialLine.speed) + " " +
                                     SerialFormatText(params.serialLine));
  return true;
}

PbxInput::ReadStatus SerialInput::Read(char* buffer, std::size_t size, std::size_t& count,
                                       std::string& reason) {
  const ssize_t n = port_.Read(buffer, size);
  if (n > 0) {
    count = static_cast<std::size_t>(n);
    return ReadStatus::kData;
  }
  // An idle line is no failure: the port stays open, and count and reason are left untouched.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::kNothing;
  // A hang-up reads as 0; an unplugged adapter or a closed pseudo-terminal as EIO.
  reason = n == 0 ? std::string("hang-up") : SystemReason(errno);
  // Close comes after the reason is built, since closing may overwrite errno.
  port_.Close();
  if (report)
    report(ReportKind::kError,
           "Serial line " + device_ + " failed: " + reason + "; it is opened again when it is back");
  return ReadStatus::kEnded;
}

// Returns on serial input, a wake-up or the timeout without telling which; the caller finds out by
// its next Read and its own stop check.
void SerialInput::Wait(int wakeFd, int timeoutMs) {
  std::array<pollfd, 2> waits{{{port_.Handle(), POLLIN, 0}, {wakeFd, POLLIN, 0}}};
  ::poll(waits.data(), waits.size(), timeoutMs);
}

bool SerialInput::Write(const std::string& bytes) {
  return port_.IsOpen() && port_.WriteAll(bytes.data(), bytes.size(), kWriteTimeoutMs);
}

}  // namespace tarvex
