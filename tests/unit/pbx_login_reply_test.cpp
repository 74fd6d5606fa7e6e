// The test of the PBX's reply to the password: the dialogue's 256-byte buffer, read
// up to its first NUL and never past 255 bytes, must not hold WRONG or BAD in any case.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "pbx/PbxLogin.h"

namespace tarvex {
namespace {

// A buffer as the dialogue leaves it: text at its start over older bytes.
std::array<char, kLoginBufferSize> Buffer(const std::string& text, char rest) {
  std::array<char, kLoginBufferSize> buffer;
  buffer.fill(rest);
  text.copy(buffer.data(), std::min(text.size(), buffer.size()));
  return buffer;
}

TEST(LoginReplyTest, RejectsWrongOrBadBeforeTheFirstNulOnly) {
  struct Case {
    const char* name;
    std::string text;
    char rest;
    bool accepted;
  };
  const Case cases[] = {
      {"a plain welcome", "SMDR output on\r\n", '\0', true},
      {"WRONG", "Wrong password\r\n", '\0', false},
      {"bad in lower case", "login: bad\r\n", '\0', false},
      {"the word split by CR LF is no match", "BA\r\nD", '\0', true},
      {"after a NUL: not read", std::string("OK\0WRONG", 8), '\0', true},
      {"an older chunk's BAD behind a short reply", "OK\r\n" + std::string("BAD"), '\0', false},
      {"no NUL at all: 255 bytes read", std::string(252, 'x') + "BAD", 'x', false},
      {"byte 255 is never read", std::string(253, 'x') + "BA", 'D', true},
      {"an empty reply", "", '\0', true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = Buffer(c.text, c.rest);
    EXPECT_EQ(IsLoginReplyAccepted(buffer.data()), c.accepted);
  }
}

}  // namespace
}  // namespace tarvex
