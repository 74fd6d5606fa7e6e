#include "logs/CallLog.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "logs/UpdateBatch.h"

namespace tarvex {
namespace {

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut text to keep at most room bytes: room, or up to three bytes earlier so
// that a UTF-8 character is not split (invalid text is cut at room).
std::size_t CutAt(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  std::size_t cut = room;
  for (int back = 0; back < 3 && cut > 0 && IsContinuationByte(text[cut]); ++back) --cut;
  return IsContinuationByte(text[cut]) ? room : cut;
}

// The display lines of one text line, each at most kMaxLineLength bytes; an empty line
// is one empty display line.
void AddPieces(std::string_view line, std::vector<std::string>& pieces) {
  do {
    const std::size_t cut = CutAt(line, CallLog::kMaxLineLength);
    pieces.emplace_back(line.substr(0, cut));
    line.remove_prefix(cut);
  } while (!line.empty());
}

}  // namespace

std::string CallLog::Cleaner::Clean(std::string_view chunk) {
  std::string cleaned;
  cleaned.reserve(chunk.size());
  for (char c : chunk) {
    if (c == '\0') {
      afterCr_ = false;
      break;
    }
    if (c == '\r') {
      if (!afterCr_) cleaned.push_back('\n');
      afterCr_ = true;
      continue;
    }
    const bool endsCrLf = c == '\n' && afterCr_;
    afterCr_ = false;
    if (!endsCrLf) cleaned.push_back(c);
  }
  return cleaned;
}

CallLog::CallLog(Memo& display) : display_(display) {}

std::string CallLog::Clean(std::string_view chunk) {
  return Cleaner().Clean(chunk);
}

int CallLog::MostLines() {
  if (lineHeight_ == 0) {
    const long long charHeight = std::llabs(static_cast<long long>(display_.FontCharHeight()));
    lineHeight_ = static_cast<int>(charHeight * 13 / 10);
  }
  // A font that reports no height leaves nothing to divide by: keep one line.
  const int mostLines = lineHeight_ > 0 ? display_.Height() / lineHeight_ : 1;
  return std::max(mostLines, 1);
}

void CallLog::Print(const std::string& chunk, bool afterGap) {
  if (afterGap) lastChunkEndedWithLf_ = true;
  if (chunk.empty()) return;
  const std::string cleaned = cleaner_.Clean(chunk);
  if (cleaned.empty()) return;

  UpdateBatch<Memo> batch(display_);
  const int mostLines = MostLines();
  linesShown_ = mostLines;

  // The text's first line continues the display's open last line as far as a line
  // may grow; what does not fit, and every further line, becomes new display lines.
  std::string_view text(cleaned);
  if (text.back() == '\n') text.remove_suffix(1);  // a final LF starts no line
  const int count = display_.LineCount();
  std::size_t room = 0;
  const bool join = !lastChunkEndedWithLf_ && count > 0;
  if (join) room = kMaxLineLength - std::min(display_.Line(count - 1).size(), kMaxLineLength);
  std::string_view joined;
  std::vector<std::string> pieces;
  for (bool first = true;; first = false) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (first && join) {
      joined = line.substr(0, CutAt(line, room));
      line.remove_prefix(joined.size());
      if (!line.empty()) AddPieces(line, pieces);
    } else {
      AddPieces(line, pieces);
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  lastChunkEndedWithLf_ = cleaned.back() == '\n';

  // Lines that would be trimmed at once are never shown.
  if (pieces.size() >= static_cast<std::size_t>(mostLines)) {
    while (display_.LineCount() > 0) display_.DeleteFirstLine();
    display_.AppendLines(std::vector<std::string>(pieces.end() - mostLines, pieces.end()));
    return;
  }
  if (!joined.empty()) display_.AppendToLastLine(std::string(joined));
  if (!pieces.empty()) display_.AppendLines(pieces);
  while (display_.LineCount() > mostLines) display_.DeleteFirstLine();
}

}  // namespace tarvex
