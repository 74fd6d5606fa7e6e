#pragma once
// A serial line (a terminal device) opened for one reader: exclusively (TIOCEXCL and an
// exclusive flock, so a second program is refused and a program that holds it refuses
// us), raw (no echo, no line editing, no CR/LF translation, no signals), at the
// line's speed and format and with its flow control, modem status lines ignored
// (CLOCAL: many SMDR cables carry no carrier line) and DTR/RTS raised, since
// some exchanges send only while they see them. Non-blocking reads. Move-only.
//
// Threads: one owner thread.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/SerialLine.h"
#include "platform/UniqueFd.h"

namespace tarvex {

class SerialPort {
 public:
  SerialPort() = default;

  // Opens the device by its path (a link is followed afresh each time) and sets the
  // line. On failure returns a port that is not open and fills error with a sentence
  // naming the setting at fault: "SerialDevice /dev/ttyUSB0: No such file or
  // directory", "SerialDevice /tmp is a directory, not a terminal", "SerialSpeed 9600
  // is refused by /dev/ttyS0: Invalid argument".
  static SerialPort Open(const std::string& path, const SerialLine& line, std::string& error) {
    return Open(path, line, SerialKeys{}, error);
  }
  // The settings' names the errors give: the input's by default, an output's its own.
  struct SerialKeys {
    const char* device = "SerialDevice";
    const char* speed = "SerialSpeed";
    const char* format = "SerialFormat";
  };
  static SerialPort Open(const std::string& path, const SerialLine& line, const SerialKeys& keys,
                         std::string& error);

  bool IsOpen() const { return fd_.IsOpen(); }
  int Handle() const { return fd_.Get(); }
  // One read without waiting: bytes read, 0 at a hang-up, -1 with errno (EAGAIN when
  // nothing waits).
  ssize_t Read(char* buffer, size_t size);
  // Writes all bytes, waiting up to timeoutMs for room; false when they could not go.
  bool WriteAll(const char* data, size_t size, int timeoutMs);
  void Close();

 private:
  UniqueFd fd_;
};

}  // namespace tarvex
