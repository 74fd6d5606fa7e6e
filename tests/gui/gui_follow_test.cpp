// The two logs keep the newest in view: the system log follows its newest row while the
// view is at its end and stays put while the user reads further up; the call log shows
// its newest line whatever the window's size was when it came.

#include <QScrollBar>
#include <QTabWidget>
#include <QTreeWidgetItem>
#include <string>

#include "GuiTest.h"
#include "RelayWindow.h"
#include "ScriptedPbx.h"
#include "display/CallLog.h"
#include "display/Report.h"
#include "ui/QtLineView.h"
#include "ui/QtRowView.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// Whether the row is wholly inside the list's visible area.
bool RowInView(QtRowView& list, int row) {
  const QRect rect = list.visualItemRect(list.topLevelItem(row));
  return !rect.isEmpty() && list.viewport()->rect().contains(rect);
}

// Tells the window n system-log messages, "event <first>" and on, and waits until the
// list shows the last of them.
bool Tell(RelayWindow& f, int first, int n) {
  for (int i = first; i < first + n; ++i)
    f.window->LogMessage(LogEvent{LocalTime{}, ReportKind::kMessage, "event " + std::to_string(i)});
  QtRowView& list = *f.window->SystemLogWidget();
  const QString last = "event " + QString::number(first + n - 1);
  return QTest::qWaitFor(
      [&] {
        const int count = list.topLevelItemCount();
        return count > 0 && list.topLevelItem(count - 1)->text(1) == last;
      },
      10000);
}

QString TopRowText(QtRowView& list) {
  const QTreeWidgetItem* top = list.itemAt(0, 0);
  return top ? top->text(1) : QString();
}

// Whether the line view's last line is drawn inside its visible area and shows text.
bool LastLineInView(const QtLineView& lineView, const std::string& text) {
  if (lineView.LineCount() == 0 || lineView.Line(lineView.LineCount() - 1) != text) return false;
  const QRect rect = lineView.LastLineRect();
  return !rect.isEmpty() && lineView.viewport()->rect().contains(rect);
}

// A record line of the width call records have (78 characters), numbered.
std::string Record(int n) {
  std::string line = "01/04 02:10 00:00:12 T" + std::to_string(1000 + n) + " 0123456789";
  line.resize(78, ' ');
  return line;
}

}  // namespace

class FollowTest : public QObject {
  Q_OBJECT

 private slots:
  void theSystemLogFollowsItsNewestRow();
  void theSystemLogStaysWhereTheUserReads();
  void theSystemLogFollowsWhenTheWindowChangedBehindIt();
  void clickingALongRowKeepsTheTimeInView();
  void theCallLogShowsItsNewestLineAfterAShrink();
  void aLongLineWhileSmallKeepsTheNewestAndWhatFits();
};

void FollowTest::theSystemLogFollowsItsNewestRow() {
  RelayWindow f(0);
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  QtRowView& list = *f.window->SystemLogWidget();
  // One at a time, as the events come, and in one batch: both end with the newest in view.
  for (int i = 0; i < 30; ++i) QVERIFY2(Tell(f, i, 1), "a row was not shown");
  QVERIFY2(RowInView(list, list.topLevelItemCount() - 1), "the 30th row is out of view");
  QVERIFY2(Tell(f, 30, 30), "the rows 30..59 were not shown");
  QCOMPARE(list.topLevelItemCount(), 51);
  QVERIFY2(RowInView(list, 50), "the last row is out of view after 60 events");
  // The oldest rows went out of view: the list did scroll, it did not merely fit.
  QVERIFY(!RowInView(list, 0));
}

void FollowTest::theSystemLogStaysWhereTheUserReads() {
  RelayWindow f(0);
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  QtRowView& list = *f.window->SystemLogWidget();
  QVERIFY(Tell(f, 0, 40));
  QScrollBar* bar = list.verticalScrollBar();
  QVERIFY(bar->maximum() > 10);
  // The user scrolls up to read: new rows do not take the view away.
  bar->setValue(bar->maximum() / 2);
  const QString reading = TopRowText(list);
  const int value = bar->value();
  QVERIFY(Tell(f, 40, 5));
  QCOMPARE(TopRowText(list), reading);
  QVERIFY(!RowInView(list, list.topLevelItemCount() - 1));
  // Then a flood: the rows being read are trimmed, the view stays where it was and the
  // list keeps its bound.
  QVERIFY(Tell(f, 45, 10000));
  QCOMPARE(list.topLevelItemCount(), 51);
  QCOMPARE(bar->value(), value);
  QVERIFY(!RowInView(list, 50));
  // Back at the end, it follows again.
  bar->setValue(bar->maximum());
  QVERIFY(Tell(f, 20000, 3));
  QVERIFY2(RowInView(list, 50), "the view did not follow once back at the end");
}

void FollowTest::theSystemLogFollowsWhenTheWindowChangedBehindIt() {
  RelayWindow f(0);
  f.window->resize(700, 600);
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  QtRowView& list = *f.window->SystemLogWidget();
  QVERIFY(Tell(f, 0, 60));
  QVERIFY(RowInView(list, 50));
  // Made smaller while the call log is in front; the system log, shown again, ends with
  // its newest row, and so after the window grew back.
  f.window->Pages()->setCurrentIndex(1);
  f.window->resize(450, 260);
  QTRY_VERIFY_WITH_TIMEOUT(f.window->height() < 300, 5000);
  QVERIFY(Tell(f, 60, 2));
  f.window->Pages()->setCurrentIndex(0);
  QTRY_VERIFY2_WITH_TIMEOUT(RowInView(list, 50), "the newest row is out of view after a shrink behind it",
                            5000);
  f.window->resize(700, 600);
  QTRY_VERIFY_WITH_TIMEOUT(f.window->height() > 500, 5000);
  QVERIFY(RowInView(list, 50));
}

void FollowTest::clickingALongRowKeepsTheTimeInView() {
  RelayWindow f(0);
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  QtRowView& list = *f.window->SystemLogWidget();
  f.window->LogMessage(LogEvent{LocalTime{}, ReportKind::kError, "a long failure " + std::string(3000, 'x')});
  QVERIFY(Tell(f, 0, 3));
  QScrollBar* sideways = list.horizontalScrollBar();
  QVERIFY2(sideways->maximum() > 0, "the long row is not wider than the view");
  QCOMPARE(sideways->value(), 0);
  const QRect row = list.visualItemRect(list.topLevelItem(0));
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                    QPoint(list.viewport()->width() - 10, row.center().y()));
  QVERIFY(list.topLevelItem(0)->isSelected());
  QCOMPARE(sideways->value(), 0);
  // So for moving through the rows with the keyboard.
  QTest::keyClick(&list, Qt::Key_Down);
  QTest::keyClick(&list, Qt::Key_Up);
  QCOMPARE(sideways->value(), 0);
}

void FollowTest::theCallLogShowsItsNewestLineAfterAShrink() {
  ScriptedPbx pbx;
  RelayWindow f(0, "", pbx.Port());
  WriteFile(f.paths.SettingsFile(), "[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport=" + std::to_string(pbx.Port()) +
                                        "\nStayConnected=1\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
                                        "ClientIPport=0\n[System]\nRawLogEnabled=0\n");
  f.window->resize(1200, 700);
  f.window->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
  QVERIFY(f.window->Start());
  // The records come while the system log is the page in front, as they do.
  QtLineView& lineView = *f.window->CallLogWidget();
  std::string records;
  for (int i = 0; i < 40; ++i) records += Record(i) + "\r\n";
  QTRY_VERIFY_WITH_TIMEOUT(!f.Rows("PBX successfully connected").isEmpty(), 15000);
  const ::testing::AssertionResult sent = pbx.SendNow(records);
  QVERIFY2(sent, sent.message());
  QTRY_VERIFY_WITH_TIMEOUT(lineView.LineCount() > 0 && lineView.Line(lineView.LineCount() - 1) == Record(39),
                           10000);
  const int linesTall = lineView.LineCount();
  QVERIFY2(linesTall >= 20, "a 1200 x 700 window holds fewer than 20 lines");
  f.window->Pages()->setCurrentWidget(&lineView);
  QTRY_VERIFY_WITH_TIMEOUT(LastLineInView(lineView, Record(39)), 5000);

  // Made smaller: the newest line stays in view, and only lines that fit are kept.
  f.window->resize(500, 250);
  QTRY_VERIFY_WITH_TIMEOUT(lineView.height() < 250, 5000);
  QTRY_VERIFY2_WITH_TIMEOUT(LastLineInView(lineView, Record(39)),
                            "the newest line is out of view after a shrink", 5000);
  QVERIFY(lineView.LineCount() < linesTall);
  QVERIFY(lineView.LineCount() >= 1);

  // Down to 100 x 100 and back, on the other page: the newest line is still the one shown.
  f.window->Pages()->setCurrentIndex(0);
  f.window->resize(100, 100);
  // As small as its menu and status line let it be.
  QTRY_VERIFY_WITH_TIMEOUT(f.window->width() < 500 && f.window->height() < 250, 5000);
  f.window->resize(800, 500);
  QTRY_VERIFY_WITH_TIMEOUT(f.window->width() == 800, 5000);
  const ::testing::AssertionResult sentAgain = pbx.SendNow(Record(40) + "\r\n");
  QVERIFY2(sentAgain, sentAgain.message());
  QTRY_VERIFY_WITH_TIMEOUT(lineView.LineCount() > 0 && lineView.Line(lineView.LineCount() - 1) == Record(40),
                           10000);
  f.window->Pages()->setCurrentWidget(&lineView);
  QTRY_VERIFY2_WITH_TIMEOUT(LastLineInView(lineView, Record(40)),
                            "the newest line is out of view after 100 x 100", 5000);
}

void FollowTest::aLongLineWhileSmallKeepsTheNewestAndWhatFits() {
  // The call log page of a small window, as the main window lays it out.
  QTabWidget pages;
  auto* lineView = new QtLineView;
  pages.addTab(new QWidget, "Sytem log");
  pages.addTab(lineView, "Call log");
  pages.setCurrentIndex(1);
  pages.resize(500, 200);
  pages.show();
  QVERIFY(QTest::qWaitForWindowExposed(&pages));
  CallLog callLog(*lineView);
  QObject::connect(lineView, &QtLineView::Resized, [&callLog] { callLog.Fit(); });
  for (int i = 0; i < 3; ++i) callLog.Print(Record(i) + "\r\n");
  // A 3,000-byte line while small, then one record after it.
  const std::string longLine(3000, 'L');
  callLog.Print(longLine + "\r\n");
  callLog.Print(Record(3) + "\r\n");
  QVERIFY2(LastLineInView(*lineView, Record(3)), "the record after the long line is out of view");

  // Made large, the next records join what was kept rather than erase it.
  pages.resize(1200, 700);
  QTRY_VERIFY_WITH_TIMEOUT(lineView->height() > 600, 5000);
  callLog.Print(Record(4) + "\r\n");
  callLog.Print(Record(5) + "\r\n");
  QVERIFY(LastLineInView(*lineView, Record(5)));
  QVERIFY2(lineView->LineCount() >= 3, "only the newest line remained at 1200 x 700");
  QCOMPARE(lineView->Line(lineView->LineCount() - 2), Record(4));
  QCOMPARE(lineView->Line(lineView->LineCount() - 3), Record(3));
  // And the long line, now that there is room, arrives whole and leaves the newest in view.
  callLog.Print(longLine + "\r\n");
  callLog.Print(Record(6) + "\r\n");
  QVERIFY(LastLineInView(*lineView, Record(6)));
  QCOMPARE(lineView->Line(lineView->LineCount() - 2), longLine.substr(2 * CallLog::kMaxLineLength));
  QCOMPARE(lineView->Line(lineView->LineCount() - 5), Record(5));
}

int main(int argc, char** argv) {
  return RunGuiTest<FollowTest>(argc, argv);
}

#include "gui_follow_test.moc"
