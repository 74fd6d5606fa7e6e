// Fuzzes the serial line's setting texts: the input is read as SerialSpeed,
// SerialFormat and SerialFlow. A speed that reads is one the system supports and reads
// back the same from its decimal text; a format that reads is written as its setting
// spells it and reads back the same, and one that does not leaves the line unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/SerialLine.h"

namespace {

using tarvex::fuzz::Show;

void CheckSpeed(const std::string& input) {
  const std::optional<int> speed = tarvex::ParseSerialSpeed(input);
  if (!speed) return;
  FUZZ_CHECK(tarvex::IsSupportedSerialSpeed(*speed), std::to_string(*speed) + " from " + Show(input));
  FUZZ_CHECK(tarvex::ParseSerialSpeed(std::to_string(*speed)) == speed, "speed read back otherwise");
}

void CheckFormat(const std::string& input) {
  tarvex::SerialLine line;
  line.dataBits = 0;  // marks: a format that does not read changes nothing
  line.parity = '?';
  line.stopBits = 0;
  const tarvex::SerialLine before = line;
  if (!tarvex::ParseSerialFormat(input, line)) {
    FUZZ_CHECK(line == before, "a format that did not read changed the line: " + Show(input));
    return;
  }
  FUZZ_CHECK(line.dataBits >= 5 && line.dataBits <= 8, Show(input));
  FUZZ_CHECK(line.parity == 'N' || line.parity == 'E' || line.parity == 'O', Show(input));
  FUZZ_CHECK(line.stopBits == 1 || line.stopBits == 2, Show(input));
  const std::string text = tarvex::SerialFormatText(line);
  tarvex::SerialLine again;
  FUZZ_CHECK(tarvex::ParseSerialFormat(text, again), "its own text does not read: " + Show(text));
  FUZZ_CHECK(
      again.dataBits == line.dataBits && again.parity == line.parity && again.stopBits == line.stopBits,
      "read back otherwise: " + Show(text));
}

void CheckFlow(const std::string& input) {
  const std::optional<tarvex::SerialFlow> flow = tarvex::ParseSerialFlow(input);
  if (!flow) return;
  const char* text = *flow == tarvex::SerialFlow::kNone      ? "none"
                     : *flow == tarvex::SerialFlow::kXonXoff ? "xonxoff"
                                                             : "rtscts";
  FUZZ_CHECK(tarvex::ParseSerialFlow(text) == flow, "read back otherwise: " + Show(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckSpeed(input);
  CheckFormat(input);
  CheckFlow(input);
  return 0;
}
