/*
 * Turns left-button mouse events on a label into signals, after the base class has handled them.
 */
#include "ui/ClickLabel.h"

#include <QMouseEvent>

namespace tarvex {

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // A release dragged off the label does not count.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void ClickLabel::mouseDoubleClickEvent(QMouseEvent* event) {
  QLabel::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) emit doubleClicked();
}

}  // namespace tarvex
