// The system log: row limit, notice row, time stamps, icons, colours.

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string>

#include "display/MemoryRowView.h"
#include "display/SystemLog.h"
#include "platform/LocalTime.h"

namespace tarvex {
namespace {

// The value reads the same in RGB and in BGR byte order, so a comparison with it can't tell a swap
// of the two.
constexpr uint32_t kLightGreen = 0xEEFFEE;
const char* const kNoticeText = "<<Early records are deleted.>>";

// Declaration order matters here: clock_ starts from start_, and systemLog_ is built on view_.
// Members go in reverse order, so the log is gone before the view whose draw hook it removes.
class SystemLogTest : public ::testing::Test {
 protected:
  // Message n is stamped n seconds after a fixed start and has the kind KindOf(n).
  void AddNumbered(int n) {
    clock_.Set(start_ + std::chrono::seconds(n));
    systemLog_.Add({clock_.Now(), KindOf(n), "msg " + std::to_string(n)});
  }
  static ReportKind KindOf(int n) { return kReportKinds[static_cast<size_t>(n) % std::size(kReportKinds)]; }
  // Expected captions go through the same formatter as the fixed start, so the tests hold whatever
  // the shown time format is.
  std::string StampOf(int n) const { return FormatShownTime(start_ + std::chrono::seconds(n)); }

  // Message n adds n seconds, so even message 500 is stamped 14:08:20 on the same day.
  const LocalTime start_ = ToLocalTime({2024, 3, 7, 14, 0, 0, 0});
  ManualClock clock_{start_};
  MemoryRowView view_;
  SystemLog systemLog_{view_};
};

TEST_F(SystemLogTest, RowHoldsTimeStampTextAndIconOfKind) {
  clock_.Set(ToLocalTime({2024, 3, 7, 14, 5, 9, 0}));
  systemLog_.Add({clock_.Now(), ReportKind::kError, "Failed to save log file: /x/Tarvex-2024-03-07.log"});
  ASSERT_EQ(view_.RowCount(), 1);
  EXPECT_EQ(view_.RowAt(0).caption, FormatShownTime(ToLocalTime({2024, 3, 7, 14, 5, 9, 0})));
  // The line above compares two results of one formatter and would also pass if both were empty.
  EXPECT_FALSE(view_.RowAt(0).caption.empty());
  EXPECT_EQ(view_.RowAt(0).text, "Failed to save log file: /x/Tarvex-2024-03-07.log");
  EXPECT_EQ(view_.RowAt(0).kind, ReportKind::kError);
}

TEST_F(SystemLogTest, EmptyTextMakesARowWithEmptyText) {
  systemLog_.Add({clock_.Now(), ReportKind::kMessage, ""});
  ASSERT_EQ(view_.RowCount(), 1);
  EXPECT_EQ(view_.RowAt(0).text, "");
  EXPECT_EQ(view_.RowAt(0).kind, ReportKind::kMessage);
}

// 51 rows is the most the log keeps: fifty messages and the row that later becomes the notice.
// Nothing is trimmed up to here, so no repaint batch may be opened.
TEST_F(SystemLogTest, FiftyOneMessagesGiveFiftyOneRowsWithoutNotice) {
  for (int n = 1; n <= 51; ++n) AddNumbered(n);
  ASSERT_EQ(view_.RowCount(), 51);
  for (int i = 0; i < 51; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view_.RowAt(i).text, "msg " + std::to_string(i + 1));
  }
  EXPECT_EQ(view_.BeginBatchCount(), 0);
}

// With message 52, message 1 is deleted and message 2 keeps its row, stamp and kind but gets the
// notice text. Row i then holds message i + 2: row 1 shows message 3, row 50 message 52.
TEST_F(SystemLogTest, FiftySecondMessageTurnsMessageTwoIntoTheNotice) {
  for (int n = 1; n <= 52; ++n) AddNumbered(n);
  ASSERT_EQ(view_.RowCount(), 51);
  EXPECT_EQ(view_.RowAt(0).text, kNoticeText);
  EXPECT_EQ(view_.RowAt(0).caption, StampOf(2));
  EXPECT_EQ(view_.RowAt(0).kind, KindOf(2));
  for (int i = 1; i < 51; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view_.RowAt(i).text, "msg " + std::to_string(i + 2));
    EXPECT_EQ(view_.RowAt(i).caption, StampOf(i + 2));
    EXPECT_EQ(view_.RowAt(i).kind, KindOf(i + 2));
  }
  // The trim ran inside one repaint batch, and the batch was closed.
  EXPECT_EQ(view_.BeginBatchCount(), 1);
  EXPECT_EQ(view_.EndBatchCount(), 1);
  EXPECT_EQ(view_.UpdateDepth(), 0);
  EXPECT_EQ(view_.TrimChangesOutsideUpdate(), 0);
}

TEST_F(SystemLogTest, LongRunKeepsOneNoticeAndTheFiftyNewest) {
  const int total = 500;
  for (int n = 1; n <= total; ++n) {
    AddNumbered(n);
    ASSERT_LE(view_.RowCount(), 51);
  }
  ASSERT_EQ(view_.RowCount(), 51);
  EXPECT_EQ(view_.RowAt(0).text, kNoticeText);
  // Rows 1 to 50 hold messages 451 to 500, so the notice carries the stamp of message 450, the
  // newest one it replaced.
  EXPECT_EQ(view_.RowAt(0).caption, StampOf(total - 50));
  for (int i = 1; i < 51; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view_.RowAt(i).text, "msg " + std::to_string(total - 50 + i));
  }
  EXPECT_EQ(view_.UpdateDepth(), 0);
  // A depth of 1 over the whole run shows that batches never nest.
  EXPECT_EQ(view_.MaxUpdateDepth(), 1);
  EXPECT_EQ(view_.TrimChangesOutsideUpdate(), 0);
}

TEST_F(SystemLogTest, ColoursFollowTheRowIndex) {
  struct Case {
    int row;
    RowColor colour;
  } cases[] = {{0, kLightGreen}, {1, std::nullopt}, {2, kLightGreen}, {49, std::nullopt}, {50, kLightGreen}};
  for (int n = 1; n <= 51; ++n) AddNumbered(n);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(view_.DrawRow(c.row), c.colour);
  }
}

// Colour belongs to the index, not to the message: each trim moves a message up by one row and so
// changes its colour.
TEST_F(SystemLogTest, ColoursOfAMessageSwapAfterATrim) {
  for (int n = 1; n <= 52; ++n) AddNumbered(n);
  // "msg 3" stood at index 2 (light green) before the trim; it now stands at index 1.
  ASSERT_EQ(view_.RowAt(1).text, "msg 3");
  EXPECT_EQ(view_.DrawRow(1), std::nullopt);
  AddNumbered(53);
  ASSERT_EQ(view_.RowAt(0).text, kNoticeText);
  ASSERT_EQ(view_.RowAt(0).caption, StampOf(3));
  ASSERT_EQ(view_.RowAt(1).text, "msg 4");
  EXPECT_EQ(view_.DrawRow(0), kLightGreen);
  EXPECT_EQ(view_.DrawRow(1), std::nullopt);
}

TEST_F(SystemLogTest, DestructionRemovesTheDrawHook) {
  // A view of its own is needed because it has to outlive the log; the fixture's log lasts as long
  // as the test.
  MemoryRowView view;
  {
    SystemLog systemLog(view);
    EXPECT_TRUE(view.HasBeforeRowDraw());
    systemLog.Add({clock_.Now(), ReportKind::kMessage, "a"});
  }
  EXPECT_FALSE(view.HasBeforeRowDraw());
  // Row 0 would be light green with the hook in place. The row itself stays, as the log does not
  // clear the view.
  EXPECT_EQ(view.DrawRow(0), std::nullopt);
  EXPECT_EQ(view.RowCount(), 1);
}

TEST_F(SystemLogTest, RepaintResumesWhenTrimmingFails) {
  for (int n = 1; n <= 51; ++n) AddNumbered(n);
  view_.FailDeletes(true);
  // The error leaves Add, yet the batch opened for the trim must still be closed, or the view
  // would stay without repaint.
  EXPECT_THROW(AddNumbered(52), std::runtime_error);
  EXPECT_EQ(view_.UpdateDepth(), 0);
  EXPECT_EQ(view_.BeginBatchCount(), view_.EndBatchCount());
  view_.FailDeletes(false);
  AddNumbered(53);
  // Whatever the failed trim left in the view, the next one must bring it back to the limit.
  EXPECT_EQ(view_.RowCount(), 51);
  EXPECT_EQ(view_.Rows().back().text, "msg 53");
}

TEST_F(SystemLogTest, AppendedRowsReachTheRowCallback) {
  std::vector<std::string> seen;
  view_.SetOnRowAppended([&](const MemoryRowView::Row& row) { seen.push_back(row.text); });
  for (int n = 1; n <= 53; ++n) AddNumbered(n);
  // Two trims have run by now. Turning a row into the notice must not count as an append, or there
  // would be more than 53 calls.
  ASSERT_EQ(seen.size(), 53u);
  EXPECT_EQ(seen.front(), "msg 1");
  EXPECT_EQ(seen.back(), "msg 53");
}

}  // namespace
}  // namespace tarvex
