// The Qt event loop, the system-log list and the call-log text box, on real widgets.

#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QScrollBar>
#include <QTextBlock>
#include <QToolTip>
#include <QTreeWidgetItem>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "GuiTest.h"
#include "display/CallLog.h"
#include "display/SystemLog.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "ui/Icons.h"
#include "ui/QtEventLoop.h"
#include "ui/QtLineView.h"
#include "ui/QtRowView.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// The colour painted at the right end of a row, beyond its text.
QColor PaintedRowColor(QtRowView& list, int row) {
  // The grab renders the viewport afresh, so the colour read is what the row's drawing really
  // produced. The row must lie inside the viewport, since its rectangle is in viewport coordinates
  // and is used to index the image.
  const QImage image = list.viewport()->grab().toImage();
  const QRect rect = list.visualItemRect(list.topLevelItem(row));
  return image.pixelColor(list.viewport()->width() - 3, rect.center().y());
}

}  // namespace

// The slots share no fields: each builds its own widgets, clock and logs, so none depends on rows
// or lines left by another. The clipboard and the tooltip belong to the whole application and do
// carry over from slot to slot.
class WidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  void notificationsRunInPostingOrderAfterThePostingHandler();
  void timerTicksRepeatedly();
  void quitBeforeRunAndFromAWorker();
  void workerCallIsServedWhileAModalDialogRuns();
  void systemLogKeeps51RowsWithTheNotice();
  void rowColoursFollowTheRowIndex();
  void listIsAFlatReadOnlyReportWithSmallIcons();
  void callLogKeepsOnlyWhatFitsItsHeight();
  void callLogShowsTheEndOfWrappedLines();
  void callLogKeepsBytesOfPartialLines();
  void callLogShowsNoCaretAndStillCopies();
  void systemLogRowsAreSelectedAndCopiedWithoutScrolling();
  void cutOffRowShowsItsWholeTextAsTooltip();
};

void WidgetsTest::notificationsRunInPostingOrderAfterThePostingHandler() {
  MainThread mainThread;
  QtEventLoop loop(mainThread);
  std::vector<int> seen;
  // The queue holds 1326, 1325, 3, 1326 when 1325 is handled; the 7 posted there goes behind the 3
  // and the last 1326. The -1 directly after 1325 shows that posting returned without running the
  // handler inside itself.
  loop.SetNotificationHandler([&](int code) {
    seen.push_back(code);
    // Posted from inside a handler: runs after this handler, after what was queued before.
    if (code == 1325) {
      loop.PostNotification(7);
      seen.push_back(-1);
    }
  });
  for (int code : {1326, 1325, 3, 1326}) loop.PostNotification(code);
  // Posting only queues: nothing may reach the handler until the wait below lets Qt process
  // events.
  QVERIFY(seen.empty());
  QTRY_COMPARE_WITH_TIMEOUT(seen.size(), size_t(6), 5000);
  QCOMPARE(seen, (std::vector<int>{1326, 1325, -1, 3, 1326, 7}));
}

void WidgetsTest::timerTicksRepeatedly() {
  MainThread mainThread;
  QtEventLoop loop(mainThread);
  int ticks = 0;
  loop.StartTimer(10, [&] { ++ticks; });
  // Three ticks rather than one, so a timer that fires once and stops does not pass.
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 5000);
  loop.StopTimer();
}

void WidgetsTest::quitBeforeRunAndFromAWorker() {
  MainThread mainThread;
  QtEventLoop loop(mainThread);
  // A quit that comes before the loop runs must be kept: Run then returns its code at once instead
  // of waiting for another quit.
  loop.Quit(3);
  QCOMPARE(loop.Run(), 3);

  // The worker may call Quit before or after Run has begun, and both orders must give 5. Getting 5
  // and not 3 also shows that the first quit was used up by the first Run.
  std::thread worker([&] { loop.Quit(5); });
  QCOMPARE(loop.Run(), 5);
  worker.join();
}

void WidgetsTest::workerCallIsServedWhileAModalDialogRuns() {
  MainThread mainThread;
  QtEventLoop loop(mainThread);
  QDialog dialog;
  bool ranWhileModal = false;
  std::atomic<bool> workerReturned{false};
  std::thread worker;
  const auto hook = Answer<QDialog>([&](QDialog& shown) {
    worker = std::thread([&] {
      // Nothing else in this test closes the dialog, so it can end only if the queued call is
      // served by the dialog's own nested event loop. The call notes the active modal widget
      // before accepting, while the dialog is still up.
      mainThread.Queue([&] {
        ranWhileModal = QApplication::activeModalWidget() == &shown;
        shown.accept();
      });
      // Reached only when Queue has come back to the worker.
      workerReturned = true;
    });
  });
  QCOMPARE(hook(dialog), int(QDialog::Accepted));
  // Joined before the flags are checked, so the worker has finished and its flag is final.
  worker.join();
  QVERIFY(ranWhileModal);
  QVERIFY(workerReturned);
}

void WidgetsTest::systemLogKeeps51RowsWithTheNotice() {
  QtRowView list;
  ManualClock clock(ToLocalTime({2024, 3, 7, 14, 5, 0, 0}));
  SystemLog systemLog(list);
  std::vector<QString> captions;
  for (int i = 1; i <= 51; ++i) {
    systemLog.Add({clock.Now(), i % 2 ? ReportKind::kMessage : ReportKind::kError, "m" + std::to_string(i)});
    // The caption is noted as each row is added, because a later trim replaces rows. The clock
    // moves on a second per message, so the time stamp of message 2 can be told from its
    // neighbours'.
    captions.push_back(list.topLevelItem(list.RowCount() - 1)->text(0));
    clock.AdvanceSeconds(1);
  }
  QCOMPARE(list.RowCount(), 51);
  QCOMPARE(list.topLevelItem(0)->text(1), QString("m1"));

  // The 52nd message is the first to trim: m1 goes, the row of m2 becomes the notice but keeps its
  // time stamp, and m3 to m52 fill rows 1 to 50.
  systemLog.Add({clock.Now(), ReportKind::kState, "m52"});
  QCOMPARE(list.RowCount(), 51);
  QCOMPARE(list.topLevelItem(0)->text(1), QString(SystemLog::kNotice));
  QCOMPARE(list.topLevelItem(0)->text(0), captions[1]);  // message 2's time stamp
  QCOMPARE(list.topLevelItem(1)->text(1), QString("m3"));
  QCOMPARE(list.topLevelItem(50)->text(1), QString("m52"));

  // The notice takes one of the 51 rows, which leaves 50 for messages: after m120 the oldest one
  // still shown is 120 - 50 + 1 = m71.
  for (int i = 53; i <= 120; ++i) systemLog.Add({clock.Now(), ReportKind::kMessage, "m" + std::to_string(i)});
  QCOMPARE(list.RowCount(), 51);
  QCOMPARE(list.topLevelItem(0)->text(1), QString(SystemLog::kNotice));
  QCOMPARE(list.topLevelItem(1)->text(1), QString("m71"));
  QCOMPARE(list.topLevelItem(50)->text(1), QString("m120"));
  QVERIFY(!list.topLevelItem(50)->icon(0).isNull());
}

void WidgetsTest::rowColoursFollowTheRowIndex() {
  QtRowView list;
  list.resize(500, 1400);  // every row in view
  list.show();
  QVERIFY(QTest::qWaitForWindowExposed(&list));
  SystemClock clock;
  SystemLog systemLog(list);
  // 52 messages, one more than the list holds, so a trim has already happened: row 0 is the
  // notice, row 1 \"message 2\" and row 50 \"message 51\".
  for (int i = 0; i < 52; ++i)
    systemLog.Add({clock.Now(), ReportKind::kMessage, "message " + std::to_string(i)});

  const QColor green(0xEE, 0xFF, 0xEE);
  const QColor window = list.palette().color(QPalette::Base);
  // If the palette's base colour were this same green, the comparisons below could not tell the
  // two kinds of row apart.
  QVERIFY(green != window);
  for (int row : {0, 1, 2, 3, 49, 50}) {
    const QColor expected = row % 2 == 0 ? green : window;
    QCOMPARE(PaintedRowColor(list, row), expected);
  }
  // A trim moves every row up by one: the same message now has the other colour.
  const QString second = list.topLevelItem(1)->text(1);
  QCOMPARE(PaintedRowColor(list, 1), window);
  systemLog.Add({clock.Now(), ReportKind::kMessage, "one more"});
  QCOMPARE(list.topLevelItem(0)->text(1), QString(SystemLog::kNotice));
  // Row 1 held \"message 2\" and now holds \"message 3\", which was green in row 2 before the
  // trim. The colour therefore goes with the index and is not stored with the item.
  QCOMPARE(list.topLevelItem(1)->text(1) == second, false);
  QCOMPARE(PaintedRowColor(list, 0), green);
  QCOMPARE(PaintedRowColor(list, 1), window);

  // Without a hook (the systemLog gone) every row has the window colour.
  list.SetBeforeRowDraw(nullptr);
  // Row 0 is the telling one: it was green while the hook was set.
  QCOMPARE(PaintedRowColor(list, 0), window);
}

void WidgetsTest::listIsAFlatReadOnlyReportWithSmallIcons() {
  QtRowView list;
  QCOMPARE(list.columnCount(), 2);
  QVERIFY(list.isHeaderHidden());
  QVERIFY(!list.rootIsDecorated());
  QCOMPARE(list.editTriggers(), QAbstractItemView::NoEditTriggers);
  QCOMPARE(list.iconSize(), QSize(16, 16));
  list.AppendRow("caption", "text", ReportKind::kError);
  QVERIFY(!(list.topLevelItem(0)->flags() & Qt::ItemIsEditable));
  QVERIFY(!list.topLevelItem(0)->icon(0).isNull());
  // Every kind's icon is drawn (not an empty picture), and no two kinds share one.
  QVector<QImage> pictures;
  for (ReportKind kind : kReportKinds) {
    // Drawn at 16 x 16, the icon size the list uses, so icons that differ only at larger sizes
    // would count as the same.
    const QImage image = LogIcon(kind).pixmap(16, 16).toImage();
    QVERIFY2(!pictures.contains(image), "two kinds share an icon");
    pictures.push_back(image);
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) opaque += image.pixelColor(x, y).alpha() > 128;
    // The comparison above adds 1 for each mostly opaque pixel, out of 256 in a 16 x 16 picture.
    QVERIFY2(opaque > 20, "an icon is (nearly) empty");
  }
}

void WidgetsTest::callLogKeepsOnlyWhatFitsItsHeight() {
  QtLineView lineView;
  lineView.resize(300, 200);
  lineView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&lineView));
  CallLog callLog(lineView);
  const int lineHeight = std::abs(lineView.FontPixelSize()) * 13 / 10;
  QVERIFY(lineHeight > 0);
  const int fits = std::max(1, lineView.Height() / lineHeight);
  // The 40 lines must be more than fit, or nothing would be trimmed and the checks below would
  // prove nothing.
  QVERIFY(fits < 40);
  std::string chunk;
  for (int i = 1; i <= 40; ++i) chunk += "line " + std::to_string(i) + "\r\n";
  callLog.Print(chunk);
  QCOMPARE(lineView.LineCount(), fits);
  QCOMPARE(lineView.Line(0), "line " + std::to_string(40 - fits + 1));
  QCOMPARE(lineView.Line(fits - 1), std::string("line 40"));
  // The lines kept and the text blocks shown are checked separately, as they must stay in step.
  QCOMPARE(lineView.document()->blockCount(), fits);
  QCOMPARE(lineView.document()->lastBlock().text(), QString("line 40"));

  // A line view lower than one line keeps one line.
  lineView.resize(300, lineHeight / 2);
  // The limit follows the new height at the next Print: half a line divides to 0, which is raised
  // to 1.
  callLog.Print("last\n");
  QCOMPARE(lineView.LineCount(), 1);
  QCOMPARE(lineView.Line(0), std::string("last"));
}

void WidgetsTest::callLogShowsTheEndOfWrappedLines() {
  QtLineView lineView;
  lineView.resize(160, 200);
  lineView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&lineView));
  CallLog callLog(lineView);
  // 120 characters wrap to several rows at a width of 160, so lines that fit by count can still be
  // taller than the view.
  for (int i = 0; i < 12; ++i) callLog.Print(std::string(120, static_cast<char>('a' + i)) + "\r\n");
  callLog.Print("newest");
  QApplication::processEvents();
  // A cursor of the test's own, so asking where the text ends neither moves the view's cursor nor
  // scrolls it.
  QTextCursor end(lineView.document());
  end.movePosition(QTextCursor::End);
  const QRect caret = lineView.cursorRect(end);
  QVERIFY2(caret.top() >= 0 && caret.bottom() <= lineView.viewport()->height(),
           "the newest text is out of view");
}

void WidgetsTest::callLogKeepsBytesOfPartialLines() {
  QtLineView lineView;
  lineView.resize(300, 300);
  CallLog callLog(lineView);
  // The byte 0xff never occurs in valid UTF-8, so a line joined from decoded text would lose it.
  // The three prints make one line of four bytes, A, 0xff, B and C, and then a second line, D.
  callLog.Print(std::string("A\xff", 2));
  callLog.Print("B");
  callLog.Print("C\r\nD");
  QCOMPARE(lineView.LineCount(), 2);
  // The literal is split because B and C are hexadecimal digits: written together, they would be
  // read as part of the \\xff escape.
  QCOMPARE(lineView.Line(0), std::string("A\xff"
                                         "BC",
                                         4));
  QCOMPARE(lineView.Line(1), std::string("D"));
  QCOMPARE(lineView.document()->blockCount(), 2);
  QCOMPARE(lineView.document()->lastBlock().text(), QString("D"));
  QVERIFY(lineView.isReadOnly());
  QCOMPARE(lineView.frameShape(), QFrame::NoFrame);
  QCOMPARE(lineView.lineWrapMode(), QPlainTextEdit::WidgetWidth);
  QCOMPARE(lineView.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(lineView.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

void WidgetsTest::callLogShowsNoCaretAndStillCopies() {
  QtLineView lineView;
  lineView.resize(300, 120);
  CallLog callLog(lineView);
  callLog.Print("03/14/24 09:12AM 252 02 01043307 00:54'29 TR\r\n");
  lineView.show();
  QVERIFY(QTest::qWaitForWindowActive(&lineView));
  // The view with the focus (a caret, if any, is drawn at once on focus) against the
  // view without it. A caret one pixel wide must show in the same comparison.
  const auto focusedLooksUnfocused = [&lineView]() -> std::optional<bool> {
    lineView.setFocus();
    if (!QTest::qWaitFor([&lineView] { return lineView.hasFocus(); })) return std::nullopt;
    const QImage focused = lineView.viewport()->grab().toImage();
    lineView.clearFocus();
    if (!QTest::qWaitFor([&lineView] { return !lineView.hasFocus(); })) return std::nullopt;
    return focused == lineView.viewport()->grab().toImage();
  };
  QCOMPARE(focusedLooksUnfocused(), std::optional<bool>(true));
  // The counter-check: without it, a grab that never shows a caret would pass the comparison
  // above.
  lineView.setCursorWidth(1);
  QCOMPARE(focusedLooksUnfocused(), std::optional<bool>(false));  // the comparison sees a caret
  lineView.setCursorWidth(0);

  // Selecting and copying still work.
  lineView.setFocus();
  QTest::keyClick(&lineView, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&lineView, Qt::Key_C, Qt::ControlModifier);
  // The line end that was printed is not part of the copied text.
  QCOMPARE(QApplication::clipboard()->text(), QString("03/14/24 09:12AM 252 02 01043307 00:54'29 TR"));
}

void WidgetsTest::systemLogRowsAreSelectedAndCopiedWithoutScrolling() {
  QtRowView list;
  list.resize(400, 200);
  list.show();
  QVERIFY(QTest::qWaitForWindowActive(&list));
  ManualClock clock(ToLocalTime({2024, 3, 7, 14, 5, 0, 0}));
  SystemLog systemLog(list);
  for (int i = 0; i < 60; ++i) {
    systemLog.Add({clock.Now(), ReportKind::kMessage, "m" + std::to_string(i)});
    clock.AdvanceSeconds(1);
  }
  // The list followed its newest row; the user scrolls up to the first ones.
  QVERIFY(list.AtEnd());
  // The view must be away from the end here, or staying in place could not be told from following
  // the newest row.
  list.scrollToTop();
  QVERIFY(!list.AtEnd());
  // Rows 1 and 3 by click and Ctrl+click, as the user picks them.
  const auto clickRow = [&list](int row, Qt::KeyboardModifiers modifiers) {
    QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers,
                      list.visualItemRect(list.topLevelItem(row)).center());
  };
  clickRow(1, Qt::NoModifier);
  clickRow(3, Qt::ControlModifier);
  // Each row is copied as caption, tab and text, with a line break between rows and none after the
  // last.
  const QString expected = list.topLevelItem(1)->text(0) + "\t" + list.topLevelItem(1)->text(1) + "\n" +
                           list.topLevelItem(3)->text(0) + "\t" + list.topLevelItem(3)->text(1);
  // Emptied first, so text left by an earlier copy cannot pass for this one.
  QApplication::clipboard()->clear();
  QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
  QCOMPARE(QApplication::clipboard()->text(), expected);
  QVERIFY(list.CopyAction() != nullptr);
  QCOMPARE(list.contextMenuPolicy(), Qt::ActionsContextMenu);
  QVERIFY(list.actions().contains(list.CopyAction()));

  // New rows, a trim among them, leave the view where the user left it.
  const int at = list.verticalScrollBar()->value();
  // The list is already full, so each of these ten messages also trims a row; neither the adding
  // nor the removing may move the scroll bar.
  for (int i = 60; i < 70; ++i) systemLog.Add({clock.Now(), ReportKind::kMessage, "m" + std::to_string(i)});
  QCOMPARE(list.verticalScrollBar()->value(), at);
  QCOMPARE(list.RowCount(), 51);
  QCOMPARE(list.topLevelItem(0)->text(1), QString(SystemLog::kNotice));
}

void WidgetsTest::cutOffRowShowsItsWholeTextAsTooltip() {
  QtRowView list;
  list.resize(300, 200);
  list.show();
  QVERIFY(QTest::qWaitForWindowActive(&list));
  const std::string longText = "Cannot accept requests at 127.0.0.1:4000: " + std::string(300, 'x');
  list.AppendRow("03/07/24 14:05:00", "short", ReportKind::kMessage);
  list.AppendRow("03/07/24 14:05:01", longText, ReportKind::kError);
  QVERIFY(!list.TextCutOff(0));
  QVERIFY(list.TextCutOff(1));
  // The tooltip event is sent directly instead of waiting for the mouse to rest. An earlier
  // tooltip must be gone first, or its text would be taken for this row's; if it stays, the
  // returned text matches no expected value.
  const auto tipAt = [&list](int row) -> QString {
    QToolTip::hideText();
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); })) return "a tooltip that does not go";
    const QPoint pos = list.visualItemRect(list.topLevelItem(row)).center();
    QHelpEvent help(QEvent::ToolTip, pos, list.viewport()->mapToGlobal(pos));
    QApplication::sendEvent(list.viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  QCOMPARE(tipAt(1), QString::fromStdString(longText));
  QCOMPARE(tipAt(0), QString());
  // Wide enough for the whole text, the row has no tooltip.
  list.resize(list.header()->length() + 50, 200);
  // Retried, because the columns may take up the new width only once events have been processed.
  QTRY_VERIFY(!list.TextCutOff(1));
  QCOMPARE(tipAt(1), QString());
}

int main(int argc, char** argv) {
  return RunGuiTest<WidgetsTest>(argc, argv);
}

#include "gui_widgets_test.moc"
