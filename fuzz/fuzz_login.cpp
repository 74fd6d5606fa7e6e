// Fuzzes the login dialogue's text checks: the last line of a received chunk, the
// login and password prompt tests, and the refusal words in the PBX's reply, each
// against a small reference written here from the rules.
//
// Input: byte 0 picks the length handed to LastLine (from -3 up to the whole
// buffer); the rest is the received buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "pbx/PbxLogin.h"

namespace {

using tarvex::fuzz::Show;

char RefUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Whether text, upper-cased, holds the upper-case needle anywhere.
bool RefContainsUpper(const std::string& text, const char* needle) {
  const size_t len = std::strlen(needle);
  if (text.size() < len) return false;
  for (size_t start = 0; start + len <= text.size(); ++start) {
    size_t i = 0;
    while (i < len && RefUpper(text[start + i]) == needle[i]) ++i;
    if (i == len) return true;
  }
  return false;
}

bool RefIsDelimiter(char c) {
  return c == 13 || c == 10 || c == 3 || c == 4 || c == 21;
}

// Forward scan: remember the last delimiter, return what follows it.
std::string RefLastLine(const char* buffer, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (RefIsDelimiter(buffer[i]))
      out.clear();
    else
      out.push_back(buffer[i]);
  }
  return out;
}

bool RefIsLoginPrompt(const std::string& text) {
  return (text.size() == 1 && text[0] == '-') || RefContainsUpper(text, "LOGIN:");
}

bool RefIsPasswordPrompt(const std::string& text) {
  return RefContainsUpper(text, "PASSWORD:");
}

bool RefReplyRefused(const std::string& reply) {
  for (const char* word : {"WRONG", "BAD", "INCORRECT", "DENIED", "INVALID"})
    if (RefContainsUpper(reply, word)) return true;
  return false;
}

void CheckPrompts(const std::string& text) {
  FUZZ_CHECK(tarvex::IsLoginPrompt(text) == RefIsLoginPrompt(text), Show(text));
  FUZZ_CHECK(tarvex::IsPasswordPrompt(text) == RefIsPasswordPrompt(text), Show(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 100000) return 0;
  const int m = static_cast<int>(size - 1);
  // An exact-size copy, so that a read past the chunk is caught.
  std::unique_ptr<char[]> chunk(new char[static_cast<size_t>(m == 0 ? 1 : m)]);
  std::memcpy(chunk.get(), data + 1, static_cast<size_t>(m));
  const int n = m - static_cast<int>(data[0] % static_cast<unsigned>(m + 4));

  const std::string last = tarvex::LastLine(chunk.get(), n);
  const std::string refLast = RefLastLine(chunk.get(), n);
  FUZZ_CHECK(last == refLast, "n=" + std::to_string(n) + " got " + Show(last) + " want " + Show(refLast));
  CheckPrompts(last);
  CheckPrompts(std::string(chunk.get(), static_cast<size_t>(m)));

  // The reply, as the dialogue hands it over, against the default words.
  static const std::vector<std::string> words =
      tarvex::ParseLoginRefusedWords(tarvex::kDefaultLoginRefusedWords);
  const std::string reply(chunk.get(), static_cast<size_t>(m));
  FUZZ_CHECK(tarvex::IsLoginRefusal(reply, words) == RefReplyRefused(reply), Show(reply));
  const std::string shown = tarvex::ShownLoginReply(reply);
  FUZZ_CHECK(!shown.empty() && shown.size() <= tarvex::kMaxShownReply, Show(shown));
  return 0;
}
