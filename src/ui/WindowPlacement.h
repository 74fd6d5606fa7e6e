#pragma once
// Where windows open. A top-level window opens at its designed place only when the
// whole of it, frame included, lies on one screen there at the current scale;
// otherwise it is centred on the primary screen. A dialog opens centred on its parent
// window and is kept on that window's screen.
//
// Threads: main thread only.

#include <QMargins>
#include <QPoint>
#include <QSize>
#include <QString>
#include <optional>

class QWidget;

namespace tarvex {

// What a window manager's frame adds around a window that was never shown, at most
// (the title bar above, thin borders elsewhere), in device-independent pixels.
inline const QMargins kFrameAllowance{8, 32, 8, 8};

// Where a window whose client area has the given size goes (for QWidget::move: the
// frame's top-left corner), given its designed place; device-independent pixels.
QPoint PlaceOnScreen(QPoint designed, QSize size);
// Where a dialog whose client area has the given size goes (for QWidget::move), centred
// on parent's window.
QPoint CentreOnWindow(const QWidget& parent, QSize size);

// A window's kept place and size as the settings file holds it: "x,y,width,height"
// (the frame's top-left corner and the client area's size, device-independent pixels).
QString GeometryText(QPoint place, QSize size);
// The place and size of such a text; nothing when it is not four whole numbers with a
// width and height above 0.
std::optional<std::pair<QPoint, QSize>> ParseGeometry(const QString& text);
// A kept place where enough of the window's title bar lies on some screen to take hold
// of it; otherwise where a new window of that size would go (PlaceOnScreen).
QPoint KeepReachable(QPoint kept, QSize size, QPoint designed);
// A kept size cut to fit the largest screen's available area, never below minimum.
QSize FitOnScreens(QSize kept, QSize minimum);

}  // namespace tarvex
