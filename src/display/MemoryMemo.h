#pragma once
// A memo held in memory, for tests: stored lines, a settable height and font
// character height and row width, and counters for repaint batches, height reads and bytes written.
//
// Threads: main thread only, like every memo.

#include <cstddef>
#include <string>
#include <vector>

#include "display/Memo.h"

namespace tarvex {

class MemoryMemo final : public Memo {
 public:
  MemoryMemo(int height = 0, int fontCharHeight = 0) : height_(height), fontCharHeight_(fontCharHeight) {}

  int LineCount() const override { return static_cast<int>(lines_.size()); }
  // Line and SetLine throw std::out_of_range for an index outside the lines.
  std::string Line(int index) const override { return lines_.at(static_cast<size_t>(index)); }
  void SetLine(int index, const std::string& text) override;
  // Throws std::runtime_error while a failure was asked for with FailAppends.
  void AppendLines(const std::vector<std::string>& lines) override;
  // Throws std::out_of_range on an empty memo.
  void AppendToLastLine(const std::string& text) override;
  // Throws std::out_of_range on an empty memo.
  void DeleteFirstLine() override;
  void BeginUpdate() override;
  void EndUpdate() override;
  int Height() const override;
  int FontCharHeight() const override;
  int Columns() const override { return columns_; }

  const std::vector<std::string>& Lines() const { return lines_; }
  void SetHeight(int pixels) { height_ = pixels; }
  void SetFontCharHeight(int pixels) { fontCharHeight_ = pixels; }
  void SetColumns(int columns) { columns_ = columns; }

  int UpdateDepth() const { return updateDepth_; }
  int BeginUpdateCount() const { return beginCount_; }
  // Line changes (set, append, delete) made outside any repaint batch.
  int ChangesOutsideUpdate() const { return changesOutsideUpdate_; }
  int HeightReads() const { return heightReads_; }
  // The bytes of text handed to the memo so far (set, appended, added to the last line):
  // what its changes cost.
  std::size_t BytesWritten() const { return bytesWritten_; }
  int FontReads() const { return fontReads_; }
  // While true, AppendLines throws before changing anything.
  void FailAppends(bool fail) { failAppends_ = fail; }

 private:
  void NoteChange();

  std::vector<std::string> lines_;
  int height_;
  int fontCharHeight_;
  int columns_ = 0;
  int updateDepth_ = 0;
  int beginCount_ = 0;
  int changesOutsideUpdate_ = 0;
  mutable int heightReads_ = 0;
  mutable int fontReads_ = 0;
  bool failAppends_ = false;
  std::size_t bytesWritten_ = 0;
};

}  // namespace tarvex
