#include "ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

namespace tarvex {

namespace {

// Centres a framed window of the given size in area; a window larger than the area
// starts at its top left corner, so its title bar stays reachable.
QPoint CentreIn(const QRect& area, QSize framed) {
  const int x = area.left() + qMax(0, (area.width() - framed.width()) / 2);
  const int y = area.top() + qMax(0, (area.height() - framed.height()) / 2);
  return QPoint(x, y);
}

QSize Framed(QSize size) {
  return size.grownBy(kFrameAllowance);
}

}  // namespace

QPoint PlaceOnScreen(QPoint designed, QSize size) {
  const QRect framed(designed, Framed(size));
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen->availableGeometry().contains(framed)) return designed;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return designed;
  return CentreIn(primary->availableGeometry(), Framed(size));
}

QPoint CentreOnWindow(const QWidget& parent, QSize size) {
  const QWidget* window = parent.window();
  const QRect over = window->frameGeometry();
  const QSize framed = Framed(size);
  QPoint corner(over.center().x() - framed.width() / 2, over.center().y() - framed.height() / 2);
  // Kept on the screen the window is on (mostly).
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect area = screen->availableGeometry();
    corner.setX(qBound(area.left(), corner.x(), qMax(area.left(), area.right() + 1 - framed.width())));
    corner.setY(qBound(area.top(), corner.y(), qMax(area.top(), area.bottom() + 1 - framed.height())));
  }
  return corner;
}

}  // namespace tarvex
