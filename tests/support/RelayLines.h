#pragma once
// The relay's output lines as texts, and the texts of its client lines, to count and match.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "HeadlessRelay.h"

namespace tarvex::test {

// The texts of the program's output lines, without their time stamps and kinds.
inline std::vector<std::string> LineTexts(const std::string& out) {
  std::vector<std::string> texts;
  for (const std::string& event : OutputEvents(out)) {
    const auto space = event.find(' ');
    texts.push_back(space == std::string::npos ? event : event.substr(space + 1));
  }
  return texts;
}

inline int CountLines(const std::string& out, const std::function<bool(const std::string&)>& match) {
  const auto texts = LineTexts(out);
  return static_cast<int>(std::count_if(texts.begin(), texts.end(), match));
}

inline std::function<bool(const std::string&)> Is(const std::string& text) {
  return [text](const std::string& line) { return line == text; };
}
inline std::function<bool(const std::string&)> StartsWith(const std::string& prefix) {
  return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
}

inline std::string CatchingUp(const std::string& ip) {
  return "Client " + ip + " catching up: ";
}
inline std::string CaughtUp(const std::string& ip) {
  return "Client " + ip + " caught up";
}
inline std::string NewClient(const std::string& ip) {
  return "New client: " + ip;
}
inline std::string Gone(const std::string& ip) {
  return "Client " + ip + " disconnected";
}

// The kilobytes of a "catching up" line, or -1 when there is none.
inline int CatchUpKilobytes(const std::string& out, const std::string& ip, int nth = 0) {
  int seen = 0;
  for (const std::string& line : LineTexts(out))
    if (line.rfind(CatchingUp(ip), 0) == 0 && seen++ == nth)
      return std::atoi(line.c_str() + CatchingUp(ip).size());
  return -1;
}

// The kilobytes a count of bytes is said to be: rounded down or up.
inline bool KilobytesOf(int said, std::size_t bytes) {
  return said == static_cast<int>(bytes / 1024) || said == static_cast<int>((bytes + 1023) / 1024);
}

}  // namespace tarvex::test
