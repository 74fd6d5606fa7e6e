// The login dialogue over real sockets against a scripted PBX, and over a
// pseudo-terminal at a serial line's pace: what the link answers, byte for byte, which
// state it reports, and which bytes it hands on.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LinkHarness.h"
#include "PtyPair.h"
#include "ScriptedPbx.h"
#include "pbx/LoginDialogue.h"
#include "pbx/LoginSession.h"

namespace tarvex::test {
namespace {

struct LoginCase {
  const char* name;
  std::vector<PbxStep> script;
  std::string login;
  std::string password;
  LinkState expectedState;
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
     LinkState::kConnected, "smdr\r\ns3cret\r\n"},
    {"LowerCasePrompts", Dialogue("login:", "password:", "\r\nwelcome\r\n"), "smdr", "pw",
     LinkState::kConnected, "smdr\r\npw\r\n"},
    {"MixedCasePromptsWithBlanks", Dialogue("\r\nLoGiN: ", "\r\nPassWord: ", "\r\nready\r\n"), "a", "b",
     LinkState::kConnected, "a\r\nb\r\n"},
    {"DashAloneIsTheLoginPrompt", Dialogue("\r\n-", "Password:", "\r\n"), "a", "b", LinkState::kConnected,
     "a\r\nb\r\n"},
    {"SilentAfterPasswordIsSuccess", Dialogue("login:", "Password:", ""), "a", "b", LinkState::kConnected,
     "a\r\nb\r\n"},
    {"EmptyLoginAndPasswordSendCrLfAlone", Dialogue("login:", "Password:", "\r\nOK\r\n"), "", "",
     LinkState::kConnected, "\r\n\r\n"},
    {"WrongPassword", Dialogue("login:", "Password:", "\r\nWRONG PASSWORD\r\n"), "a", "b",
     LinkState::kLoginFailed, "a\r\nb\r\n"},
    {"WrongInLowerCase", Dialogue("login:", "Password:", "\r\nwrong\r\n"), "a", "b", LinkState::kLoginFailed,
     "a\r\nb\r\n"},
    {"BadInsideALongerWord", Dialogue("login:", "Password:", "\r\nWelcome to Sinbad Hotel\r\n"), "a", "b",
     LinkState::kLoginFailed, "a\r\nb\r\n"},
    {"BytesOfAnyValueInTheLogin", Dialogue("login:", "Password:", "\r\nOK\r\n"), "n\xe4me",
     std::string("p\x01w"), LinkState::kConnected, "n\xe4me\r\np\x01w\r\n"},
    // A prompt that never ends a chunk, or never comes, fails the login when its
    // window closes; what the PBX did not ask for is never sent.
    {"SilentPbxGetsNothing", {}, "a", "b", LinkState::kLoginFailed, ""},
    {"DashWithABlankIsNoPrompt", {SendStep("\r\n- ")}, "a", "b", LinkState::kLoginFailed, ""},
    {"LoginPromptFollowedByCrLf", {SendStep("\r\nLOGIN:\r\n")}, "a", "b", LinkState::kLoginFailed, ""},
    {"NoPasswordPromptKeepsThePassword",
     {SendStep("login:"), AwaitLinesStep(1)},
     "a",
     "b",
     LinkState::kLoginFailed,
     "a\r\n"},
    {"PasswordPromptFollowedByCrLf",
     {SendStep("login:"), AwaitLinesStep(1), SendStep("\r\nPASSWORD:\r\n")},
     "a",
     "b",
     LinkState::kLoginFailed,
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
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, c.expectedState}));
  EXPECT_TRUE(h.link.IsOpen());
  EXPECT_EQ(h.link.IsConnected(), c.expectedState == LinkState::kConnected);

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

// Every split of the prompt, and one byte at a time: the prompt is looked for at the end
// of what has come so far, however the exchange's line hands it over.
TEST(LoginWindowTest, PromptsSplitAtEveryPositionAreRecognised) {
  const std::string loginPrompt = "\r\nSMDR PORT\r\nLogin:";
  const std::string passwordPrompt = "\r\nPassword:";
  struct Split {
    std::string name;
    std::vector<PbxStep> script;
  };
  std::vector<Split> splits;
  const auto dialogue = [&](std::vector<PbxStep> login, std::vector<PbxStep> password) {
    std::vector<PbxStep> script = std::move(login);
    script.push_back(AwaitLinesStep(1));
    script.insert(script.end(), password.begin(), password.end());
    script.push_back(AwaitLinesStep(2));
    script.push_back(SendStep("\r\nOK\r\nFIRST\r\n"));
    return script;
  };
  const auto splitAt = [](const std::string& text, size_t at) {
    return std::vector<PbxStep>{SendStep(text.substr(0, at)), PauseStep(20), SendStep(text.substr(at))};
  };
  for (size_t at = 1; at < loginPrompt.size(); ++at)
    splits.push_back({"login prompt split at " + std::to_string(at),
                      dialogue(splitAt(loginPrompt, at), {SendStep(passwordPrompt)})});
  for (size_t at = 1; at < passwordPrompt.size(); ++at)
    splits.push_back({"password prompt split at " + std::to_string(at),
                      dialogue({SendStep(loginPrompt)}, splitAt(passwordPrompt, at))});
  std::vector<PbxStep> login, password;
  for (const char c : loginPrompt) login.insert(login.end(), {SendStep(std::string(1, c)), PauseStep(1)});
  for (const char c : passwordPrompt)
    password.insert(password.end(), {SendStep(std::string(1, c)), PauseStep(1)});
  splits.push_back({"both one byte at a time", dialogue(login, password)});

  for (const Split& split : splits) {
    SCOPED_TRACE(split.name);
    ScriptedPbx pbx(split.script);
    LinkHarness h;
    h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "a", "b"));
    h.link.Open();
    ASSERT_TRUE(h.WaitStates(2));
    EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
    ASSERT_TRUE(h.WaitData(7));
    EXPECT_EQ(h.Data(), "FIRST\r\n");
    h.link.Close();
    ASSERT_TRUE(WaitUntil([&] { return pbx.Ended(); }));
    EXPECT_EQ(pbx.Received(), "a\r\nb\r\n");
  }
}

// What follows the reply's line end is the stream's, from the same write on; the
// reply is judged by its own line alone.
TEST(LoginReplyTest, EveryByteAfterTheReplysLineEndIsHandedOn) {
  std::string records;
  for (int i = 0; records.size() < 1060; ++i)
    records +=
        "REC" + std::to_string(1000 + i) + " 01/04 01:02 BADEN-BADEN 0049 7221 123456 WRONG NUMBER\r\n";
  records.resize(1060);
  struct Case {
    const char* name;
    std::vector<PbxStep> reply;  // after the password's line
    LinkState state;
    LoginResult result;
    std::string stream;  // what the sink gets before the test sends more
  };
  const Case cases[] = {
      {"reply and records in one write",
       {SendStep("\r\nLogin OK\r\n" + records)},
       LinkState::kConnected,
       {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"},
       records},
      {"LF alone ends the reply",
       {SendStep("Login OK\n" + records)},
       LinkState::kConnected,
       {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"},
       records},
      {"the LF of the reply's CR LF in the next read",
       {SendStep("\r\nLogin OK\r"), PauseStep(30), SendStep("\n" + records)},
       LinkState::kConnected,
       {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"},
       records},
      {"a CR alone ends the reply, the record follows later",
       {SendStep("Login OK\r"), PauseStep(250), SendStep(records)},
       LinkState::kConnected,
       {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"},
       records},
      {"a refusal with records after it",
       {SendStep("\r\nLogin incorrect\r\n" + records)},
       LinkState::kLoginFailed,
       {LoginOutcome::kRefused, LoginStepEnd::kAnswered, "Login incorrect"},
       records},
      {"a reply with no line end in its bound",
       {SendStep(std::string(300, 'x') + records)},
       LinkState::kConnected,
       {LoginOutcome::kLoggedIn, LoginStepEnd::kByteBound, std::string(256, 'x')},
       std::string(44, 'x') + records},
      {"a reply that stops without its line end",
       {SendStep("Welcome")},
       LinkState::kConnected,
       {LoginOutcome::kLoggedIn, LoginStepEnd::kWindowClosed, "Welcome"},
       ""},
      {"no reply at all",
       {},
       LinkState::kConnected,
       {LoginOutcome::kLoggedIn, LoginStepEnd::kWindowClosed, ""},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PbxStep> script = {SendStep("login:"), AwaitLinesStep(1), SendStep("Password:"),
                                   AwaitLinesStep(2)};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    ScriptedPbx pbx(script);
    LinkHarness h;
    h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "a", "b"));
    h.link.Open();
    ASSERT_TRUE(h.WaitStates(2));
    EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, c.state}));
    ASSERT_EQ(h.logins.size(), 1u);
    EXPECT_EQ(h.logins[0], c.result) << h.logins[0].reply;
    ASSERT_TRUE(h.WaitData(c.stream.size()));
    // Nothing else waits: the next bytes follow the stream's first at once.
    ASSERT_TRUE(pbx.SendNow("END\r\n"));
    ASSERT_TRUE(h.WaitData(c.stream.size() + 5));
    EXPECT_EQ(h.Data(), c.stream + "END\r\n");
    h.link.Close();
  }
}

// A refusal is named whether the exchange hangs up after its line end or before it,
// once per attempt; each attempt is a connection of its own.
TEST(LoginReplyTest, ARefusalIsNamedWhenTheExchangeHangsUpRightAfterIt) {
  struct Case {
    const char* name;
    std::string reply;
    LoginResult result;
  };
  const Case cases[] = {
      {"after its line end",
       "\r\nLogin incorrect: wrong password\r\n",
       {LoginOutcome::kRefused, LoginStepEnd::kAnswered, "Login incorrect: wrong password"}},
      {"before its line end",
       "\r\nACCESS DENIED",
       {LoginOutcome::kRefused, LoginStepEnd::kInputEnded, "ACCESS DENIED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPbx pbx({SendStep("login:"), AwaitLinesStep(1), SendStep("Password:"), AwaitLinesStep(2),
                     SendStep(c.reply), CloseStep()});
    LinkHarness h;
    h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 100, true, "a", "b"));
    h.link.Open();
    // Three attempts, and the ends of the first two.
    ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.states.size() >= 6 && h.drops.size() >= 2; }));
    // One result per attempt (the newest one's state may still be on its way).
    EXPECT_GE(h.logins.size(), h.Count(LinkState::kLoginFailed));
    EXPECT_LE(h.logins.size(), h.Count(LinkState::kLoginFailed) + 1);
    h.link.Close();
    for (size_t i = 0; i < 6; ++i)
      EXPECT_EQ(h.states[i], i % 2 == 0 ? LinkState::kConnecting : LinkState::kLoginFailed);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(h.logins[i], c.result) << h.logins[i].reply;
    EXPECT_EQ(h.drops[0], "");
    EXPECT_EQ(h.drops[1], "");
    ASSERT_TRUE(h.WaitReadersEnded());
    EXPECT_EQ(h.Data(), "");
  }
}

// The password never reaches the log through the reply: an exchange that echoes it
// shows "***" where it stood.
TEST(LoginReplyTest, ThePasswordInTheReplyIsMasked) {
  ScriptedPbx pbx({SendStep("login:"), AwaitLinesStep(1), SendStep("Password:"), AwaitLinesStep(2),
                   SendStep("\r\nBad password s3cret for smdr"), CloseStep()});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "smdr", "s3cret"));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  h.link.Close();
  ASSERT_EQ(h.logins.size(), 1u);
  EXPECT_EQ(h.logins[0],
            (LoginResult{LoginOutcome::kRefused, LoginStepEnd::kInputEnded, "Bad password *** for smdr"}));
}

// Before its login prompt, a few records are the dialogue's; a flood of them gives the
// dialogue up within its bound, and the rest of the flood is the stream.
TEST(LoginWindowTest, RecordsBeforeTheLoginPromptAreBoundedAndTheDialogueGoesOn) {
  ScriptedPbx pbx({SendStep("REC1 01/04 01:02 201\r\nREC2 01/04 01:03 202\r\n"), PauseStep(20),
                   SendStep("login:"), AwaitLinesStep(1), SendStep("Password:"), AwaitLinesStep(2),
                   SendStep("\r\nOK\r\nREC3\r\n")});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "a", "b"));
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
  ASSERT_TRUE(h.WaitData(6));
  EXPECT_EQ(h.Data(), "REC3\r\n");
  h.link.Close();
}

TEST(LoginWindowTest, AHugePromptWithoutALineEndGivesUpAtItsBoundAndPassesTheRest) {
  const std::string huge(1 << 20, 'x');
  ScriptedPbx pbx({SendStep(huge)});
  LinkHarness h;
  h.link.SetParams(LinkHarness::Params("127.0.0.1", pbx.Port(), 300, true, "a", "b"));
  const auto opened = SteadyClock::now();
  h.link.Open();
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kLoginFailed}));
  // Given up at the bound, not at the window's end.
  EXPECT_LT(SteadyClock::now() - opened, std::chrono::milliseconds(LoginSession::kPromptWindowMs));
  ASSERT_EQ(h.logins.size(), 1u);
  EXPECT_EQ(h.logins[0], (LoginResult{LoginOutcome::kNoLoginPrompt, LoginStepEnd::kByteBound, ""}));
  ASSERT_TRUE(h.WaitData(huge.size() - LoginDialogue::kMaxPromptBytes));
  EXPECT_EQ(h.Data(), huge.substr(LoginDialogue::kMaxPromptBytes));
  h.link.Close();
  EXPECT_EQ(pbx.Received(), "");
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
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kLoginFailed}));
  // What the dialogue did not read reaches the consumers unchanged and in order.
  ASSERT_TRUE(pbx.SendNow("END"));
  ASSERT_TRUE(PumpUntil(h.mainThread, [&] { return h.Data().ends_with("END"); }));
  const std::string passed = h.Data().substr(0, h.Data().size() - 3);
  EXPECT_TRUE(flood.ends_with(passed)) << passed.size() << " bytes passed";
  // The dialogue gives up once it took its bound without a prompt.
  EXPECT_EQ(passed.size(), flood.size() - LoginDialogue::kMaxPromptBytes);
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
  EXPECT_EQ(h.states[0], LinkState::kConnecting);
  EXPECT_EQ(h.states[1], LinkState::kLoginFailed);
  EXPECT_EQ(h.states[2], LinkState::kConnecting);
  EXPECT_EQ(pbx.Received(0), "name\r\n");
  ASSERT_TRUE(WaitUntil([&] { return pbx.Accepted() >= 2; }));
  h.link.Close();
}

// A serial line at 9600 baud hands over a few bytes a read: the exchange's side is
// written as such a line carries it, one character each 1.04 ms.
class PacedLine {
 public:
  explicit PacedLine(const PtyPair& pty) : pty_(pty) {}
  bool Write(const std::string& bytes) {
    const auto charTime = std::chrono::microseconds(1042);
    auto due = SteadyClock::now();
    for (const char c : bytes) {
      due += charTime;
      std::this_thread::sleep_until(due);
      if (!pty_.Write(std::string(1, c))) return false;
    }
    return true;
  }
  // What the program sent on the line, until it ends with tail.
  bool ReadUntilEnds(std::string& got, const std::string& tail) {
    return WaitUntil([&] {
      char buffer[256];
      pollfd p{pty_.master.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const ssize_t n = ::read(pty_.master.get(), buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
      }
      return got.ends_with(tail);
    });
  }

 private:
  const PtyPair& pty_;
};

TEST(SerialLoginTest, ADialogueAt9600BaudLogsInAndHandsOnEveryRecordAfterTheReply) {
  PtyPair pty;
  LinkHarness h;
  PbxLinkSettings params = LinkHarness::Params("", 0, 300, true, "SMDR", "secret");
  params.input = PbxInputKind::kSerial;
  params.serialDevice = pty.path;
  h.link.SetParams(params);
  h.link.Open();
  ASSERT_TRUE(WaitUntil([&] { return pty.Raw(); }));
  PacedLine line(pty);
  std::string sent;
  ASSERT_TRUE(line.Write("\r\nSMDR PORT 1\r\nLOGIN: "));
  ASSERT_TRUE(line.ReadUntilEnds(sent, "SMDR\r\n"));
  ASSERT_TRUE(line.Write("SMDR\r\nPASSWORD: "));
  ASSERT_TRUE(line.ReadUntilEnds(sent, "secret\r\n"));
  const std::string records =
      "03/14/24 09:12AM 252   02 01043307                       00:54'29            TR\r\n"
      "03/14/24 09:15AM 237   08 <I>048771738 A SCHMIDT    0'25 00:03'25            FW\r\n";
  ASSERT_TRUE(line.Write("\r\nLogin OK\r\n" + records));
  ASSERT_TRUE(h.WaitData(records.size()));
  EXPECT_EQ(h.Data(), records);
  ASSERT_TRUE(h.WaitStates(2));
  EXPECT_EQ(h.states, (std::vector<LinkState>{LinkState::kConnecting, LinkState::kConnected}));
  ASSERT_EQ(h.logins.size(), 1u);
  EXPECT_EQ(h.logins[0], (LoginResult{LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"}));
  EXPECT_EQ(sent, "SMDR\r\nsecret\r\n");
  h.link.Close();
}

}  // namespace
}  // namespace tarvex::test
