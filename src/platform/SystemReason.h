#pragma once
// The system's text for an error number ("No space left on device"), thread-safe.

#include <cstring>
#include <string>

namespace tarvex {

inline std::string SystemReason(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace tarvex
