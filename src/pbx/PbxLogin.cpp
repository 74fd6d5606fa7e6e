/*
 * Isolates the last line of received bytes, recognises prompts, and judges and tidies the PBX's
 * replies. Matching folds ASCII letters to upper case on both sides: refusal words when parsed,
 * replies when tested. Nothing here keeps state between calls.
 */
#include "pbx/PbxLogin.h"

#include <algorithm>

namespace tarvex {
namespace {

// Independent of the locale; bytes above 0x7f pass unchanged.
char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAscii(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = UpperAscii(c);
  return up;
}

}  // namespace

bool IsLoginLineEnd(char c) {
  return c == 13 || c == 10 || c == 3 || c == 4 || c == 21;
}

std::string LastLine(const char* buffer, int n) {
  if (n <= 0) return {};
  // For "OK\rLogin:" n is 9 and the CR is at 2, so 6 bytes remain. A line end as last byte gives
  // an empty text.
  for (int i = n - 1; i >= 0; --i)
    if (IsLoginLineEnd(buffer[i])) return std::string(buffer + i + 1, static_cast<size_t>(n - 1 - i));
  return std::string(buffer, static_cast<size_t>(n));
}

bool IsLoginPrompt(const std::string& text) {
  const std::string up = UpperAscii(text);
  return up == "-" || up.find("LOGIN:") != std::string::npos;
}

bool IsPasswordPrompt(const std::string& text) {
  return UpperAscii(text).find("PASSWORD:") != std::string::npos;
}

std::vector<std::string> ParseLoginRefusedWords(const std::string& text) {
  std::vector<std::string> words;
  std::size_t from = 0;
  // At from == size the search finds nothing, comma becomes size, and the next from ends the loop.
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    std::string_view word(text.data() + from, comma - from);
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
    if (!word.empty()) words.push_back(UpperAscii(word));
    from = comma + 1;
  }
  return words;
}

bool IsLoginRefusal(std::string_view reply, const std::vector<std::string>& words) {
  const std::string up = UpperAscii(reply);
  // An empty word would be found in every reply, hence the test.
  for (const std::string& word : words)
    if (!word.empty() && up.find(word) != std::string::npos) return true;
  return false;
}

std::string ShownLoginReply(std::string_view reply) {
  std::string shown;
  for (const char byte : reply) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7f) {
      // A run of control bytes adds one space and none at the start: "\r\nBad\tlogin\r\n" becomes
      // "Bad login".
      if (!shown.empty() && shown.back() != ' ') shown += ' ';
    } else {
      shown += c < 0x7f ? static_cast<char>(c) : '?';
    }
  }
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  shown.erase(0, shown.find_first_not_of(' '));
  if (shown.empty()) return "(no text)";
  // 117 characters plus the dots make exactly 120.
  if (shown.size() > kMaxShownReply) shown = shown.substr(0, kMaxShownReply - 3) + "...";
  return shown;
}

}  // namespace tarvex
