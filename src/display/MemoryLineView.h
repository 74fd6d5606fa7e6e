#pragma once
// A line view held in memory, for tests: stored lines, a settable height and font
// character height and row width, and counters for repaint batches, height reads and bytes written.
//
// Threads: main thread only, like every line view.

#include <cstddef>
#include <string>
#include <vector>

#include "display/LineView.h"

namespace tarvex {

class MemoryLineView final : public LineView {
 public:
  MemoryLineView(int height = 0, int fontPixelSize = 0) : height_(height), fontPixelSize_(fontPixelSize) {}

  int LineCount() const override { return static_cast<int>(lines_.size()); }
  // Line and SetLine throw std::out_of_range for an index outside the lines.
  std::string Line(int index) const override { return lines_.at(static_cast<size_t>(index)); }
  void SetLine(int index, const std::string& text) override;
  // Throws std::runtime_error while a failure was asked for with FailAppends.
  void AppendLines(const std::vector<std::string>& lines) override;
  // Throws std::out_of_range on an empty line view.
  void AppendToLastLine(const std::string& text) override;
  // Throws std::out_of_range on an empty line view.
  void DeleteFirstLine() override;
  void BeginBatch() override;
  void EndBatch() override;
  int Height() const override;
  int FontPixelSize() const override;
  int Columns() const override { return columns_; }

  const std::vector<std::string>& Lines() const { return lines_; }
  void SetHeight(int pixels) { height_ = pixels; }
  void SetFontPixelSize(int pixels) { fontPixelSize_ = pixels; }
  void SetColumns(int columns) { columns_ = columns; }

  int UpdateDepth() const { return updateDepth_; }
  int BeginBatchCount() const { return beginCount_; }
  // Line changes (set, append, delete) made outside any repaint batch.
  int ChangesOutsideUpdate() const { return changesOutsideUpdate_; }
  int HeightReads() const { return heightReads_; }
  // The bytes of text handed to the line view so far (set, appended, added to the last line):
  // what its changes cost.
  std::size_t BytesWritten() const { return bytesWritten_; }
  int FontReads() const { return fontReads_; }
  // While true, AppendLines throws before changing anything.
  void FailAppends(bool fail) { failAppends_ = fail; }

 private:
  void NoteChange();

  std::vector<std::string> lines_;
  int height_;
  int fontPixelSize_;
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
