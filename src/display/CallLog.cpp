#include "display/CallLog.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "display/UpdateBatch.h"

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

// The rows a line takes on a display that wraps at columns characters (0: one row).
int RowsOf(std::string_view line, int columns) {
  if (columns <= 0) return 1;
  const auto characters = static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return !IsContinuationByte(c); }));
  const auto perRow = static_cast<std::size_t>(columns);
  return static_cast<int>(std::max<std::size_t>(1, (characters + perRow - 1) / perRow));
}

}  // namespace

std::string CallLog::Cleaner::Clean(std::string_view chunk) {
  const std::size_t nul = chunk.find('\0');
  std::string_view text = chunk.substr(0, nul);
  std::string cleaned;
  cleaned.reserve(text.size());
  // Copied in runs between CRs: a 64 KiB chunk is scanned, not handled byte by byte.
  while (!text.empty()) {
    if (afterCr_) {
      // Further CRs, and one LF, belong to the line end the CR made.
      if (text.front() == '\r' || text.front() == '\n') {
        if (text.front() == '\n') afterCr_ = false;
        text.remove_prefix(1);
        continue;
      }
      afterCr_ = false;
    }
    const std::size_t cr = text.find('\r');
    cleaned.append(text.substr(0, cr));
    if (cr == std::string_view::npos) break;
    cleaned.push_back('\n');
    afterCr_ = true;
    text.remove_prefix(cr + 1);
  }
  if (nul != std::string_view::npos) afterCr_ = false;
  return cleaned;
}

CallLog::CallLog(LineView& display) : display_(display) {}

std::string CallLog::Clean(std::string_view chunk) {
  return Cleaner().Clean(chunk);
}

int CallLog::MostLines() {
  if (lineHeight_ == 0) {
    const long long charHeight = std::llabs(static_cast<long long>(display_.FontPixelSize()));
    lineHeight_ = static_cast<int>(charHeight * 13 / 10);
  }
  // A font that reports no height leaves nothing to divide by: keep one line.
  const int mostLines = lineHeight_ > 0 ? display_.Height() / lineHeight_ : 1;
  return std::max(mostLines, 1);
}

void CallLog::Print(const std::string& chunk, bool afterGap) {
  Show(cleaner_.Clean(chunk), afterGap);
}

void CallLog::Show(std::string_view cleaned, bool afterGap) {
  if (afterGap) lastChunkEndedWithLf_ = true;
  if (cleaned.empty()) return;

  UpdateBatch<LineView> batch(display_);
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

  // Only the newest lines that fit are kept; the new lines that would be trimmed at
  // once are never shown.
  const int columns = display_.Columns();
  int rows = 0;
  std::size_t fit = 0;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece, ++fit) {
    const int pieceRows = RowsOf(*piece, columns);
    if (fit > 0 && rows + pieceRows > mostLines) break;
    rows += pieceRows;
  }
  if (fit < pieces.size()) {
    while (display_.LineCount() > 0) display_.DeleteFirstLine();
    display_.AppendLines(
        std::vector<std::string>(pieces.end() - static_cast<std::ptrdiff_t>(fit), pieces.end()));
    return;
  }
  if (!joined.empty()) display_.AppendToLastLine(std::string(joined));
  if (!pieces.empty()) display_.AppendLines(pieces);
  TrimTo(mostLines);
}

void CallLog::Fit() {
  if (display_.LineCount() == 0) return;
  UpdateBatch<LineView> batch(display_);
  linesShown_ = MostLines();
  TrimTo(linesShown_);
}

void CallLog::TrimTo(int mostLines) {
  const int columns = display_.Columns();
  int keep = 0;  // the newest lines whose rows fit, at least one
  if (columns <= 0) {
    keep = std::min(display_.LineCount(), mostLines);
  } else {
    int rows = 0;
    for (int line = display_.LineCount() - 1; line >= 0; --line, ++keep) {
      const int lineRows = RowsOf(display_.Line(line), columns);
      if (keep > 0 && rows + lineRows > mostLines) break;
      rows += lineRows;
    }
  }
  for (int extra = display_.LineCount() - keep; extra > 0; --extra) display_.DeleteFirstLine();
}

}  // namespace tarvex
