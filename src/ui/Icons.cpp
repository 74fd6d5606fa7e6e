/*
 * Renders the program's SVG resources into pixmaps and gathers them into icons of several sizes.
 * All drawing starts in RenderIcon, which registers the resources before it looks one up. The
 * badged icon paints a coloured disc and a mark over the finished program picture, so colour and
 * shape both tell the state.
 */
#include "ui/Icons.h"

#include <QFile>
#include <QPainter>
#include <QPolygonF>
#include <QSvgRenderer>

// Resources compiled into a static library are registered by name, outside any namespace.
static void RegisterTarvexResources() {
  Q_INIT_RESOURCE(tarvex);
}

namespace tarvex {

namespace {

void EnsureResources() {
  // Registration is idempotent in effect, but done once to keep it cheap.
  static const bool registered = (RegisterTarvexResources(), true);
  (void)registered;
}

const char* LogIconName(ReportKind kind) {
  switch (kind) {
    case ReportKind::kState:
      return "log-state";
    case ReportKind::kStateDown:
      return "log-state-down";
    case ReportKind::kError:
      return "log-error";
    case ReportKind::kMessage:
      break;
  }
  // Reached for kMessage and for a value without a case, so a name is returned in every case.
  return "log-message";
}

}  // namespace

QPixmap RenderIcon(const QString& name, int size, qreal devicePixelRatio) {
  EnsureResources();
  // The bitmap is made in device pixels: size 16 at ratio 1.5 gives 24. At least 1 is kept,
  // because a pixmap of size 0 is null and cannot be painted on.
  const int device = qMax(1, qRound(size * devicePixelRatio));
  QPixmap pixmap(device, device);
  // A new pixmap's content is undefined. The fill gives the icon its clear background, and it is
  // all that is returned when the SVG cannot be loaded.
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  // Set after painting, so that the drawing above works in device pixels; from here on the
  // 24-pixel bitmap counts as 16 logical pixels.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon LogIcon(ReportKind kind) {
  QIcon icon;
  for (qreal ratio : {1.0, 1.5, 2.0})
    icon.addPixmap(RenderIcon(QString::fromLatin1(LogIconName(kind)), 16, ratio));
  return icon;
}

QColor BadgeColor(Badge badge) {
  switch (badge) {
    case Badge::kLinkUp:
      return QColor(0x2e, 0x9d, 0x3a);
    case Badge::kLinkDown:
      return QColor(0x80, 0x80, 0x80);
    case Badge::kClientsWait:
      return QColor(0xe6, 0x8a, 0x00);
    case Badge::kNotAccepting:
      break;
  }
  // Red stands for kNotAccepting and also for a value without a case.
  return QColor(0xd3, 0x2f, 0x2f);
}

QIcon BadgedProgramIcon(Badge badge) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap = RenderIcon(QStringLiteral("tarvex"), size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A disc over the lower right corner, a little more than half the icon wide, with
    // a white rim so it shows on any tray colour.
    const qreal d = size * 0.56;
    // For size 32 the disc is 17.92 wide and starts at 14.08, so it ends exactly at the lower
    // right corner.
    const QRectF disc(size - d, size - d, d, d);
    painter.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
    painter.setBrush(BadgeColor(badge));
    // At size 16 the rim is 1 pixel wide, and the inset of half a pixel keeps its outer half
    // inside the pixmap.
    painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
    QPen mark(Qt::white, qMax(1.5, d / 7.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    const QPointF c = disc.center();
    const qreal r = d / 4.0;
    // A tick for kLinkUp, a bar for kNotAccepting, an exclamation mark for kClientsWait; kLinkDown
    // matches no branch and stays a plain grey disc.
    if (badge == Badge::kLinkUp) {
      painter.drawPolyline(
          QPolygonF({c + QPointF(-r, 0), c + QPointF(-r / 3, r * 0.7), c + QPointF(r, -r * 0.7)}));
    } else if (badge == Badge::kNotAccepting) {
      painter.drawLine(c + QPointF(-r, 0), c + QPointF(r, 0));
    } else if (badge == Badge::kClientsWait) {
      painter.drawLine(c + QPointF(0, -r), c + QPointF(0, r * 0.25));
      // The pen's round cap turns this single point into the dot of the exclamation mark.
      painter.drawPoint(c + QPointF(0, r * 0.85));
    }
    // Painting ends before the icon takes its copy, so the pixmap is not shared while a painter is
    // still active on it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon ProgramIcon() {
  QIcon icon;
  // Each size is rendered from the SVG on its own, so small and large uses both get a sharp
  // picture without scaling.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(RenderIcon(QStringLiteral("tarvex"), size));
  return icon;
}

}  // namespace tarvex
