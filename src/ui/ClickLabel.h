#pragma once
// A label that reports clicks and double-clicks, for the About box's links.
//
// Threads: main thread only.

#include <QLabel>

namespace tarvex {

class ClickLabel final : public QLabel {
  Q_OBJECT

 public:
  explicit ClickLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}

 signals:
  void clicked();
  void doubleClicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

}  // namespace tarvex
