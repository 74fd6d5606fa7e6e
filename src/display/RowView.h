#pragma once
// The row view that the system log writes to: rows of (time stamp, text, report kind);
// the view shows the kind as the row's icon.
// A Qt implementation lives in src/ui; MemoryRowView serves headless runs and tests.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/Report.h"

namespace tarvex {

// A row background: a colour as 0xRRGGBB (red in the third byte from the low end), or
// none for the system's window colour.
using RowColor = std::optional<uint32_t>;

class RowView {
 public:
  // Called before a row is drawn with its current index; returns its background.
  using BeforeRowDraw = std::function<RowColor(int rowIndex)>;

  virtual ~RowView() = default;
  virtual int RowCount() const = 0;
  // The kind chooses the row's icon.
  virtual void AppendRow(const std::string& caption, const std::string& text, ReportKind kind) = 0;
  virtual void DeleteFirstRow() = 0;
  virtual void SetFirstRowText(const std::string& text) = 0;
  // Changes between BeginBatch and EndBatch are painted once, at the outermost EndBatch.
  virtual void BeginBatch() = 0;
  virtual void EndBatch() = 0;
  // An empty hook means rows are drawn with the default background.
  virtual void SetBeforeRowDraw(BeforeRowDraw hook) = 0;
};

}  // namespace tarvex
