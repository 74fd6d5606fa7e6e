#pragma once
// The call log display: turns the raw PBX byte stream into the line view's lines and keeps
// only the lines that fit the line view's height. A line ends at LF, at CR LF and at a CR
// alone (a run of CRs, with the LF that may follow it, ends one line, also when a chunk
// ends between them); text is cut at a NUL; a partial line is joined with its
// continuation; and no line is longer than kMaxLineLength bytes (longer text goes on in
// the next line), so a stream without line ends costs as much as one with them. Where
// the line view wraps, the lines kept are the newest whose rows fit (LineView::Columns).
//
// Threads: main thread only; chunks must be printed in the order they arrived.

#include <cstddef>
#include <string>
#include <string_view>

#include "display/LineView.h"

namespace tarvex {

class CallLog {
 public:
  // The longest line the display keeps, in bytes; a UTF-8 character is never split.
  static constexpr std::size_t kMaxLineLength = 1024;

  // The display's cleaning of a stream, chunk by chunk: the bytes before each chunk's
  // first NUL, with every line end made one LF. It remembers a CR at the end of a
  // chunk, so an LF at the start of the next one does not end a second line.
  class Cleaner {
   public:
    std::string Clean(std::string_view chunk);

   private:
    bool afterCr_ = false;
  };

  // The line view is not owned and must outlive this object.
  explicit CallLog(LineView& display);
  // afterGap: the text follows bytes that were left out, so it starts a new line
  // instead of continuing the last one.
  void Print(const std::string& chunk, bool afterGap = false);
  // As Print, for text that a Cleaner has already cleaned (the feed's).
  void Show(std::string_view cleaned, bool afterGap = false);
  // What Print shows of one chunk on its own (a fresh Cleaner's result).
  static std::string Clean(std::string_view chunk);
  // Keeps only the newest lines that fit the display's height now (after a resize).
  void Fit();
  // The most lines the last Print kept (the display's height in lines); 0 before any.
  int LinesShown() const { return linesShown_; }

 private:
  // The display's height in lines, at least 1; measures the line height once.
  int MostLines();
  // Deletes the oldest lines until the newest ones fit mostLines rows (at least one stays).
  void TrimTo(int mostLines);

  LineView& display_;
  Cleaner cleaner_;
  bool lastChunkEndedWithLf_ = false;
  // Pixels per line, from the font at the first chunk that reaches the trimming;
  // 0 until then (and while the font reports a height of 0).
  int lineHeight_ = 0;
  int linesShown_ = 0;
};

}  // namespace tarvex
