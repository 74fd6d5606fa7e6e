/*
 * Stores memo lines in a vector and passes every edit through NoteChange, which counts those made
 * while no BeginUpdate is open; height and font reads are counted too, even on a const memo.
 */
#include "display/MemoryMemo.h"

#include <stdexcept>

namespace tarvex {

void MemoryMemo::NoteChange() {
  if (updateDepth_ == 0) ++changesOutsideUpdate_;
}

void MemoryMemo::SetLine(int index, const std::string& text) {
  NoteChange();
  lines_.at(static_cast<size_t>(index)) = text;
  bytesWritten_ += text.size();
}

void MemoryMemo::AppendLines(const std::vector<std::string>& lines) {
  if (failAppends_) throw std::runtime_error("appending lines failed");
  NoteChange();
  lines_.insert(lines_.end(), lines.begin(), lines.end());
  // Only the text counts, not line ends: appending "ab" and "" adds two lines but 2 bytes.
  for (const std::string& line : lines) bytesWritten_ += line.size();
}

void MemoryMemo::AppendToLastLine(const std::string& text) {
  if (lines_.empty()) throw std::out_of_range("AppendToLastLine on an empty memo");
  NoteChange();
  lines_.back() += text;
  bytesWritten_ += text.size();
}

void MemoryMemo::DeleteFirstLine() {
  if (lines_.empty()) throw std::out_of_range("DeleteFirstLine on an empty memo");
  NoteChange();
  // The remaining lines move down one index; bytesWritten_ is a running total and does not shrink.
  lines_.erase(lines_.begin());
}

void MemoryMemo::BeginUpdate() {
  ++beginCount_;
  ++updateDepth_;
}

void MemoryMemo::EndUpdate() {
  if (updateDepth_ > 0) --updateDepth_;
}

int MemoryMemo::Height() const {
  ++heightReads_;
  return height_;
}

int MemoryMemo::FontCharHeight() const {
  ++fontReads_;
  return fontCharHeight_;
}

}  // namespace tarvex
