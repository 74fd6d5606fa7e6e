// The call log on its real text box: appending touches only the new text, the document
// holds the line view's lines and no more than fits, whatever the stream.

#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <string>
#include <vector>

#include "GuiTest.h"
#include "display/CallLog.h"
#include "ui/QtLineView.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

struct Change {
  int position;
  int removed;
  int added;
};

// The document's text, block by block, against the line view's lines.
void ExpectDocumentHoldsTheLines(const QtLineView& lineView) {
  QCOMPARE(lineView.document()->blockCount(), std::max(1, lineView.LineCount()));
  QTextBlock block = lineView.document()->firstBlock();
  for (int i = 0; i < lineView.LineCount(); ++i, block = block.next()) {
    const std::string line = lineView.Line(i);
    QVERIFY(line.size() <= CallLog::kMaxLineLength);
    QCOMPARE(block.text(), QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  }
}

}  // namespace

class CallLogTest : public QObject {
  Q_OBJECT

 private slots:
  void appendingChangesOnlyTheNewText();
  void aStreamWithoutLineEndsKeepsTheDocumentBounded();
  void crOnlyRecordsBecomeLinesAsCrLfRecordsDo();
  void aCharacterSplitBetweenChunksShowsWhole();
  void aParagraphSeparatorStartsNoBlock();
  void wrappedLinesAreTrimmedByTheRowsTheyTake();
};

void CallLogTest::appendingChangesOnlyTheNewText() {
  QtLineView lineView;
  lineView.resize(400, 200);
  lineView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&lineView));
  CallLog callLog(lineView);
  callLog.Print("first record\r\nsecond ");
  std::vector<Change> changes;
  connect(lineView.document(), &QTextDocument::contentsChange,
          [&changes](int position, int removed, int added) {
            changes.push_back({position, removed, added});
          });
  // A record that arrives in many pieces: each piece adds its own characters, nothing
  // of the line before it is removed and written again.
  for (int i = 0; i < 300; ++i) callLog.Print(std::string(1, static_cast<char>('a' + i % 26)));
  QCOMPARE(changes.size(), std::size_t{300});
  for (const Change& change : changes) {
    QCOMPARE(change.removed, 0);
    QCOMPARE(change.added, 1);
  }
  QCOMPARE(lineView.LineCount(), 2);
  QCOMPARE(lineView.Line(1).size(), std::size_t{307});
  ExpectDocumentHoldsTheLines(lineView);
}

void CallLogTest::aStreamWithoutLineEndsKeepsTheDocumentBounded() {
  QtLineView lineView;
  lineView.resize(400, 200);
  lineView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&lineView));
  CallLog callLog(lineView);
  // 16 MB without a line end, bytes of every value but CR, LF and NUL.
  std::string chunk(64 * 1024, ' ');
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const auto byte = static_cast<unsigned char>(1 + (i * 7) % 255);
    chunk[i] = byte == '\r' || byte == '\n' ? 'x' : static_cast<char>(byte);
  }
  for (int i = 0; i < 256; ++i) callLog.Print(chunk);
  const int fits = std::max(1, lineView.Height() / (std::abs(lineView.FontPixelSize()) * 13 / 10));
  QVERIFY(lineView.LineCount() >= 1);
  QVERIFY(lineView.LineCount() <= fits);
  QVERIFY(lineView.document()->characterCount() <=
          static_cast<int>(static_cast<std::size_t>(fits) * CallLog::kMaxLineLength) + 1);
  ExpectDocumentHoldsTheLines(lineView);
}

void CallLogTest::crOnlyRecordsBecomeLinesAsCrLfRecordsDo() {
  std::vector<QString> shown;
  for (const std::string end : {"\r\n", "\r"}) {
    QtLineView lineView;
    lineView.resize(400, 200);
    CallLog callLog(lineView);
    for (int i = 0; i < 2000; ++i) callLog.Print("03/14/24 09:12AM 252 02 " + std::to_string(i) + end);
    QVERIFY(lineView.LineCount() > 1);
    QCOMPARE(lineView.Line(lineView.LineCount() - 1), std::string("03/14/24 09:12AM 252 02 1999"));
    ExpectDocumentHoldsTheLines(lineView);
    shown.push_back(lineView.toPlainText());
  }
  QCOMPARE(shown[1], shown[0]);
}

void CallLogTest::aCharacterSplitBetweenChunksShowsWhole() {
  QtLineView lineView;
  lineView.resize(400, 200);
  CallLog callLog(lineView);
  callLog.Print("A\xe2\x82");
  callLog.Print(
      "\xac"
      "B\xc3");
  callLog.Print("\xa9");
  QCOMPARE(lineView.document()->lastBlock().text(), QString::fromUtf8("A\u20acB\u00e9"));
  // A byte that never finishes its character stays shown as one that is not valid.
  callLog.Print("\xe2");
  callLog.Print("Z");
  QCOMPARE(lineView.Line(0), std::string("A\xe2\x82\xac"
                                         "B\xc3\xa9\xe2Z"));
  ExpectDocumentHoldsTheLines(lineView);
}

void CallLogTest::aParagraphSeparatorStartsNoBlock() {
  QtLineView lineView;
  lineView.resize(400, 200);
  CallLog callLog(lineView);
  callLog.Print(
      "a\xe2\x80\xa9"
      "b\r\n");
  callLog.Print("c\xe2\x80");
  callLog.Print(
      "\xa9"
      "d");
  QCOMPARE(lineView.LineCount(), 2);
  QCOMPARE(lineView.document()->blockCount(), 2);
  QCOMPARE(lineView.document()->lastBlock().text(), QString::fromUtf8("c\ufffdd"));
}

void CallLogTest::wrappedLinesAreTrimmedByTheRowsTheyTake() {
  QtLineView lineView;
  lineView.resize(400, 300);
  lineView.show();
  QVERIFY(QTest::qWaitForWindowExposed(&lineView));
  CallLog callLog(lineView);
  const int columns = lineView.Columns();
  QVERIFY(columns > 10);
  const int rows = lineView.Height() / (std::abs(lineView.FontPixelSize()) * 13 / 10);
  QVERIFY(rows >= 6);
  // Lines of two rows each: half as many fit as lines of one row.
  for (int i = 0; i < 40; ++i)
    callLog.Print(std::string(static_cast<std::size_t>(2 * columns), 'a' + i % 26) + "\n");
  QCOMPARE(lineView.LineCount(), rows / 2);
  for (int i = 0; i < 40; ++i) callLog.Print(std::string(static_cast<std::size_t>(columns - 1), 'b') + "\n");
  QCOMPARE(lineView.LineCount(), rows);
  ExpectDocumentHoldsTheLines(lineView);
  // A wrapped row holds as many characters as the line view says: the text box wraps the
  // two-row lines into two rows.
  callLog.Print(std::string(static_cast<std::size_t>(2 * columns), 'c') + "\n");
  QApplication::processEvents();
  QCOMPARE(lineView.document()->lastBlock().layout()->lineCount(), 2);
}

int main(int argc, char** argv) {
  return RunGuiTest<CallLogTest>(argc, argv);
}

#include "gui_calllog_test.moc"
