#pragma once
// How a serial line is set: speed, character format and flow control, and the
// parsing of their settings texts.
//
// Threads: any (plain values and pure functions).

#include <optional>
#include <string>

namespace tarvex {

enum class SerialFlow { kNone, kXonXoff, kRtsCts };

struct SerialLine {
  int speed = 9600;   // bits per second; one of the speeds IsSupportedSerialSpeed accepts
  int dataBits = 8;   // 5..8
  char parity = 'N';  // 'N', 'E' or 'O'
  int stopBits = 1;   // 1 or 2
  SerialFlow flow = SerialFlow::kNone;
  bool operator==(const SerialLine&) const = default;
};

// The bytes a line of this speed and format carries per second (start, data, parity and
// stop bits per character).
double SerialCharactersPerSecond(const SerialLine& line);

// Where a serial consumer reads the stream: a serial device, or a pseudo-terminal this
// program makes with a link at path.
struct SerialOutTarget {
  bool pseudoTerminal = false;
  std::string path;  // the device, or where the pseudo-terminal's link goes
  SerialLine line;
  bool operator==(const SerialOutTarget&) const = default;
  // The setting as written ("pty:/run/tarvex/smdr", "/dev/ttyUSB1").
  std::string Text() const { return pseudoTerminal ? "pty:" + path : path; }
};

// The speeds this system's serial lines can be set to, 50 to 4000000.
bool IsSupportedSerialSpeed(int speed);
// A speed in decimal digits that the system supports; nothing otherwise.
std::optional<int> ParseSerialSpeed(const std::string& text);
// "8N1" and the like: data bits 5-8, parity N, E or O (either letter case), stop bits 1-2.
// Fills dataBits, parity and stopBits of line; false (line unchanged) when it does not parse.
bool ParseSerialFormat(const std::string& text, SerialLine& line);
// "none", "xonxoff" or "rtscts" (either letter case).
std::optional<SerialFlow> ParseSerialFlow(const std::string& text);
// The format as its setting spells it ("8N1").
std::string SerialFormatText(const SerialLine& line);

}  // namespace tarvex
