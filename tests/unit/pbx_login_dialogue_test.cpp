// The login dialogue as a stream: what it asks to answer, how it ends and which bytes
// are left to the stream, for every way the exchange's bytes may be split into reads.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pbx/LoginDialogue.h"
#include "pbx/PbxLogin.h"

namespace tarvex {
namespace {

// What came of a dialogue: its result, the answers in order, the stream's bytes.
struct Played {
  LoginResult result;
  std::string answers;  // 'L' and 'P'
  // Bytes the dialogue did not take once it was done, in their order of arrival.
  std::string stream;
  bool operator==(const Played&) const = default;
};

// GoogleTest prints failed comparisons through this operator. Only the stream's size is written,
// as a stream here can be close to a megabyte.
std::ostream& operator<<(std::ostream& os, const Played& p) {
  return os << "outcome " << static_cast<int>(p.result.outcome) << " end " << static_cast<int>(p.result.end)
            << " reply \"" << p.result.reply << "\" answers " << p.answers << " stream " << p.stream.size()
            << " bytes";
}

// Plays the exchange's steps (each sent only after the answer to the one before, as a
// PBX waits for it) in reads cut by readSizes(step, offset); the input ends after the
// last step.
Played Play(const std::vector<std::string>& steps, const std::function<size_t(size_t, size_t)>& readSize) {
  LoginDialogue dialogue(ParseLoginRefusedWords(kDefaultLoginRefusedWords));
  Played played;
  for (size_t s = 0; s < steps.size(); ++s) {
    const std::string& step = steps[s];
    size_t at = 0;
    while (at < step.size()) {
      // At least one byte, so that the loop moves on, and at most what is left of the step.
      const size_t n = std::min(std::max<size_t>(readSize(s, at), 1), step.size() - at);
      const std::string_view read(step.data() + at, n);
      at += n;
      // A finished dialogue takes nothing more, so later reads go to the stream whole.
      if (dialogue.Done()) {
        played.stream.append(read);
        continue;
      }
      const LoginDialogue::Taken taken = dialogue.Take(read);
      if (taken.answer == LoginDialogue::Answer::kLogin) played.answers += 'L';
      if (taken.answer == LoginDialogue::Answer::kPassword) played.answers += 'P';
      // The read that ends the dialogue may carry more than it needed. With "OK\r" and records in
      // one read, taken.bytes marks where the records begin.
      if (dialogue.Done()) played.stream.append(read.substr(taken.bytes));
    }
    // Nobody answered: the exchange asks no more.
    if (played.answers.size() < std::min<size_t>(s + 1, 2) && s + 1 < steps.size()) break;
  }
  // This ends only a dialogue that is still open. One that is already done keeps its result, which
  // is why cases with a full reply line still expect kAnswered.
  dialogue.InputEnded();
  played.result = dialogue.Result();
  return played;
}

Played Whole(const std::vector<std::string>& steps) {
  // Larger than any step, so Play cuts it down to the step's own size and each step arrives in one
  // read.
  return Play(steps, [](size_t, size_t) { return size_t(1) << 30; });
}

// Must stay above kDialogues, whose initialiser copies it: objects of one file are initialised in
// the order they are defined.
const std::string kRecords =
    "REC0001 01/04 01:02 BADEN-BADEN 0049 7221 123456\r\nREC0002 01/04 01:03 201\r\n";

// The first step leads up to the login prompt, the second follows the login answer and the third
// the password answer. An exchange that ends early has fewer steps.
struct DialogueCase {
  const char* name;
  std::vector<std::string> steps;
  Played expected;
};

// Some lengths depend on the dialogue's bounds. 3000 'x' and the prompt after them must fit in
// kMaxPromptBytes, while 5000 'z' must exceed it, so a change of that bound may need new lengths
// here. In the reply cases the bound cuts the text: of kMaxReplyBytes + 10 'y', the last ten go to
// the stream ahead of the records.
const DialogueCase kDialogues[] = {
    {"reply and records",
     {"\r\nSMDR\r\nLogin:", "\r\nPassword:", "\r\nLogin OK\r\n" + kRecords},
     {{LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"}, "LP", kRecords}},
    {"the dash prompt and an LF reply",
     {"\r\n-", "smdr\r\nPASSWORD:", "Welcome\n" + kRecords},
     {{LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Welcome"}, "LP", kRecords}},
    {"a prompt's blank after the answer went, then the reply",
     {"Login: ", "Password: ", "\r\n  Welcome \r\n" + kRecords},
     {{LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Welcome "}, "LP", kRecords}},
    {"a CR alone ends the reply",
     {"login:", "password:", "OK\r" + kRecords},
     {{LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "OK"}, "LP", kRecords}},
    {"a refusal followed by records",
     {"login:", "password:", "\r\n\r\nLogin incorrect\r\n" + kRecords},
     {{LoginOutcome::kRefused, LoginStepEnd::kAnswered, "Login incorrect"}, "LP", kRecords}},
    {"a refusal and the hang-up before its line end",
     {"login:", "password:", "\r\nACCESS DENIED"},
     {{LoginOutcome::kRefused, LoginStepEnd::kInputEnded, "ACCESS DENIED"}, "LP", ""}},
    {"a welcome and the hang-up before its line end",
     {"login:", "password:", "\r\nWelcome"},
     {{LoginOutcome::kEnded, LoginStepEnd::kInputEnded, "Welcome"}, "LP", ""}},
    {"records before the login prompt",
     {kRecords + "login:", "password:", "OK\r\n"},
     {{LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "OK"}, "LP", ""}},
    {"a reply without a line end in its bound",
     {"login:", "password:", std::string(LoginDialogue::kMaxReplyBytes + 10, 'y') + kRecords},
     {{LoginOutcome::kLoggedIn, LoginStepEnd::kByteBound, std::string(LoginDialogue::kMaxReplyBytes, 'y')},
      "LP",
      std::string(10, 'y') + kRecords}},
    {"blank lines count towards the reply's bound",
     {"login:", "password:", std::string(LoginDialogue::kMaxReplyBytes, '\n') + "BAD\r\n"},
     {{LoginOutcome::kLoggedIn, LoginStepEnd::kByteBound, ""}, "LP", "BAD\r\n"}},
    {"a prompt of 1 MB without a line end",
     {std::string(1 << 20, 'x')},
     {{LoginOutcome::kNoLoginPrompt, LoginStepEnd::kByteBound, ""},
      "",
      std::string((1 << 20) - LoginDialogue::kMaxPromptBytes, 'x')}},
    {"a password prompt that never comes",
     {"login:", std::string(5000, 'z')},
     {{LoginOutcome::kNoPasswordPrompt, LoginStepEnd::kByteBound, ""},
      "L",
      std::string(5000 - LoginDialogue::kMaxPromptBytes, 'z')}},
    {"a long last line: its newest bytes hold the prompt",
     {std::string(3000, 'x') + "LOGIN:", "PASSWORD:", "\r\n"},
     {{LoginOutcome::kEnded, LoginStepEnd::kInputEnded, ""}, "LP", ""}},
    {"a hang-up before the login prompt",
     {"Welcome\r\nLOG"},
     {{LoginOutcome::kEnded, LoginStepEnd::kInputEnded, ""}, "", ""}},
};

class DialogueSplitTest : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(DialogueSplitTest, EveryWayOfSplittingTheReadsEndsAsTheWholeDoes) {
  const DialogueCase& c = GetParam();
  // Checked first and with ASSERT: if the uncut exchange is already wrong, the cuts below would
  // only repeat the failure.
  ASSERT_EQ(Whole(c.steps), c.expected);
  EXPECT_EQ(Play(c.steps, [](size_t, size_t) { return size_t(1); }), c.expected) << "one byte a read";
  // Read sizes vary between 1 and 13 with the offset: reads start at 0, 1, 3, 7, 15 and take 1, 2,
  // 4, 8 and 3 bytes.
  EXPECT_EQ(Play(c.steps, [](size_t, size_t at) { return 1 + at % 13; }), c.expected) << "serial-sized reads";
  // Each step cut once, at every place (a megabyte's steps at a few of them).
  for (size_t s = 0; s < c.steps.size(); ++s) {
    const size_t size = c.steps[s].size();
    // Each cut replays the exchange from its start, so trying every place in a megabyte would take
    // far too long. For 1048576 bytes the stride is 149796, which gives eight cuts, from 1 to
    // 1048573.
    const size_t stride = size > 10000 ? size / 7 : 1;
    for (size_t cut = 1; cut < size; cut += stride) {
      const Played split = Play(c.steps, [&](size_t step, size_t at) {
        // In the chosen step the first read ends exactly at the cut and the second takes the rest;
        // the other steps arrive whole.
        return step == s && at < cut ? cut - at : size_t(1) << 30;
      });
      ASSERT_EQ(split, c.expected) << "step " << s << " cut at " << cut;
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// so two case names may not differ in punctuation alone. The cast to unsigned char is needed
// because isalnum is undefined for negative values.
INSTANTIATE_TEST_SUITE_P(Dialogues, DialogueSplitTest, ::testing::ValuesIn(kDialogues), [](const auto& info) {
  std::string name;
  for (const char ch : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(LoginDialogueTest, AWindowThatClosesEndsItsStep) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // taken before the window closes
    LoginResult result;
  };
  // The outcome depends on the step that was open. A missing prompt has its own outcome, silence
  // after the password counts as logged in, and a partial reply is searched for refusal words as
  // it stands. After "OK\r" the reply is complete and only a possible LF is awaited, so the end is
  // kAnswered and not kWindowClosed.
  const Case cases[] = {
      {"no login prompt", {"Welcome\r\n"}, {LoginOutcome::kNoLoginPrompt, LoginStepEnd::kWindowClosed, ""}},
      {"no password prompt",
       {"login:", "smdr\r\n"},
       {LoginOutcome::kNoPasswordPrompt, LoginStepEnd::kWindowClosed, ""}},
      {"no reply: a success",
       {"login:", "password:"},
       {LoginOutcome::kLoggedIn, LoginStepEnd::kWindowClosed, ""}},
      {"a reply without its line end, judged as it came",
       {"login:", "password:", "\r\nInvalid pass"},
       {LoginOutcome::kRefused, LoginStepEnd::kWindowClosed, "Invalid pass"}},
      {"the wait for an LF after the reply's CR",
       {"login:", "password:", "OK\r"},
       {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginDialogue dialogue(ParseLoginRefusedWords(kDefaultLoginRefusedWords));
    // While it is not done, the dialogue takes every byte it is given; none is left for the
    // stream.
    for (const std::string& bytes : c.before) EXPECT_EQ(dialogue.Take(bytes).bytes, bytes.size());
    EXPECT_FALSE(dialogue.Done());
    dialogue.WindowClosed();
    EXPECT_TRUE(dialogue.Done());
    EXPECT_EQ(dialogue.Result(), c.result);
    // Once done, it takes nothing more.
    EXPECT_EQ(dialogue.Take("more").bytes, 0u);
  }
}

TEST(LoginDialogueTest, AnEchoOfThePasswordIsNoReply) {
  struct Case {
    const char* name;
    std::string reply;
    LoginResult result;
  };
  // Only a whole line that matches the password, or a line of stars, is skipped as an echo, and
  // the next line is then the reply. The blank before the stars does not matter. One extra
  // character makes the line a reply of its own.
  const Case cases[] = {
      {"echoed as itself",
       "s3cret\r\nLogin incorrect\r\n",
       {LoginOutcome::kRefused, LoginStepEnd::kAnswered, "Login incorrect"}},
      {"echoed as stars",
       " ******\r\nLogin OK\r\n",
       {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "Login OK"}},
      {"a line that only holds it is no echo",
       "s3cret!\r\n",
       {LoginOutcome::kLoggedIn, LoginStepEnd::kAnswered, "s3cret!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginDialogue dialogue(ParseLoginRefusedWords(kDefaultLoginRefusedWords), "s3cret");
    dialogue.Take("login:");
    dialogue.Take("password:");
    // Byte by byte, the start of an echo looks just like the start of a reply, so the line can be
    // judged only at its end. The view points at the loop variable and is valid only during the
    // call.
    for (const char ch : c.reply) dialogue.Take(std::string_view(&ch, 1));
    dialogue.WindowClosed();
    EXPECT_EQ(dialogue.Result(), c.result) << dialogue.Result().reply;
  }
}

TEST(LoginDialogueTest, TheRefusalWordsAreTheOnesGiven) {
  // The given words replace the default ones. Both replies begin with "Wrong password", and only
  // the one that also holds the given word is refused, so the word decides wherever it stands in
  // the line.
  LoginDialogue dialogue(ParseLoginRefusedWords("verweigert"));
  dialogue.Take("login:");
  dialogue.Take("password:");
  dialogue.Take("Wrong password? Zugang verweigert\r\n");
  EXPECT_EQ(dialogue.Result().outcome, LoginOutcome::kRefused);
  LoginDialogue other(ParseLoginRefusedWords("verweigert"));
  other.Take("login:");
  other.Take("password:");
  other.Take("Wrong password\r\n");
  EXPECT_EQ(other.Result().outcome, LoginOutcome::kLoggedIn);
}

}  // namespace
}  // namespace tarvex
