/*
 * Joins each cleaned chunk to what the memo already shows, then deletes lines from the top until
 * the rest fit its height. Whether the last shown text ended in a line feed is carried from one
 * call to the next, which is why chunk order matters.
 */
#include "logs/CallLog.h"

#include <cstdlib>
#include <vector>

#include "logs/UpdateBatch.h"

namespace tarvex {
namespace {

// A final LF ends the last line without starting an empty one.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

CallLog::CallLog(Memo& display) : display_(display) {}

std::string CallLog::Clean(std::string_view chunk) {
  std::string cleaned;
  cleaned.reserve(chunk.size());
  for (char c : chunk) {
    if (c == '\0') break;
    if (c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

void CallLog::Print(const std::string& chunk, bool afterGap) {
  // Set before the empty checks, so a gap reported without text still makes the next chunk start a
  // new line.
  if (afterGap) lastChunkEndedWithLf_ = true;
  if (chunk.empty()) return;
  const std::string cleaned = Clean(chunk);
  if (cleaned.empty()) return;

  UpdateBatch<Memo> batch(display_);
  std::vector<std::string> lines = SplitLines(cleaned);
  auto first = lines.begin();
  const int count = display_.LineCount();
  if (!lastChunkEndedWithLf_ && count > 0) {
    // Cleaned text that is not empty gives at least one line, so first is valid here. After
    // "ab\ncd", the chunk "ef\n" turns the last line into "cdef".
    display_.SetLine(count - 1, display_.Line(count - 1) + *first);
    ++first;
  }
  if (first != lines.end()) display_.AppendLines(std::vector<std::string>(first, lines.end()));
  lastChunkEndedWithLf_ = cleaned.back() == '\n';

  if (lineHeight_ == 0) {
    const long long charHeight = std::llabs(static_cast<long long>(display_.FontCharHeight()));
    // The sign of the font height is dropped and three tenths are added for spacing: -11 gives 14
    // pixels, so a display 100 pixels high keeps 7 lines.
    lineHeight_ = static_cast<int>(charHeight * 13 / 10);
  }
  // A font that reports no height leaves nothing to divide by: keep one line.
  int mostLines = lineHeight_ > 0 ? display_.Height() / lineHeight_ : 1;
  if (mostLines < 1) mostLines = 1;
  linesShown_ = mostLines;
  while (display_.LineCount() > mostLines) display_.DeleteFirstLine();
}

}  // namespace tarvex
