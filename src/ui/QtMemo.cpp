/*
 * Holds the log text twice: as raw bytes in lines_ and as decoded text in the document, one block
 * per line. Each edit changes both, so an index means the same line in either. Outside a
 * BeginUpdate and EndUpdate pair an edit scrolls to the end at once; inside one, the scroll waits
 * for the outermost EndUpdate.
 */
#include "ui/QtMemo.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <cmath>
#include <stdexcept>

namespace tarvex {

namespace {
QString ToText(const std::string& bytes) {
  // Bytes that are not valid UTF-8 become replacement characters, so the original cannot be
  // recovered from the document.
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
}  // namespace

QtMemo::QtMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUndoRedoEnabled(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Read-only text: selectable and copyable, but no blinking caret.
  setCursorWidth(0);
  // Call records are laid out in fixed columns.
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

int QtMemo::LineCount() const {
  return static_cast<int>(lines_.size());
}

std::string QtMemo::Line(int index) const {
  // at throws std::out_of_range for a bad index; a negative one turns into a huge size_t and is
  // refused too.
  return lines_.at(static_cast<size_t>(index));
}

void QtMemo::SetLine(int index, const std::string& text) {
  std::string& line = lines_.at(static_cast<size_t>(index));
  line = text;
  QTextCursor cursor(document()->findBlockByNumber(index));
  // Selecting from the block's start to its end makes insertText replace the old line and leave
  // its neighbours alone.
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(ToText(text));
  if (updateDepth_ == 0) ShowEnd();
}

void QtMemo::AppendLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // One edit block lets the document lay itself out once for the whole batch.
  cursor.beginEditBlock();
  for (const std::string& line : lines) {
    // An empty memo still has one empty block: the first line goes into it.
    if (!lines_.empty()) cursor.insertBlock();
    cursor.insertText(ToText(line));
    lines_.push_back(line);
  }
  cursor.endEditBlock();
  if (updateDepth_ == 0) ShowEnd();
}

void QtMemo::DeleteFirstLine() {
  if (lines_.empty()) throw std::out_of_range("the memo has no lines");
  if (lines_.size() == 1) {
    // The last block has no following one to select up to; clear leaves one empty block, which
    // AppendLines fills next.
    document()->clear();
  } else {
    QTextCursor cursor(document()->firstBlock());
    // The selection reaches the start of the second line, so the separator goes too and no empty
    // block stays behind.
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  lines_.erase(lines_.begin());
  if (updateDepth_ == 0) ShowEnd();
}

void QtMemo::BeginUpdate() {
  if (updateDepth_++ == 0) setUpdatesEnabled(false);
}

void QtMemo::EndUpdate() {
  if (updateDepth_ == 0) return;
  if (--updateDepth_ == 0) {
    setUpdatesEnabled(true);
    ShowEnd();
  }
}

int QtMemo::Height() const {
  return height();
}

int QtMemo::FontCharHeight() const {
  // The em height in pixels, as a font size in pixels is given.
  const QFont& f = font();
  if (f.pixelSize() > 0) return f.pixelSize();
  // A font set in points reports pixelSize -1. With 10 points at 96 dpi this gives 10 * 96 / 72 =
  // 13.3, rounded to 13.
  return static_cast<int>(std::lround(f.pointSizeF() * logicalDpiY() / 72.0));
}

void QtMemo::ShowEnd() {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

}  // namespace tarvex
