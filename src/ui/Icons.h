#pragma once
// The program's pictures, drawn from the SVG files compiled into the program.
//
// Threads: main thread only (they make pixmaps).

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QVector>

#include "display/Report.h"

namespace tarvex {

// The 16 x 16 system-log icon of a report kind: a speech balloon for a message, a green
// check mark for a state of the link, a red disc with a bar for a link closed on purpose,
// a red disc with an exclamation mark for an error.
QIcon LogIcon(ReportKind kind);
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
