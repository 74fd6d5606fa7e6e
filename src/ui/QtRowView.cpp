#include "ui/QtRowView.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <algorithm>
#include <stdexcept>

#include "ui/Icons.h"

namespace tarvex {

QtRowView::QtRowView(QWidget* parent) : QTreeWidget(parent) {
  for (std::size_t i = 0; i < icons_.size(); ++i) icons_[i] = LogIcon(kReportKinds[i]);
  setColumnCount(2);
  setHeaderHidden(true);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setIconSize(QSize(16, 16));
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setAlternatingRowColors(false);
  // Not shown, but what a screen reader calls the columns.
  setHeaderLabels({"Time", "Message"});
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(QHeaderView::ResizeToContents);

  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    if (!adjusting_) pinnedToEnd_ = value >= bar->maximum();
  });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (!adjusting_ && pinnedToEnd_) bar->setValue(maximum);
  });

  copyAction_ = new QAction("&Copy", this);
  copyAction_->setObjectName("copyAction");
  copyAction_->setShortcut(QKeySequence::Copy);
  copyAction_->setShortcutContext(Qt::WidgetShortcut);
  connect(copyAction_, &QAction::triggered, this, &QtRowView::CopySelection);
  addAction(copyAction_);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

QString QtRowView::SelectedText() const {
  QList<int> rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.append(index.row());
  std::sort(rows.begin(), rows.end());
  QStringList lines;
  for (int row : rows) {
    const QTreeWidgetItem* item = topLevelItem(row);
    if (item != nullptr) lines.append(item->text(0) + '\t' + item->text(1));
  }
  return lines.join('\n');
}

void QtRowView::CopySelection() {
  const QString text = SelectedText();
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

bool QtRowView::TextCutOff(int rowIndex) const {
  const QTreeWidgetItem* item = topLevelItem(rowIndex);
  if (item == nullptr) return false;
  // The column is as wide as its longest text; this row's text ends where its own width does.
  const QRect cell = visualRect(indexFromItem(item, 1));
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  const int textRight = cell.left() + margin + fontMetrics().horizontalAdvance(item->text(1));
  return textRight > viewport()->width() || cell.left() < 0;
}

bool QtRowView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    if (index.isValid() && TextCutOff(index.row())) {
      QToolTip::showText(help->globalPos(), topLevelItem(index.row())->text(1), viewport(),
                         visualRect(index));
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QTreeWidget::viewportEvent(event);
}

int QtRowView::RowCount() const {
  return topLevelItemCount();
}

bool QtRowView::AtEnd() {
  // The rows' layout waits for the next paint; the scroll range is read from it.
  executeDelayedItemsLayout();
  updateGeometries();
  const QScrollBar* bar = verticalScrollBar();
  return bar->value() >= bar->maximum();
}

void QtRowView::BeforeChange() {
  adjusting_ = true;
  followEnd_ = pinnedToEnd_;
  topRow_ = followEnd_ ? nullptr : itemAt(0, 0);
  scrollValue_ = verticalScrollBar()->value();
}

void QtRowView::AfterChange() {
  executeDelayedItemsLayout();
  updateGeometries();
  if (followEnd_) {
    scrollToBottom();
    adjusting_ = false;
    return;
  }
  // The rows that were in view stay there; once trimmed, the place in the list does.
  const int row = topRow_ != nullptr ? indexOfTopLevelItem(topRow_) : -1;
  QScrollBar* bar = verticalScrollBar();
  if (row >= 0) {
    const int left = horizontalScrollBar()->value();
    QTreeWidget::scrollTo(indexFromItem(topRow_, 0), PositionAtTop);
    horizontalScrollBar()->setValue(left);
  } else {
    bar->setValue(qMin(scrollValue_, bar->maximum()));
  }
  topRow_ = nullptr;
  adjusting_ = false;
}

void QtRowView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  const int left = horizontalScrollBar()->value();
  QTreeWidget::scrollTo(index, hint);
  horizontalScrollBar()->setValue(left);
}

void QtRowView::AppendRow(const std::string& caption, const std::string& text, ReportKind kind) {
  if (updateDepth_ == 0) BeforeChange();
  auto* item =
      new QTreeWidgetItem(QStringList{QString::fromStdString(caption), QString::fromStdString(text)});
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  item->setIcon(0, icons_[static_cast<std::size_t>(kind)]);
  addTopLevelItem(item);
  if (updateDepth_ == 0) AfterChange();
}

void QtRowView::DeleteFirstRow() {
  if (topLevelItemCount() == 0) throw std::out_of_range("the list has no rows");
  if (updateDepth_ == 0) BeforeChange();
  QTreeWidgetItem* first = takeTopLevelItem(0);
  if (first == topRow_) topRow_ = nullptr;
  delete first;
  if (updateDepth_ == 0) AfterChange();
}

void QtRowView::SetFirstRowText(const std::string& text) {
  QTreeWidgetItem* first = topLevelItem(0);
  if (first == nullptr) throw std::out_of_range("the list has no rows");
  first->setText(1, QString::fromStdString(text));
}

void QtRowView::BeginBatch() {
  if (updateDepth_++ > 0) return;
  BeforeChange();
  setUpdatesEnabled(false);
}

void QtRowView::EndBatch() {
  if (updateDepth_ == 0) return;
  if (--updateDepth_ > 0) return;
  setUpdatesEnabled(true);
  AfterChange();
}

void QtRowView::SetBeforeRowDraw(BeforeRowDraw hook) {
  beforeRowDraw_ = std::move(hook);
  viewport()->update();
}

QColor QtRowView::RowBackgroundColor(int rowIndex) const {
  if (beforeRowDraw_) {
    const RowColor color = beforeRowDraw_(rowIndex);
    if (color) return QColor::fromRgb(static_cast<QRgb>(*color));
  }
  return palette().color(QPalette::Base);
}

void QtRowView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
  // The whole width of the row, beyond the last column too, as a report view paints it.
  const QRect rowRect(viewport()->rect().left(), option.rect.top(), viewport()->width(),
                      option.rect.height());
  painter->fillRect(rowRect, RowBackgroundColor(index.row()));
  QTreeWidget::drawRow(painter, option, index);
}

}  // namespace tarvex
