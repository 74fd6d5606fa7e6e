/*
 * Works out window places and sizes against the screens' available areas; the callers do the
 * moving. Places are the frame's corner but sizes are the client area's, so sizes are framed
 * before they are compared with a screen. A place and size read back by ParseGeometry may come
 * from another screen layout, which KeepReachable and FitOnScreens allow for.
 */
#include "ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QStringList>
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

// Adds the margins of both sides: 800 x 600 becomes 816 x 640.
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
    // right() is left + width - 1, hence the + 1: on an area from 0 to 1919, a framed width of 816
    // gives x at most 1104. The inner qMax keeps the upper bound from falling below the lower one,
    // so a window too wide for the area starts at its left edge.
    corner.setX(qBound(area.left(), corner.x(), qMax(area.left(), area.right() + 1 - framed.width())));
    corner.setY(qBound(area.top(), corner.y(), qMax(area.top(), area.bottom() + 1 - framed.height())));
  }
  return corner;
}

QString GeometryText(QPoint place, QSize size) {
  return QString("%1,%2,%3,%4").arg(place.x()).arg(place.y()).arg(size.width()).arg(size.height());
}

std::optional<std::pair<QPoint, QSize>> ParseGeometry(const QString& text) {
  const QStringList parts = text.split(',');
  if (parts.size() != 4) return std::nullopt;
  int values[4] = {};
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    values[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
  }
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  return std::make_pair(QPoint(values[0], values[1]), QSize(values[2], values[3]));
}

QPoint KeepReachable(QPoint kept, QSize size, QPoint designed) {
  // The title bar: as wide as the framed window, as high as the frame allowance's top.
  const QRect titleBar(kept, QSize(Framed(size).width(), kFrameAllowance.top()));
  // 100 pixels of the title bar's width, or all of a narrower one, must lie on a single screen,
  // along with half its height (16 of 32).
  const int enoughWidth = qMin(titleBar.width(), 100);
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect onScreen = titleBar.intersected(screen->availableGeometry());
    if (onScreen.width() >= enoughWidth && onScreen.height() >= titleBar.height() / 2) return kept;
  }
  return PlaceOnScreen(designed, size);
}

QSize FitOnScreens(QSize kept, QSize minimum) {
  QSize largest;
  for (const QScreen* screen : QGuiApplication::screens())
    largest = largest.expandedTo(screen->availableGeometry().size() -
                                 QSize(Framed(QSize()).width(), Framed(QSize()).height()));
  // Without a screen largest stays invalid, and the kept size is not cut.
  QSize fitted = largest.isValid() && !largest.isEmpty() ? kept.boundedTo(largest) : kept;
  // Applied last, so the minimum wins even where it exceeds the screen.
  return fitted.expandedTo(minimum);
}

}  // namespace tarvex
