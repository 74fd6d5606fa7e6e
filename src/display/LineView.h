#pragma once
// The multi-line text display that the call log writes to. A Qt implementation
// lives in src/ui; MemoryLineView serves tests.
//
// Threads: main thread only.

#include <string>
#include <vector>

namespace tarvex {

class LineView {
 public:
  virtual ~LineView() = default;
  virtual int LineCount() const = 0;
  virtual std::string Line(int index) const = 0;
  virtual void SetLine(int index, const std::string& text) = 0;
  virtual void AppendLines(const std::vector<std::string>& lines) = 0;
  // Adds text to the end of the last line, of which there is at least one. A display
  // that can should touch only the new text; this form sets the whole line again.
  virtual void AppendToLastLine(const std::string& text) {
    const int last = LineCount() - 1;
    SetLine(last, Line(last) + text);
  }
  virtual void DeleteFirstLine() = 0;
  // Changes between BeginBatch and EndBatch are painted once, at the outermost EndBatch.
  virtual void BeginBatch() = 0;
  virtual void EndBatch() = 0;
  // The whole control's height in pixels.
  virtual int Height() const = 0;
  // The font's em height in pixels (a line is about 1.3 of it); callers use its absolute value.
  virtual int FontPixelSize() const = 0;
  // How many characters one row holds where the display wraps long lines (a longer
  // line takes several rows of its height); 0 when it cannot tell, and then every line
  // is taken for one row.
  virtual int Columns() const { return 0; }
};

}  // namespace tarvex
