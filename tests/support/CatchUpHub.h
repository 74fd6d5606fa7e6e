#pragma once
// A client hub with catch-up, in one process with its real parts: the raw log writer on
// real files and the cursor keeper with its file in temporary folders, a manual clock on
// 16 December 2026 at 10:00, and every report and client event of the hub and every
// report of the keeper kept as a line for the test to wait on. The fixture of the catch-up and the
// send-target tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "clients/CatchUpList.h"
#include "clients/ClientEvent.h"
#include "clients/ClientHub.h"
#include "platform/LocalTime.h"
#include "platform/MainThread.h"
#include "rawlog/CursorKeeper.h"
#include "rawlog/RawLogPositions.h"
#include "rawlog/RawLogWriter.h"

namespace tarvex::test {

// Call records of varying text, numbered from first, so a byte out of place shows.
inline std::string Records(int count, int first) {
  std::string text;
  for (int n = first; n < first + count; ++n)
    text += "12/16 10:" + std::to_string(n % 60) + " ext " + std::to_string(2000 + n % 97) + " call " +
            std::to_string(n) + "\r\n";
  return text;
}

class CatchUpHubTest : public ::testing::Test {
 protected:
  // The raw log writer and the cursor keeper; the hub is the test's to start.
  void SetUp() override {
    writer_ = std::make_unique<RawLogWriter>(main_, clock_, &positions_);
    writer_->SetFolder(logs_.str());
    keeper_ = std::make_unique<CursorKeeper>(main_, positions_, CursorPath());
    keeper_->SetFolder(writer_->Folder());
    keeper_->onReport = [this](ReportKind, const std::string& text) { lines_.push_back(text); };
  }
  void TearDown() override {
    hub_.reset();
    writer_.reset();
    keeper_.reset();
  }

  // A hub with catch-up over the writer and the keeper, listening on 127.0.0.1 at a port
  // the system picks (port_); listed: the catch-up list it is given, if any.
  void StartHub(const std::optional<std::string>& listed = std::nullopt) {
    hub_ = std::make_unique<ClientHub>(main_);
    hub_->EnableCatchUp(positions_, *keeper_);
    if (listed) hub_->SetCatchUpList(CatchUpList::Parse(*listed));
    hub_->onReport = [this](ReportKind, const std::string& text) { lines_.push_back(text); };
    hub_->onClientEvent = [this](const ClientEvent& event) { lines_.push_back(ClientEventText(event)); };
    hub_->Start();
    hub_->StartListening("127.0.0.1", 0);
    port_ = hub_->BoundPort();
  }
  std::string CursorPath() const { return (settings_.path() / "tarvex.cursors").string(); }

  // The PBX sends: the hub numbers the bytes, the raw log notes where each went.
  void Feed(const std::string& bytes) {
    const ChunkRef chunk = Chunk::Of(bytes);
    writer_->Add(chunk, hub_->Publish(chunk));
    stream_ += bytes;
  }
  void FeedRecords(int count) {
    // In chunks of 50 records, as reads from a PBX come.
    for (int done = 0; done < count; done += 50) Feed(Records(std::min(50, count - done), next_ + done));
    next_ += count;
  }

  std::size_t CountLines(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Whether the line came (the main thread runs its calls meanwhile: reports wait for it).
  bool SaidLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpUntil(
        main_, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }, timeout);
  }
  // Whether times lines starting with prefix came.
  bool SaidLineStarting(const std::string& prefix, std::size_t times = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return PumpUntil(
        main_, [&] { return CountLines(prefix) >= times; }, timeout);
  }
  bool SaidLineStarting(const std::string& prefix, std::chrono::milliseconds timeout) {
    return SaidLineStarting(prefix, 1, timeout);
  }
  // Every line so far, for a failure's message.
  std::string Said() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

  TempDir logs_;
  TempDir settings_;
  MainThread main_;
  ManualClock clock_{ToLocalTime({2026, 12, 16, 10, 0, 0, 0})};
  RawLogPositions positions_{clock_};
  std::unique_ptr<RawLogWriter> writer_;
  std::unique_ptr<CursorKeeper> keeper_;
  std::unique_ptr<ClientHub> hub_;
  int port_ = 0;
  std::string stream_;
  int next_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace tarvex::test
