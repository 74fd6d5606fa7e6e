// The texts of the login dialogue: the last line of a chunk, the two prompt tests,
// and the link settings made from the program's settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "pbx/PbxLinkSettings.h"
#include "pbx/PbxLogin.h"

namespace tarvex {
namespace {

// Passing the chunk's own length keeps bytes after a NUL in the search: a, NUL, b goes in as three
// bytes.
std::string Last(const std::string& chunk) {
  return LastLine(chunk.data(), static_cast<int>(chunk.size()));
}

TEST(LastLineTest, TakesTheBytesAfterTheLastDelimiter) {
  struct Case {
    const char* name;
    std::string chunk;
    std::string expected;
  };
  // The control bytes are joined to the b at run time because a hex escape takes in the hex digits
  // that follow it: "\x03b" would be the single byte 0x3b.
  const Case cases[] = {
      {"no delimiter: the whole chunk", "login:", "login:"},
      {"after CR LF", "Welcome\r\nlogin:", "login:"},
      {"delimiter last: empty", "login:\r\n", ""},
      {"after a lone CR", "x\rPassword:", "Password:"},
      {"after ETX", std::string("a\x03") + "b", "b"},
      {"after EOT", std::string("a\x04") + "b", "b"},
      {"after NAK", std::string("a\x15") + "b", "b"},
      {"NUL is not a delimiter", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"only the last delimiter counts", "1\r\n2\n3\r-", "-"},
      {"empty chunk", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Last(c.chunk), c.expected);
  }
}

TEST(LastLineTest, LooksOnlyAtTheFirstNBytes) {
  const char buffer[] = "OLD\r\nlogin:STALE";
  // OLD, CR LF and login: make 3 + 2 + 6 = 11 bytes, so STALE lies beyond the count and must not
  // show. A count of zero or below gives an empty line.
  EXPECT_EQ(LastLine(buffer, 11), "login:");
  EXPECT_EQ(LastLine(buffer, 0), "");
  EXPECT_EQ(LastLine(buffer, -1), "");
}

TEST(PromptTest, LoginAndPasswordPromptsInAnyCase) {
  struct Case {
    const char* chunk;
    bool login;
    bool password;
  };
  // The word needs its colon, but text before it and a space after it do no harm. The hyphen must
  // be the whole line, so "- " and "--" fail. A line holding both words passes both tests, so the
  // two answers do not exclude each other.
  const Case cases[] = {
      {"LOGIN:", true, false},
      {"login:", true, false},
      {"Please LoGiN: ", true, false},
      {"\r\n-", true, false},
      {"-", true, false},
      {"- ", false, false},
      {" -", false, false},
      {"--", false, false},
      {"login:\r\n", false, false},
      {"LOG", false, false},
      {"IN:", false, false},
      {"login", false, false},
      {"PASSWORD:", false, true},
      {"password:", false, true},
      {"Enter PassWord: ", false, true},
      {"Password:\r\n", false, false},
      {"PASS", false, false},
      {"login: password:", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    // A prompt followed by CR LF leaves an empty last line, which is why "login:\r\n" counts as no
    // prompt.
    const std::string line = Last(c.chunk);
    EXPECT_EQ(IsLoginPrompt(line), c.login);
    EXPECT_EQ(IsPasswordPrompt(line), c.password);
  }
}

TEST(ShownLoginReplyTest, PrintableTrimmedAndBounded) {
  struct Case {
    const char* name;
    std::string reply;
    std::string shown;
  };
  const std::string longReply = "Wrong password " + std::string(300, 'x');
  const Case cases[] = {
      {"a plain refusal", "Wrong password", "Wrong password"},
      {"line breaks and tabs become one space, the ends are trimmed", "\r\n Bad login\r\n\tretry\r\n",
       "Bad login retry"},
      {"control bytes and bytes past ASCII", std::string("Bad\x01\x1b[0m pass\xc3\xa9"), "Bad [0m pass??"},
      {"nothing", "", "(no text)"},
      {"a NUL is a control byte like the others", std::string("Bad\0login", 9), "Bad login"},
      {"only line breaks", "\r\n\r\n", "(no text)"},
      {"cut to the limit", longReply, "Wrong password " + std::string(kMaxShownReply - 3 - 15, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = ShownLoginReply(c.reply);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), kMaxShownReply);
  }
}

TEST(MakePbxLinkSettingsTest, CutsTextsAndFixesThePause) {
  // At 300 characters each text is over the limit and keeps its first 255; the L and P at the end
  // fall away.
  const std::string longText(300, 'x');
  const PbxLinkSettings p =
      MakePbxLinkSettings(longText, 65536 + 23, true, longText + "L", longText + "P", true, 15);
  EXPECT_EQ(p.host, std::string(255, 'x'));
  EXPECT_EQ(p.login, std::string(255, 'x'));
  EXPECT_EQ(p.password, std::string(255, 'x'));
  // The port is kept as given: narrowed to 16 bits, 65559 would turn into 23.
  EXPECT_EQ(p.port, 65536 + 23);
  EXPECT_TRUE(p.loginRequired);
  EXPECT_TRUE(p.reconnectWhenIdle);
  EXPECT_EQ(p.pauseMs, 3000);
  EXPECT_EQ(p.idleMinutes, 15.0);

  const PbxLinkSettings q = MakePbxLinkSettings("pbx.local", 23, false, "", "", false, 0);
  EXPECT_EQ(q.host, "pbx.local");
  EXPECT_FALSE(q.loginRequired);
  EXPECT_FALSE(q.reconnectWhenIdle);
  EXPECT_EQ(q.idleMinutes, 0.0);
  // The pause is not among the arguments, so it is 3000 here as well, whatever the other settings
  // are.
  EXPECT_EQ(q.pauseMs, 3000);
}

}  // namespace
}  // namespace tarvex
