// Where the windows open on a small screen (1024 x 768), run at scale 1 and at scale 2
// (QT_SCALE_FACTOR): the main window at its designed place only where the whole of it
// fits, else centred on the screen; the dialogs centred on the main window, whole on
// the screen.

#include <QGuiApplication>
#include <QScreen>

#include "GuiTest.h"
#include "MemorySecretStore.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "ui/AboutDialog.h"
#include "ui/MainWindow.h"
#include "ui/QtEventLoop.h"
#include "ui/SettingsDialog.h"
#include "ui/WindowPlacement.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// A rectangle with the frame allowance that placement reckons with.
QRect Framed(const QWidget& w) {
  return QRect(w.pos(), w.size().grownBy(kFrameAllowance));
}

QString Describe(const QRect& r) {
  return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

class PlacementTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void mainWindowAtItsPlaceOnlyWhereItFits();
  void dialogsCentredOnTheMainWindow();
  void dialogWithoutAWindowStaysOnTheScreen();

 private:
  qreal scale_ = 1;
  QRect screen_;
  TempDir dir_;
  Paths paths_{"tarvex", (dir_.path() / "tarvex.cfg").string()};
  MemorySecretStore secrets_;
  MainThread mainThread_;
  SystemClock clock_;
  UiHooks hooks_;
};

void PlacementTest::initTestCase() {
  scale_ = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
  QScreen* screen = QGuiApplication::primaryScreen();
  QVERIFY(screen != nullptr);
  screen_ = screen->availableGeometry();
  // The screen in device-independent pixels: its 1024 x 768 device pixels over the scale.
  QCOMPARE(screen_.size(), QSize(qRound(1024 / scale_), qRound(768 / scale_)));
}

void PlacementTest::mainWindowAtItsPlaceOnlyWhereItFits() {
  QtEventLoop loop(mainThread_);
  MainWindow window(loop, mainThread_, clock_, paths_, secrets_, hooks_);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const QRect framed = Framed(window);
  QVERIFY2(screen_.contains(framed), qPrintable(Describe(framed) + " on " + Describe(screen_)));
  const QPoint designed(435, 213);
  if (scale_ == 1) {
    // 1024 x 768 holds the designed place.
    QCOMPARE(window.pos(), designed);
  } else {
    // At scale 2 the designed place would leave half the window off the screen: centred.
    QVERIFY(!screen_.contains(QRect(designed, framed.size())));
    QVERIFY2(qAbs(framed.center().x() - screen_.center().x()) <= 1 &&
                 qAbs(framed.center().y() - screen_.center().y()) <= 1,
             qPrintable(Describe(framed)));
  }
  window.Stop();
}

void PlacementTest::dialogsCentredOnTheMainWindow() {
  QtEventLoop loop(mainThread_);
  MainWindow window(loop, mainThread_, clock_, paths_, secrets_, hooks_);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const QPoint windowCentre = window.frameGeometry().center();
  SettingsDialog setup(hooks_, &window);
  AboutDialog about(hooks_, window.SettingsFile(), AboutLinks::FromBuild(), &window);
  for (QDialog* dialog : std::initializer_list<QDialog*>{&setup, &about}) {
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QRect framed = Framed(*dialog);
    const QString where = dialog->objectName() + " " + Describe(framed) + " on " + Describe(screen_);
    QVERIFY2(screen_.contains(framed), qPrintable(where));
    // Centred on the window where the screen leaves room for that (1 pixel of rounding).
    const QRect centred(windowCentre - QPoint(framed.width() / 2, framed.height() / 2), framed.size());
    if (screen_.contains(centred)) {
      QVERIFY2((framed.center() - windowCentre).manhattanLength() <= 2, qPrintable(where));
    }
    dialog->hide();
  }
  window.Stop();
}

void PlacementTest::dialogWithoutAWindowStaysOnTheScreen() {
  SettingsDialog setup(hooks_);
  AboutDialog about(hooks_, QString::fromStdString(paths_.SettingsFile()));
  for (QDialog* dialog : std::initializer_list<QDialog*>{&setup, &about}) {
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY2(screen_.contains(Framed(*dialog)),
             qPrintable(dialog->objectName() + " " + Describe(Framed(*dialog))));
    dialog->hide();
  }
  // At scale 1 both have room at their designed places.
  if (scale_ == 1) {
    QCOMPARE(setup.pos(), QPoint(452, 259));
    QCOMPARE(about.pos(), QPoint(366, 179));
  }
}

int main(int argc, char** argv) {
  return RunGuiTest<PlacementTest>(argc, argv);
}

#include "gui_placement_test.moc"
