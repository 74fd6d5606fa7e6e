#pragma once
// The list view that the system log writes to: rows of (time stamp, text, icon).
// A Qt implementation lives in src/ui; MemoryListView serves headless runs and tests.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarvex {

// A row background: a colour value $00BBGGRR (lowest byte red), or none for the
// system's window colour.
using RowColor = std::optional<uint32_t>;

class ListView {
 public:
  // Called before a row is drawn with its current index; returns its background.
  using BeforeRowDraw = std::function<RowColor(int rowIndex)>;

  virtual ~ListView() = default;
  virtual int RowCount() const = 0;
  virtual void AppendRow(const std::string& caption, const std::string& text, int imageIndex) = 0;
  virtual void DeleteFirstRow() = 0;
  virtual void SetFirstRowText(const std::string& text) = 0;
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  // An empty hook means rows are drawn with the default background.
  virtual void SetBeforeRowDraw(BeforeRowDraw hook) = 0;
};

}  // namespace tarvex
