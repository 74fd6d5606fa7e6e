#pragma once
// The call log display: turns the raw PBX byte stream into the memo's lines (CRs
// removed, text cut at NUL, a partial line joined with its continuation) and keeps
// only the lines that fit the memo's height.
//
// Threads: main thread only; chunks must be printed in the order they arrived.

#include <string>
#include <string_view>

#include "logs/Memo.h"

namespace tarvex {

class CallLog {
 public:
  // The memo is not owned and must outlive this object.
  explicit CallLog(Memo& display);
  // afterGap: the text follows bytes that were left out, so it starts a new line
  // instead of continuing the last one.
  void Print(const std::string& chunk, bool afterGap = false);
  // The bytes before the first NUL, without carriage returns: what Print shows of a chunk.
  static std::string Clean(std::string_view chunk);
  // The most lines the last Print kept (the display's height in lines); 0 before any.
  int LinesShown() const { return linesShown_; }

 private:
  Memo& display_;
  bool lastChunkEndedWithLf_ = false;
  // Pixels per line, from the font at the first chunk that reaches the trimming;
  // 0 until then (and while the font reports a height of 0).
  int lineHeight_ = 0;
  int linesShown_ = 0;
};

}  // namespace tarvex
