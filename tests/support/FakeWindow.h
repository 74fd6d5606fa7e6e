#pragma once
// The window that tests of the application core give it: the plain event loop, a system
// log on a list held in memory (fed at once, as messages come), the status texts and
// error reports as they come.
//
// Threads: main thread only.

#include <functional>
#include <string>
#include <vector>

#include "core/Application.h"
#include "display/MemoryLineView.h"
#include "display/MemoryRowView.h"
#include "display/SystemLog.h"
#include "platform/PlainEventLoop.h"

namespace tarvex::test {

class FakeWindow final : public WindowServices {
 public:
  explicit FakeWindow(MainThread& mainThread) : loop(mainThread) {
    list.SetOnRowAppended([this](const MemoryRowView::Row& row) { everyText.push_back(row.text); });
  }
  EventLoop& Loop() override { return loop; }
  void SetStatusText(const std::string& text) override { statusTexts.push_back(text); }
  void LogMessage(const LogEvent& event) override { systemLog.Add(event); }
  void SetPbxProblem(const std::string& reason) override { pbxProblems.push_back(reason); }
  LineView* CallLogView() override { return lineView; }
  bool ShowSettingsDialog(Settings& data) override {
    ++setupCalls;
    return setup ? setup(data) : false;
  }
  void ReportError(const std::string& text) override { errors.push_back(text); }

  std::string Status() const { return statusTexts.empty() ? std::string() : statusTexts.back(); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& row : list.Rows()) texts.push_back(row.text);
    return texts;
  }
  int CountRows(const std::string& prefix) const {
    int n = 0;
    for (const auto& row : list.Rows()) n += row.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Rows ever added (also those the list trimmed since) that begin with prefix.
  int CountEver(const std::string& prefix) const {
    int n = 0;
    for (const auto& text : everyText) n += text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  PlainEventLoop loop;
  MemoryRowView list;
  SystemLog systemLog{list};
  MemoryLineView* lineView = nullptr;  // no call log display unless a test gives one
  std::vector<std::string> everyText;  // every row ever added, also those trimmed since
  std::vector<std::string> statusTexts;
  std::vector<std::string> pbxProblems;  // every reason told, "" when none holds
  std::vector<std::string> errors;
  std::function<bool(Settings&)> setup;
  int setupCalls = 0;
};

}  // namespace tarvex::test
