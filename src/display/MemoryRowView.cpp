/*
 * Stores rows and records how they are trimmed and batched, while callbacks stand in for painting
 * and echoing.
 */
#include "display/MemoryRowView.h"

#include <stdexcept>

namespace tarvex {

void MemoryRowView::AppendRow(const std::string& caption, const std::string& text, ReportKind kind) {
  rows_.push_back(Row{caption, text, kind});
  // Runs once the row is stored; the reference points into rows_, so it holds only until the rows
  // next change.
  if (onRowAppended_) onRowAppended_(rows_.back());
}

void MemoryRowView::DeleteFirstRow() {
  if (rows_.empty()) throw std::out_of_range("DeleteFirstRow on an empty list");
  // Checked after emptiness, so an empty list reports out_of_range even while deletions are set to
  // fail.
  if (failDeletes_) throw std::runtime_error("row deletion failed");
  if (updateDepth_ == 0) ++trimChangesOutsideUpdate_;
  rows_.erase(rows_.begin());
}

void MemoryRowView::SetFirstRowText(const std::string& text) {
  if (rows_.empty()) throw std::out_of_range("SetFirstRowText on an empty list");
  if (updateDepth_ == 0) ++trimChangesOutsideUpdate_;
  rows_.front().text = text;
}

void MemoryRowView::BeginBatch() {
  ++beginCount_;
  ++updateDepth_;
  // Begin, Begin, End, End leaves a depth of 0 but a maximum of 2.
  if (updateDepth_ > maxUpdateDepth_) maxUpdateDepth_ = updateDepth_;
}

void MemoryRowView::EndBatch() {
  ++endCount_;
  if (updateDepth_ > 0) --updateDepth_;
}

RowColor MemoryRowView::DrawRow(int rowIndex) const {
  if (!hook_) return std::nullopt;
  return hook_(rowIndex);
}

}  // namespace tarvex
