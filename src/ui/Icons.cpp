#include "ui/Icons.h"

#include <QFile>
#include <QPainter>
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

const char* const kLogIconNames[kLogIconCount] = {
    "log-0-message", "log-1-cross", "log-2-check", "log-3-stop", "log-4-warning", "log-5-error", "log-6-info",
};

}  // namespace

QPixmap RenderIcon(const QString& name, int size, qreal devicePixelRatio) {
  EnsureResources();
  const int device = qMax(1, qRound(size * devicePixelRatio));
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QVector<QIcon> LogIcons() {
  QVector<QIcon> icons;
  for (const char* name : kLogIconNames) {
    QIcon icon;
    for (qreal ratio : {1.0, 1.5, 2.0}) icon.addPixmap(RenderIcon(QString::fromLatin1(name), 16, ratio));
    icons.push_back(icon);
  }
  return icons;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(RenderIcon(QStringLiteral("tarvex"), size));
  return icon;
}

}  // namespace tarvex
