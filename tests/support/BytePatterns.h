#pragma once
// Byte patterns that show a lost, repeated or misplaced piece, and where two byte strings differ.

#include <algorithm>
#include <cstddef>
#include <string>

namespace tarvex::test {

// Byte i of the simulator's --burst pattern (and of ScriptedPbx's flood), counted from
// 0 on each connection: (i + i / 256) mod 256, so every 256-byte block holds all 256
// values.
inline char BurstByte(std::size_t i) {
  return static_cast<char>((i + i / 256) & 0xff);
}

// Bytes [from, from + size) of the --burst pattern.
inline std::string BurstPattern(std::size_t size, std::size_t from = 0) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = BurstByte(from + k);
  return bytes;
}

// Every byte value in a seeded pseudo-random order, so that any loss, repeat or
// reordering shows.
inline std::string Pattern(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((x >> 16) ^ i);
  }
  return bytes;
}

// Where two byte strings first differ.
inline std::string DescribeDifference(const std::string& got, const std::string& want) {
  const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (a == got.end() && b == want.end()) return "identical";
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(a - got.begin());
}

}  // namespace tarvex::test
