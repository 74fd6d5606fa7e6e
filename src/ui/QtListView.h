#pragma once
// The system log's list on screen: a QTreeWidget shown as a flat report with two
// columns sized to their content, no header, read-only, 16 x 16 icons, and the row
// backgrounds that the BeforeRowDraw hook chooses at each paint.
//
// Threads: main thread only.

#include <QColor>
#include <QIcon>
#include <QTreeWidget>
#include <QVector>

#include "logs/ListView.h"

namespace tarvex {

class QtListView final : public QTreeWidget, public ListView {
  Q_OBJECT

 public:
  // icons: the image list; a row's image index selects one (none when out of range).
  explicit QtListView(QVector<QIcon> icons, QWidget* parent = nullptr);

  int RowCount() const override;
  void AppendRow(const std::string& caption, const std::string& text, int imageIndex) override;
  void DeleteFirstRow() override;
  void SetFirstRowText(const std::string& text) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  void SetBeforeRowDraw(BeforeRowDraw hook) override;

  // The background the row at rowIndex is painted with: the hook's colour, or the
  // window's base colour when the hook gives none or there is no hook.
  QColor RowBackgroundColor(int rowIndex) const;

 protected:
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

 private:
  QVector<QIcon> icons_;
  BeforeRowDraw beforeRowDraw_;
  int updateDepth_ = 0;
};

// A colour value $00BBGGRR (lowest byte red) as a QColor.
QColor ColorFromBgr(uint32_t value);

}  // namespace tarvex
