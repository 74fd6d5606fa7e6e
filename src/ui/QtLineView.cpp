#include "ui/QtLineView.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace tarvex {

namespace {
QString ToText(std::string_view bytes) {
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  // The document would start a new block at a paragraph separator, and its blocks
  // would no longer be the stored lines.
  text.replace(QChar::ParagraphSeparator, QChar::ReplacementCharacter);
  return text;
}

// The bytes at the end of text that begin a UTF-8 character not yet complete (0 when
// there are none): shown as not valid text until the rest of the character comes.
std::size_t UnfinishedCharacter(const std::string& text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = (byte & 0xE0) == 0xC0   ? 2
                               : (byte & 0xF0) == 0xE0 ? 3
                               : (byte & 0xF8) == 0xF0 ? 4
                                                       : 1;
    return length > back ? back : 0;
  }
  return 0;
}
}  // namespace

QtLineView::QtLineView(QWidget* parent) : QPlainTextEdit(parent) {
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
  MeasureFont();
}

int QtLineView::LineCount() const {
  return static_cast<int>(lines_.size());
}

std::string QtLineView::Line(int index) const {
  return lines_.at(static_cast<size_t>(index));
}

void QtLineView::SetLine(int index, const std::string& text) {
  std::string& line = lines_.at(static_cast<size_t>(index));
  line = text;
  QTextCursor cursor(document()->findBlockByNumber(index));
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(ToText(text));
  if (updateDepth_ == 0) ShowEnd();
}

void QtLineView::AppendLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  for (const std::string& line : lines) {
    // An empty line view still has one empty block: the first line goes into it.
    if (!lines_.empty()) cursor.insertBlock();
    cursor.insertText(ToText(line));
    lines_.push_back(line);
  }
  cursor.endEditBlock();
  if (updateDepth_ == 0) ShowEnd();
}

void QtLineView::AppendToLastLine(const std::string& text) {
  if (lines_.empty()) throw std::out_of_range("the line view has no lines");
  std::string& line = lines_.back();
  // Only the new text is laid out, so the cost of an append does not grow with the
  // line; a character split between two appends is shown again once it is whole.
  const std::size_t unfinished = UnfinishedCharacter(line);
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  if (unfinished > 0) {
    const std::string_view before(line.data(), line.size() - unfinished);
    cursor.setPosition(document()->lastBlock().position() + static_cast<int>(ToText(before).size()),
                       QTextCursor::KeepAnchor);
  }
  const std::size_t from = line.size() - unfinished;
  line += text;
  cursor.insertText(ToText(std::string_view(line).substr(from)));
  if (updateDepth_ == 0) ShowEnd();
}

void QtLineView::DeleteFirstLine() {
  if (lines_.empty()) throw std::out_of_range("the line view has no lines");
  if (lines_.size() == 1) {
    document()->clear();
  } else {
    QTextCursor cursor(document()->firstBlock());
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  lines_.erase(lines_.begin());
  if (updateDepth_ == 0) ShowEnd();
}

void QtLineView::BeginBatch() {
  if (updateDepth_++ == 0) setUpdatesEnabled(false);
}

void QtLineView::EndBatch() {
  if (updateDepth_ == 0) return;
  if (--updateDepth_ == 0) {
    setUpdatesEnabled(true);
    ShowEnd();
  }
}

QSize QtLineView::ShownSize() const {
  // A page that is not shown keeps the size it had when it was, however the window
  // changed meanwhile; the pages' stack has the size it will get.
  const auto* stack = qobject_cast<const QStackedWidget*>(parentWidget());
  if (stack != nullptr && stack->currentWidget() != this) return stack->contentsRect().size();
  return size();
}

int QtLineView::Height() const {
  return ShownSize().height();
}

int QtLineView::FontPixelSize() const {
  // The em height in pixels, as a font size in pixels is given.
  const QFont& f = font();
  if (f.pixelSize() > 0) return f.pixelSize();
  return static_cast<int>(std::lround(f.pointSizeF() * logicalDpiY() / 72.0));
}

int QtLineView::Columns() const {
  if (digitWidth_ <= 0) return 0;
  const int chrome = width() - viewport()->width();
  const qreal width = ShownSize().width() - chrome - 2 * document()->documentMargin();
  return std::max(1, static_cast<int>(width / digitWidth_));
}

void QtLineView::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange) MeasureFont();
}

void QtLineView::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  ShowEnd();
  emit Resized();
}

QRect QtLineView::LastLineRect() const {
  const QTextBlock last = document()->lastBlock();
  if (!last.isValid() || lines_.empty()) return {};
  return blockBoundingGeometry(last).translated(contentOffset()).toAlignedRect();
}

void QtLineView::MeasureFont() {
  // Glyphs are placed at fractional advances: whole pixels would count too many. Measured
  // here, not at each change of the text, so the font is loaded before text comes.
  digitWidth_ = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0'));
}

void QtLineView::ShowEnd() {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

}  // namespace tarvex
