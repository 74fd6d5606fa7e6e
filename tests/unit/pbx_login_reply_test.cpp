// The words that refuse a login: how the setting's text is read, and which replies
// hold one of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbx/PbxLogin.h"

namespace tarvex {
namespace {

TEST(LoginRefusedWordsTest, TheSettingIsReadAsCommaSeparatedWordsInUpperCase) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {kDefaultLoginRefusedWords, {"WRONG", "BAD", "INCORRECT", "DENIED", "INVALID"}},
      {" wrong , Nicht erlaubt,\tbad\t", {"WRONG", "NICHT ERLAUBT", "BAD"}},
      {"", {}},
      {" , ,,", {}},
      {"refused,", {"REFUSED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLoginRefusedWords(c.text), c.words);
  }
}

TEST(LoginRefusedWordsTest, AReplyHoldingAWordInAnyCaseAnywhereRefuses) {
  const std::vector<std::string> words = ParseLoginRefusedWords(kDefaultLoginRefusedWords);
  struct Case {
    const char* reply;
    bool refused;
  };
  const Case cases[] = {
      {"SMDR output on", false},
      {"Login OK", false},
      {"Wrong password", true},
      {"Login incorrect", true},
      {"ACCESS DENIED", true},
      {"Invalid password", true},
      {"login: bad", true},
      {"Welcome to Sinbad Hotel", true},
      // A successful login's notice of an earlier failure is no refusal.
      {"Last failed login: Mon Jan 4 01:02:03", false},
      {"", false},
      {"BA D", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(IsLoginRefusal(c.reply, words), c.refused);
  }
  // The words are the setting's, and none refuses nothing.
  EXPECT_TRUE(IsLoginRefusal("Zugang verweigert", ParseLoginRefusedWords("verweigert")));
  EXPECT_FALSE(IsLoginRefusal("Wrong password", ParseLoginRefusedWords("verweigert")));
  EXPECT_FALSE(IsLoginRefusal("Wrong password", {}));
}

}  // namespace
}  // namespace tarvex
