#pragma once
// A check that stops the fuzzer with a message, so a broken property counts as a
// finding just like a crash. Used by the fuzz targets only.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvex::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

// Printable form of bytes for failure messages.
inline std::string Show(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\" (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace tarvex::fuzz

#define FUZZ_CHECK(cond, detail)                                            \
  do {                                                                      \
    if (!(cond)) ::tarvex::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
