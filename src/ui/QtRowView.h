#pragma once
// The system log's list on screen: a QTreeWidget shown as a flat report with two
// columns sized to their content, no header, read-only, 16 x 16 icons, and the row
// backgrounds that the BeforeRowDraw hook chooses at each paint. Rows can be selected
// (one, a range, several) and copied (Ctrl+C, or Copy on the context menu) as lines of
// "time stamp<TAB>text"; a row whose text is cut off at the view's edge shows it whole
// as its tooltip. While the view is scrolled to its end it follows the newest row; while
// the user has scrolled up to read, new rows (and the trimming of old ones) leave the
// rows in view where they are. Selecting a row never scrolls the view sideways, so the
// icon and time stamp stay in sight.
//
// Threads: main thread only.

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QTreeWidget>
#include <QVector>
#include <array>
#include <iterator>

#include "display/RowView.h"

namespace tarvex {

class QtRowView final : public QTreeWidget, public RowView {
  Q_OBJECT

 public:
  explicit QtRowView(QWidget* parent = nullptr);

  int RowCount() const override;
  void AppendRow(const std::string& caption, const std::string& text, ReportKind kind) override;
  void DeleteFirstRow() override;
  void SetFirstRowText(const std::string& text) override;
  void BeginBatch() override;
  void EndBatch() override;
  void SetBeforeRowDraw(BeforeRowDraw hook) override;

  // The background the row at rowIndex is painted with: the hook's colour, or the
  // window's base colour when the hook gives none or there is no hook.
  QColor RowBackgroundColor(int rowIndex) const;
  // The selected rows in list order, one line each: time stamp, a tab, the text.
  QString SelectedText() const;
  // Puts SelectedText on the clipboard (nothing when no row is selected).
  void CopySelection();
  // Whether the text of the row at rowIndex runs past the view's visible width.
  bool TextCutOff(int rowIndex) const;
  QAction* CopyAction() const { return copyAction_; }
  // Whether the view shows the last row at its bottom edge (also when nothing scrolls).
  bool AtEnd();

  // Keeps the horizontal position: a click on a long row would otherwise scroll its
  // text into view and push the time stamps out of it.
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 protected:
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
  bool viewportEvent(QEvent* event) override;

 private:
  // Each kind's icon, drawn once, in the order of kReportKinds.
  std::array<QIcon, std::size(kReportKinds)> icons_;
  QAction* copyAction_;
  BeforeRowDraw beforeRowDraw_;
  // Notes where the view is before rows change, and puts it back after.
  void BeforeChange();
  void AfterChange();

  int updateDepth_ = 0;
  // Whether the view keeps to its end: true until the user scrolls up, and again once
  // they are back at the end. A change of the scroll range (a resize, also of a page
  // shown again after the window changed behind it) keeps a view at its end there.
  bool pinnedToEnd_ = true;
  bool adjusting_ = false;  // rows are changing: the scroll bar's moves are not the user's
  // Taken by BeforeChange: whether the view followed the end, and else the row at its
  // top and the scroll position (for when that row is trimmed meanwhile).
  bool followEnd_ = true;
  QTreeWidgetItem* topRow_ = nullptr;
  int scrollValue_ = 0;
};

}  // namespace tarvex
