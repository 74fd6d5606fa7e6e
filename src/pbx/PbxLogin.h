#pragma once
// The pure rules of the PBX's login dialogue: which text is a prompt, and whether the
// reply to the password accepts the login.

#include <cstddef>
#include <string>

namespace tarvex {

// The dialogue reads into one buffer of this size.
constexpr int kLoginBufferSize = 256;

// The text after the last CR, LF, ETX, EOT or NAK among the first n bytes; all n
// bytes when there is none; empty when n <= 0.
std::string LastLine(const char* buffer, int n);
// "-" alone, or a text containing "LOGIN:", in any letter case.
bool IsLoginPrompt(const std::string& text);
// A text containing "PASSWORD:", in any letter case.
bool IsPasswordPrompt(const std::string& text);
// The PBX's reply to the password, in the dialogue's 256-byte buffer: the bytes up to
// the first NUL, at most 255, must not contain WRONG or BAD in any letter case.
bool IsLoginReplyAccepted(const char* buffer256);
// The reply in that buffer as a system-log line may show it: its bytes up to the first
// NUL, line breaks, tabs and other control bytes as single spaces, bytes outside
// printable ASCII as '?', trimmed, and cut to kMaxShownReply characters ("..." ends a
// cut one). Never empty: a reply of nothing shows as "(no text)".
constexpr std::size_t kMaxShownReply = 120;
std::string ShownLoginReply(const char* buffer256);

}  // namespace tarvex
