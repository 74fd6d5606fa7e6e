#pragma once
// The call log display: turns the raw PBX byte stream into the memo's lines (CRs
// removed, text cut at NUL, a partial line joined with its continuation) and keeps
// only the lines that fit the memo's height.
//
// Threads: main thread only.

#include <string>

#include "logs/Memo.h"

namespace tarvex {

class TPrintRaw {
public:
  explicit TPrintRaw(Memo& display);
  void Print(const std::string& chunk);

private:
  Memo& display_;
  bool lastChunkEndedWithLf_ = false;
  int lineHeight_ = 0;
};

}  // namespace tarvex
