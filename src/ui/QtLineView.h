#pragma once
// The call log's text box on screen: a read-only QPlainTextEdit without frame and
// scroll bars that wraps long lines. It counts stored lines (a wrapped line is one
// line; Columns tells how many characters a wrapped row holds) and keeps the bytes of
// each line exactly as given, so joining a partial line never loses bytes that are not
// valid text; text added to the last line is inserted alone, so an append costs what
// it adds; after each batch of changes it shows the end, so the newest text stays in
// view, also after a resize (Resized then asks for the lines to be fitted again). While
// its page is not the one shown, its size is the page area's, as it will be shown.
//
// Threads: main thread only.

#include <QPlainTextEdit>
#include <string>
#include <vector>

#include "display/LineView.h"

namespace tarvex {

class QtLineView final : public QPlainTextEdit, public LineView {
  Q_OBJECT

 public:
  explicit QtLineView(QWidget* parent = nullptr);

  int LineCount() const override;
  std::string Line(int index) const override;
  void SetLine(int index, const std::string& text) override;
  void AppendLines(const std::vector<std::string>& lines) override;
  // Inserts only the new text at the end.
  void AppendToLastLine(const std::string& text) override;
  void DeleteFirstLine() override;
  void BeginBatch() override;
  void EndBatch() override;
  int Height() const override;
  int FontPixelSize() const override;
  // From the width of the fixed font's digit and the text's width in the view.
  int Columns() const override;
  // Where the last line is drawn, in the viewport's coordinates (empty with no text).
  QRect LastLineRect() const;

 signals:
  // The line view's size changed; the lines kept may no longer fit.
  void Resized();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ShowEnd();
  void MeasureFont();
  // The size the line view has, or will have when its page is shown.
  QSize ShownSize() const;

  // The bytes of every line, in step with the document's blocks.
  std::vector<std::string> lines_;
  int updateDepth_ = 0;
  qreal digitWidth_ = 0;  // the fixed font's advance, in pixels
};

}  // namespace tarvex
