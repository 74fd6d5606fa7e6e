#include "pbx/PbxLogin.h"

#include <cstring>

namespace tarvex {
namespace {

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool IsLineDelimiter(char c) {
  return c == 13 || c == 10 || c == 3 || c == 4 || c == 21;
}

}  // namespace

std::string LastLine(const char* buffer, int n) {
  if (n <= 0) return {};
  for (int i = n - 1; i >= 0; --i)
    if (IsLineDelimiter(buffer[i])) return std::string(buffer + i + 1, static_cast<size_t>(n - 1 - i));
  return std::string(buffer, static_cast<size_t>(n));
}

bool IsLoginPrompt(const std::string& text) {
  const std::string up = UpperAscii(text);
  return up == "-" || up.find("LOGIN:") != std::string::npos;
}

bool IsPasswordPrompt(const std::string& text) {
  return UpperAscii(text).find("PASSWORD:") != std::string::npos;
}

bool IsLoginReplyAccepted(const char* buffer256) {
  const std::string reply = UpperAscii(std::string(buffer256, ::strnlen(buffer256, kLoginBufferSize - 1)));
  return reply.find("WRONG") == std::string::npos && reply.find("BAD") == std::string::npos;
}

std::string ShownLoginReply(const char* buffer256) {
  const std::size_t length = ::strnlen(buffer256, kLoginBufferSize - 1);
  std::string shown;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(buffer256[i]);
    if (c < 0x20 || c == 0x7f) {
      if (!shown.empty() && shown.back() != ' ') shown += ' ';
    } else {
      shown += c < 0x7f ? static_cast<char>(c) : '?';
    }
  }
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  shown.erase(0, shown.find_first_not_of(' '));
  if (shown.empty()) return "(no text)";
  if (shown.size() > kMaxShownReply) shown = shown.substr(0, kMaxShownReply - 3) + "...";
  return shown;
}

}  // namespace tarvex
