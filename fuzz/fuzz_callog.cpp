// Fuzzes the call log display on an in-memory line view: the input is cut into chunks
// that are printed in order, and after every chunk the line view must hold the newest
// lines of a plain reference, as many as fit the line view's height and never fewer than
// one. The reference cleans byte by byte: each chunk is cut at its first NUL, and a CR
// (with the further CRs and the one LF that follow it, also in the next chunk) ends a
// line as an LF does. While every line stays within the display's longest line the
// line view must match the reference exactly; once one is longer, only the bounds are
// checked (no line longer than the longest, none holding a CR or NUL).
//
// Input: 2 bytes line view height (signed, little-endian), 1 byte font character
// height (signed), then the byte stream. "\xff\xfe" ends a chunk; "\xff\xfd"
// followed by 2 bytes sets a new line view height between chunks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/CallLog.h"
#include "display/MemoryLineView.h"
#include "fuzz/FuzzCheck.h"

namespace {

using tarvex::fuzz::Show;

struct Reference {
  std::vector<std::string> lines;  // every line ever shown, oldest first
  bool open = false;               // the last line waits for more text
  bool afterCr = false;            // the last chunk ended in a line end made by a CR
  bool longLine = false;           // some line grew past the display's longest

  // The chunk's text with each line end one LF.
  std::string Clean(const std::string& chunk) {
    std::string text;
    for (char c : chunk) {
      if (c == '\0') {
        afterCr = false;
        break;
      }
      if (afterCr) {
        if (c == '\r') continue;
        afterCr = false;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        text.push_back('\n');
        afterCr = true;
      } else {
        text.push_back(c);
      }
    }
    return text;
  }

  // Adds cleaned text; returns how many lines the line view gains.
  size_t Add(const std::string& text) {
    size_t added = 0;
    for (char c : text) {
      if (!open) {
        lines.emplace_back();
        ++added;
        open = true;
      }
      if (c == '\n') {
        open = false;
      } else {
        lines.back().push_back(c);
        if (lines.back().size() > tarvex::CallLog::kMaxLineLength) longLine = true;
      }
    }
    return added;
  }
};

int16_t Int16At(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int height = Int16At(data);
  const int font = static_cast<int8_t>(data[2]);
  tarvex::MemoryLineView lineView(height, font);
  tarvex::CallLog printer(lineView);
  Reference ref;
  int lineHeight = 0;  // as the display measures it, once

  std::string chunk;
  auto print = [&] {
    const size_t before = static_cast<size_t>(lineView.LineCount());
    const int batches = lineView.BeginBatchCount();
    const std::string text = ref.Clean(chunk);
    const bool shown = !text.empty();
    const size_t added = ref.Add(text);
    printer.Print(chunk);

    FUZZ_CHECK(lineView.UpdateDepth() == 0, "repaint left suspended");
    FUZZ_CHECK(lineView.ChangesOutsideUpdate() == 0, "a change outside the repaint batch");
    FUZZ_CHECK(lineView.BeginBatchCount() - batches == (shown ? 1 : 0),
               "one batch per shown chunk: " + Show(chunk));
    if (!shown) {
      FUZZ_CHECK(static_cast<size_t>(lineView.LineCount()) == before,
                 "an ignored chunk changed the lineView");
      return;
    }
    if (lineHeight == 0) lineHeight = static_cast<int>(std::llabs(static_cast<long long>(font)) * 13 / 10);
    const int most = std::max(1, lineHeight > 0 ? height / lineHeight : 1);
    const auto& lines = lineView.Lines();
    if (ref.longLine) {
      FUZZ_CHECK(!lines.empty() && lines.size() <= static_cast<size_t>(most),
                 "lines " + std::to_string(lines.size()) + ", most " + std::to_string(most));
      for (const std::string& line : lines) {
        FUZZ_CHECK(line.size() <= tarvex::CallLog::kMaxLineLength,
                   "a line of " + std::to_string(line.size()));
        FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, Show(line));
      }
      return;
    }
    const size_t want = std::min(before + added, static_cast<size_t>(most));
    FUZZ_CHECK(lines.size() == want, "lines " + std::to_string(lines.size()) + ", want " +
                                         std::to_string(want) + ", most " + std::to_string(most));
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& expected = ref.lines[ref.lines.size() - lines.size() + i];
      FUZZ_CHECK(lines[i] == expected,
                 "line " + std::to_string(i) + ": " + Show(lines[i]) + " want " + Show(expected));
      FUZZ_CHECK(lines[i].find_first_of(std::string("\r\0", 2)) == std::string::npos, Show(lines[i]));
    }
  };

  for (size_t i = 3; i < size;) {
    if (data[i] == 0xff && i + 1 < size && data[i + 1] == 0xfe) {
      print();
      chunk.clear();
      i += 2;
    } else if (data[i] == 0xff && i + 3 < size && data[i + 1] == 0xfd) {
      height = Int16At(data + i + 2);
      lineView.SetHeight(height);
      i += 4;
    } else {
      chunk.push_back(static_cast<char>(data[i++]));
    }
  }
  print();
  return 0;
}
