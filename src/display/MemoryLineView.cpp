/*
 * Keeps lines in a vector and tallies the edits, so a test can check through the depth moved by
 * BeginBatch and EndBatch whether they were batched, and what they cost.
 */
#include "display/MemoryLineView.h"

#include <stdexcept>

namespace tarvex {

void MemoryLineView::NoteChange() {
  if (updateDepth_ == 0) ++changesOutsideUpdate_;
}

void MemoryLineView::SetLine(int index, const std::string& text) {
  // Counted before at() checks the index, so a bad index outside a batch still raises
  // changesOutsideUpdate_ while bytesWritten_ stays as it was.
  NoteChange();
  lines_.at(static_cast<size_t>(index)) = text;
  bytesWritten_ += text.size();
}

void MemoryLineView::AppendLines(const std::vector<std::string>& lines) {
  if (failAppends_) throw std::runtime_error("appending lines failed");
  NoteChange();
  lines_.insert(lines_.end(), lines.begin(), lines.end());
  for (const std::string& line : lines) bytesWritten_ += line.size();
}

void MemoryLineView::AppendToLastLine(const std::string& text) {
  if (lines_.empty()) throw std::out_of_range("AppendToLastLine on an empty line view");
  NoteChange();
  lines_.back() += text;
  bytesWritten_ += text.size();
}

void MemoryLineView::DeleteFirstLine() {
  if (lines_.empty()) throw std::out_of_range("DeleteFirstLine on an empty line view");
  NoteChange();
  lines_.erase(lines_.begin());
}

void MemoryLineView::BeginBatch() {
  ++beginCount_;
  ++updateDepth_;
}

void MemoryLineView::EndBatch() {
  // An unmatched end is ignored: at a depth of -1 NoteChange would miss changes made outside a
  // batch.
  if (updateDepth_ > 0) --updateDepth_;
}

int MemoryLineView::Height() const {
  ++heightReads_;
  return height_;
}

int MemoryLineView::FontPixelSize() const {
  ++fontReads_;
  return fontPixelSize_;
}

}  // namespace tarvex
