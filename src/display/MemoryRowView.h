#pragma once
// A row view held in memory, for tests: it stores the rows, counts repaint batches,
// and lets a caller play the painter (DrawRow) and hook into each appended row.
//
// Threads: main thread only, like every row view.

#include <functional>
#include <string>
#include <vector>

#include "display/RowView.h"

namespace tarvex {

class MemoryRowView final : public RowView {
 public:
  struct Row {
    std::string caption;
    std::string text;
    ReportKind kind = ReportKind::kMessage;
  };
  using RowAppended = std::function<void(const Row& row)>;

  int RowCount() const override { return static_cast<int>(rows_.size()); }
  void AppendRow(const std::string& caption, const std::string& text, ReportKind kind) override;
  // Throws std::out_of_range on an empty list, and std::runtime_error while a
  // failure was asked for with FailDeletes.
  void DeleteFirstRow() override;
  // Throws std::out_of_range on an empty list.
  void SetFirstRowText(const std::string& text) override;
  void BeginBatch() override;
  void EndBatch() override;
  void SetBeforeRowDraw(BeforeRowDraw hook) override { hook_ = std::move(hook); }

  const std::vector<Row>& Rows() const { return rows_; }
  const Row& RowAt(int index) const { return rows_.at(static_cast<size_t>(index)); }

  // Asks the installed hook for the background of the row at rowIndex, as a paint
  // would; the default background (none) when no hook is installed.
  RowColor DrawRow(int rowIndex) const;
  bool HasBeforeRowDraw() const { return static_cast<bool>(hook_); }

  // Repaint batches: the current nesting, the deepest seen, and the row changes made
  // outside any batch by DeleteFirstRow and SetFirstRowText.
  int UpdateDepth() const { return updateDepth_; }
  int MaxUpdateDepth() const { return maxUpdateDepth_; }
  int BeginBatchCount() const { return beginCount_; }
  int EndBatchCount() const { return endCount_; }
  int TrimChangesOutsideUpdate() const { return trimChangesOutsideUpdate_; }

  // Called after each appended row, e.g. to echo it to standard output.
  void SetOnRowAppended(RowAppended fn) { onRowAppended_ = std::move(fn); }
  // While true, DeleteFirstRow throws before changing anything.
  void FailDeletes(bool fail) { failDeletes_ = fail; }

 private:
  std::vector<Row> rows_;
  BeforeRowDraw hook_;
  RowAppended onRowAppended_;
  int updateDepth_ = 0;
  int maxUpdateDepth_ = 0;
  int beginCount_ = 0;
  int endCount_ = 0;
  int trimChangesOutsideUpdate_ = 0;
  bool failDeletes_ = false;
};

}  // namespace tarvex
