// The login dialogue over real sockets against a scripted PBX: what the link
// answers, byte for byte, and which state it reports.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "LinkHarness.h"
#include "ScriptedPbx.h"

namespace tarvex::test {
namespace {

struct LoginCase {
  const char* name;
  std::vector<PbxStep> script;
  std::string login;
  std::string password;
  int32_t expectedState;
  std::string expectedSent;
};

std::vector<PbxStep> Dialogue(const std::string& loginPrompt, const std::string& passwordPrompt,
                              const std::string& reply) {
  std::vector<PbxStep> s = {SendStep(loginPrompt), AwaitLinesStep(1), SendStep(passwordPrompt),
                            AwaitLinesStep(2)};
  if (!reply.empty()) s.push_back(SendStep(reply));
  return s;
}

const LoginCase kCases[] = {
    {"UpperCasePrompts", Dialogue("\r\nSMDR PORT\r\nLOGIN:", "\r\nPASSWORD:", "\r\nOK\r\n"), "smdr", "s3cret",
     kLinkConnected, "smdr\r\ns3cret\r\n"},
    {"LowerCasePrompts", Dialogue("login:", "password:", "\r\nwelcome\r\n"), "smdr", "pw", kLinkConnected,
     "smdr\r\npw\r\n"},
    {"MixedCasePromptsWithBlanks", Dialogue("\r\nLoGiN: ", "\r\nPassWord: ", "\r\nready\r\n"), "a", "b",
     kLinkConnected, "a\r\nb\r\n"},
    {"DashAloneIsTheLoginPrompt", Dialogue("\r\n-", "Password:", "\r\n"), "a", "b", kLinkConnected,
     "a\r\nb\r\n"},
    {"SilentAfterPasswordIsSuccess", Dialogue("login:", "Password:", ""), "a", "b", kLinkConnected,
     "a\r\nb\r\n"},
    {"EmptyLoginAndPasswordSendCrLfAlone", Dialogue("login:", "Password:", "\r\nOK\r\n"), "", "",
     kLinkConnected, "\r\n\r\n"},
    {"WrongPassword", Dialogue("login:", "Password:", "\r\nWRONG PASSWORD\r\n"), "a", "b", kLinkLoginFailed,
     "a\r\nb\r\n"},
    {"WrongInLowerCase", Dialogue("login:", "Password:", "\r\nwrong\r\n"), "a", "b", kLinkLoginFailed,
     "a\r\nb\r\n"},
    {"BadInsideALongerWord", Dialogue("login:", "Password:", "\r\nWelcome to Sinbad Hotel\r\n"), "a", "b",
     kLinkLoginFailed, "a\r\nb\r\n"},
    {"BytesOfAnyValueInTheLogin", Dialogue("login:", "Password:", "\r\nOK\r\n"), "n\xe4me",
     std::string("p\x01w"), kLinkConnected, "n\xe4me\r\np\x01w\r\n"},
    // A prompt that never ends a chunk, or never comes, fails the login when its
    // window closes; what the PBX did not ask for is never sent.
    {"SilentPbxGetsNothing", {}, "a", "b", kLinkLoginFailed, ""},
    {"DashWithABlankIsNoPrompt", {SendStep("\r\n- ")}, "a", "b", kLinkLoginFailed, ""},
    {"LoginPromptFollowedByCrLf", {SendStep("\r\nLOGIN:\r\n")}, "a", "b", kLinkLoginFailed, ""},
    {"NoPasswordPromptKeepsThePassword",
     {SendStep("login:"), AwaitLinesStep(1)},
     "a",
     "b",
     kLinkLoginFailed,
     "a\r\n"},
    {"PasswordPromptFollowedByCrLf",
     {SendStep("login:"), AwaitLinesStep(1), SendStep("\r\nPASSWORD:\r\n")},
     "a",
     "b",
     kLinkLoginFailed,
     "a\r\n"},
};

// Names the case in test output instead of its bytes.
void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << c.name;
}

class LoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginTest, AnswersThePromptsAndReportsTheOutcome) {
  const LoginCase& c = GetParam();
  ScriptedPbx pbx(c.script);
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, c.login, c.password));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<int32_t>{kLinkConnecting, c.expectedState}));
  EXPECT_TRUE(h.link.IsOpen());
  EXPECT_EQ(h.link.IsConnected(), c.expectedState == kLinkConnected);

  // The dialogue's bytes stay out of the stream; what follows passes, whatever the outcome.
  const std::string record("CALL\0\xff\r\n", 8);
  ASSERT_TRUE(pbx.SendNow(record));
  ASSERT_TRUE(h.WaitData(record.size()));
  EXPECT_EQ(h.Data(), record);

  h.link.Close();
  EXPECT_FALSE(h.link.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return pbx.Ended(); }));
  // Nothing but the two answers ever went to the PBX.
  EXPECT_EQ(pbx.Received(), c.expectedSent);
}

INSTANTIATE_TEST_SUITE_P(Dialogues, LoginTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginWindowTest, PromptSplitOverTwoChunksIsNotRecognised) {
  ScriptedPbx pbx({SendStep("\r\nLOG"), PauseStep(400), SendStep("IN:")});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "a", "b"));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<int32_t>{kLinkConnecting, kLinkLoginFailed}));
  // The failed login keeps the connection and passes its data on.
  EXPECT_TRUE(h.link.IsOpen());
  EXPECT_FALSE(h.link.IsConnected());
  ASSERT_TRUE(pbx.SendNow("DATA\r\n"));
  ASSERT_TRUE(h.WaitData(6));
  EXPECT_EQ(h.Data(), "DATA\r\n");
  h.link.Close();
  ASSERT_TRUE(WaitUntil([&] { return pbx.Ended(); }));
  EXPECT_EQ(pbx.Received(), "");
  EXPECT_EQ(pbx.Accepted(), 1);
}

TEST(LoginWindowTest, FloodInsteadOfAPromptFailsInItsWindowAndPassesTheRestUnchanged) {
  // Bytes of every value but the line delimiters, the dash and the colon: no chunk of
  // it can end in a prompt.
  std::string flood;
  for (int i = 0; flood.size() < 200000; ++i) {
    const char c = static_cast<char>((i * 131 + i / 256) & 0xff);
    if (c != '\r' && c != '\n' && c != 3 && c != 4 && c != 21 && c != '-' && c != ':') flood += c;
  }
  ScriptedPbx pbx({SendStep(flood)});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "a", "b"));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<int32_t>{kLinkConnecting, kLinkLoginFailed}));
  // What the dialogue did not read reaches the consumers unchanged and in order.
  ASSERT_TRUE(pbx.SendNow("END"));
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.Data().ends_with("END"); }));
  const std::string passed = h.Data().substr(0, h.Data().size() - 3);
  EXPECT_TRUE(flood.ends_with(passed)) << passed.size() << " bytes passed";
  // The dialogue takes at most 256 bytes per 100 ms of its 3000 ms window.
  EXPECT_GE(passed.size(), flood.size() - 31 * 256);
  h.link.Close();
  ASSERT_TRUE(WaitUntil([&] { return pbx.Ended(); }));
  EXPECT_EQ(pbx.Received(), "");
  EXPECT_EQ(pbx.Accepted(), 1);
}

TEST(LoginWindowTest, PbxClosingDuringTheDialogueFailsTheLoginAndIsReconnected) {
  ScriptedPbx pbx({SendStep("login:"), AwaitLinesStep(1), CloseStep()});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "name", "pw"));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(3));
  EXPECT_EQ(h.states[0], kLinkConnecting);
  EXPECT_EQ(h.states[1], kLinkLoginFailed);
  EXPECT_EQ(h.states[2], kLinkConnecting);
  EXPECT_EQ(pbx.Received(0), "name\r\n");
  ASSERT_TRUE(WaitUntil([&] { return pbx.Accepted() >= 2; }));
  h.link.Close();
}

}  // namespace
}  // namespace tarvex::test
