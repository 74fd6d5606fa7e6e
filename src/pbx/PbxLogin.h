#pragma once
// The pure text rules of the PBX's login dialogue: which text is a prompt, which words
// in the PBX's reply to the password refuse the login, and how a reply is shown.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// The words that refuse a login when the PBX's reply holds one, in any letter case, as
// the setting [PBX] LoginRefusedWords writes them. "FAIL" is not among them: a
// successful login's "last failed login" notice may hold it.
inline constexpr const char* kDefaultLoginRefusedWords = "WRONG,BAD,INCORRECT,DENIED,INVALID";

// The text after the last CR, LF, ETX, EOT or NAK among the first n bytes; all n
// bytes when there is none; empty when n <= 0.
std::string LastLine(const char* buffer, int n);
// CR, LF, ETX, EOT or NAK: the bytes that end a line of the dialogue.
bool IsLoginLineEnd(char c);
// "-" alone, or a text containing "LOGIN:", in any letter case.
bool IsLoginPrompt(const std::string& text);
// A text containing "PASSWORD:", in any letter case.
bool IsPasswordPrompt(const std::string& text);
// The words of a LoginRefusedWords value: split at commas, blanks around each trimmed,
// upper-cased (ASCII), empty ones left out.
std::vector<std::string> ParseLoginRefusedWords(const std::string& text);
// Whether reply holds one of words (upper-case, as ParseLoginRefusedWords gives them)
// in any letter case, anywhere, also inside a longer word.
bool IsLoginRefusal(std::string_view reply, const std::vector<std::string>& words);
// A reply as a system-log line may show it: line breaks, tabs and other control bytes
// as single spaces, bytes outside printable ASCII as '?', trimmed, and cut to
// kMaxShownReply characters ("..." ends a cut one). Never empty: a reply of nothing
// shows as "(no text)".
constexpr std::size_t kMaxShownReply = 120;
std::string ShownLoginReply(std::string_view reply);

}  // namespace tarvex
