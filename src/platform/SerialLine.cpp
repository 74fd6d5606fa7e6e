#include "platform/SerialLine.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace tarvex {
namespace {

// The speeds Linux's termios names (B50 .. B4000000).
constexpr int kSpeeds[] = {50,      75,      110,     134,     150,     200,    300,     600,
                           1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                           115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                           1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool IsSupportedSerialSpeed(int speed) {
  return std::find(std::begin(kSpeeds), std::end(kSpeeds), speed) != std::end(kSpeeds);
}

std::optional<int> ParseSerialSpeed(const std::string& text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int speed = std::stoi(text);
  if (!IsSupportedSerialSpeed(speed)) return std::nullopt;
  return speed;
}

bool ParseSerialFormat(const std::string& text, SerialLine& line) {
  if (text.size() != 3) return false;
  const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
  if (text[0] < '5' || text[0] > '8') return false;
  if (parity != 'N' && parity != 'E' && parity != 'O') return false;
  if (text[2] != '1' && text[2] != '2') return false;
  line.dataBits = text[0] - '0';
  line.parity = parity;
  line.stopBits = text[2] - '0';
  return true;
}

std::optional<SerialFlow> ParseSerialFlow(const std::string& text) {
  const std::string flow = Lower(text);
  if (flow == "none") return SerialFlow::kNone;
  if (flow == "xonxoff") return SerialFlow::kXonXoff;
  if (flow == "rtscts") return SerialFlow::kRtsCts;
  return std::nullopt;
}

std::string SerialFormatText(const SerialLine& line) {
  return std::to_string(line.dataBits) + line.parity + std::to_string(line.stopBits);
}

double SerialCharactersPerSecond(const SerialLine& line) {
  const int bits = 1 + line.dataBits + (line.parity == 'N' ? 0 : 1) + line.stopBits;
  return static_cast<double>(line.speed) / bits;
}

}  // namespace tarvex
