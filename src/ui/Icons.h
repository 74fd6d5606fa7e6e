#pragma once
// The program's pictures, drawn from the SVG files compiled into the program.
//
// Threads: main thread only (they make pixmaps).

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QVector>

namespace tarvex {

// The number of system-log icons; a message kind is the index of its icon.
constexpr int kLogIconCount = 7;

// The seven 16 x 16 system-log icons in kind order: speech balloon, red cross, green
// check mark, red disc with a bar, yellow warning triangle, red disc with an
// exclamation mark, blue disc with an i.
QVector<QIcon> LogIcons();
// The program's icon at every size a window manager asks for.
QIcon ProgramIcon();
// What a badge on the program's icon shows.
enum class Badge {
  kLinkUp,        // a green disc with a check mark
  kLinkDown,      // a grey disc
  kClientsWait,   // an amber disc with an exclamation mark: clients wait, the PBX is down
  kNotAccepting,  // a red disc with a bar
};
// The program's icon with a badge in its lower right corner, at the tray's sizes.
QIcon BadgedProgramIcon(Badge badge);
// The badge's colour, for tests that look at a drawn icon.
QColor BadgeColor(Badge badge);
// A picture from the resources (":/icons/<name>.svg") at size x size logical pixels,
// sharp at the given device pixel ratio.
QPixmap RenderIcon(const QString& name, int size, qreal devicePixelRatio = 1.0);

}  // namespace tarvex
