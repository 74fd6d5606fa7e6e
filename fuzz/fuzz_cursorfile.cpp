// Fuzzes the catch-up cursor file: the input is written as the file and read. What
// reads must write back (a file read but refused when written would lose every
// cursor at the next save), and what is written must read back the same, with no
// problem told; what does not read must say why, naming the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/ScratchFolder.h"
#include "rawlog/CursorFile.h"

namespace {

using tarvex::fuzz::ScratchFolder;
using tarvex::fuzz::Show;

const ScratchFolder& Scratch() {
  static const ScratchFolder folder("cursors");
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = Scratch().Path() + "/tarvex.cursors";
  const std::string again = Scratch().Path() + "/again.cursors";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << input;
  }
  const tarvex::CursorFileReading reading = tarvex::ReadCursorFile(path);
  if (!reading.contents) {
    FUZZ_CHECK(reading.problem.rfind(path + " ", 0) == 0, "no reason naming the file: " + reading.problem);
    return 0;
  }
  const std::string failure = tarvex::WriteCursorFile(again, *reading.contents);
  FUZZ_CHECK(failure.empty(), "read but not written back: " + failure + " from " + Show(input));
  const tarvex::CursorFileReading back = tarvex::ReadCursorFile(again);
  FUZZ_CHECK(back.contents.has_value(), "written but not read back: " + back.problem);
  FUZZ_CHECK(back.problem.empty(), "written and read back with a problem: " + back.problem);
  FUZZ_CHECK(*back.contents == *reading.contents, "read back otherwise from " + Show(input));
  return 0;
}
