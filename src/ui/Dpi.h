#pragma once
// Sizes and places are designed at 96 pixels per inch; this scales them by the
// density of the screen a widget is on (1.0 where the toolkit already works in
// 96-dpi logical pixels).
//
// Threads: main thread only.

#include <QPoint>
#include <QSize>
#include <QWidget>
#include <cmath>

namespace tarvex {

class Dpi96 {
 public:
  explicit Dpi96(const QWidget* widget) : factor_(widget->logicalDpiY() / 96.0) {}
  int operator()(int px) const { return static_cast<int>(std::lround(px * factor_)); }
  QPoint Point(int x, int y) const { return QPoint((*this)(x), (*this)(y)); }
  QSize Size(int w, int h) const { return QSize((*this)(w), (*this)(h)); }

 private:
  double factor_;
};

}  // namespace tarvex
