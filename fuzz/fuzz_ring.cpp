// Fuzzes the pipe's 8193-byte ring against a plain reference: a string of every
// byte ever stored. After each chunk a consumer that follows the writer must get
// exactly that chunk; a consumer that the input switches off and on (as raw
// logging is) gets what the ring holds at its old index; readers exactly 8192
// and 8193 bytes behind get the last 8192 bytes and nothing; the call log display
// is handed every chunk once, in order.
//
// Input: a list of operations, one byte each plus arguments:
//   op % 4 == 0 or 1: store a chunk; length = next byte + 256 * (op bit 2), at most
//     256; op bits 3-4 pick the bytes: taken from the input, a counter pattern,
//     one repeated byte (next input byte), or a mix of control bytes;
//   op % 4 == 2: switch the second consumer off or on;
//   op % 4 == 3: extract between two indices given by the next 4 bytes (indices
//     outside the ring included) and compare with the reference.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "logs/MemoryMemo.h"
#include "logs/PrintRawObj_memo.h"
#include "pbx/PipeObj.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"

namespace {

using tarvex::TPipe;
using tarvex::fuzz::Show;

constexpr int kRing = TPipe::kRingSize;

// A pipe without a connection: the ring and its display step only.
class RingPipe final : public TPipe {
 public:
  using TPipe::TPipe;
  void Open() override {}
  void Close() override {}
  bool IsConnected() const override { return false; }
  bool IsOpen() const override { return false; }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// What the ring must hold, from the string of every byte stored.
class Model {
 public:
  void Store(const std::string& chunk) { all_ += chunk; }
  size_t Written() const { return all_.size(); }
  int WriteIndex() const { return static_cast<int>(all_.size() % kRing); }
  // The byte at ring index j: the last one stored there, or the initial zero.
  char At(int j) const {
    const size_t w = all_.size();
    if (w <= static_cast<size_t>(j)) return '\0';
    return all_[static_cast<size_t>(j) + (w - 1 - static_cast<size_t>(j)) / kRing * kRing];
  }
  // ExtractData(from, to) as the ring rules give it, by walking the indices one by one.
  std::string Extract(int from, int to) const {
    std::string out;
    if (from < 0 || from >= kRing || to < 0 || to >= kRing) return out;
    for (int i = from; i != to; i = (i + 1 == kRing) ? 0 : i + 1) out.push_back(At(i));
    return out;
  }
  // The bytes stored after the first `from` ones.
  std::string Since(size_t from) const { return all_.substr(from); }

 private:
  std::string all_;
};

std::string MakeChunk(Input& in, uint8_t op, int length, uint64_t& counter) {
  static constexpr char kControls[] = {'\0', '\3', '\4', '\r', '\n', '\x15', 'A', '\xff'};
  std::string chunk(static_cast<size_t>(length), '\0');
  const int mode = (op >> 3) & 3;
  const uint8_t fill = mode == 2 ? in.Byte() : 0;
  for (auto& c : chunk) {
    ++counter;
    switch (mode) {
      case 0:
        c = static_cast<char>(in.More() ? in.Byte() : counter);
        break;
      case 1:
        c = static_cast<char>((counter * 2654435761u) >> 13);
        break;
      case 2:
        c = static_cast<char>(fill);
        break;
      default:
        c = kControls[(counter * 7 + op) % sizeof kControls];
        break;
    }
  }
  return chunk;
}

std::string CleanedLines(const tarvex::MemoryMemo& memo, bool open) {
  std::string text;
  for (const auto& line : memo.Lines()) text += line + "\n";
  if (open && !text.empty()) text.pop_back();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  tarvex::MainThread mainThread;  // constructed here, so the display step runs at once
  tarvex::ManualClock clock(1.0);
  // Tall enough to keep every line, so the shown text can be compared whole.
  tarvex::MemoryMemo memo(1 << 30, 10);
  tarvex::TPrintRaw display(memo);

  Model model;
  std::string chunk;
  size_t clientTaken = 0;  // bytes the first consumer has taken
  bool secondOn = true;
  size_t secondTaken = 0;  // bytes stored when the second consumer last took
  int handlerCalls = 0;
  std::string shown;  // what the display must show: chunks cut at NUL, no CR

  auto onData = [&](TPipe& pipe) {
    ++handlerCalls;
    FUZZ_CHECK(!pipe.Busy(), "Busy while the handler runs");
    FUZZ_CHECK(pipe.DisplayReadPos() == pipe.WritePos(), "display behind the writer");
    const int to = pipe.WritePos();
    FUZZ_CHECK(to == model.WriteIndex(), "WritePos " + std::to_string(to));
    const std::string got = pipe.ExtractData(pipe.ClientReadPos, to);
    FUZZ_CHECK(got == chunk, "client got " + Show(got) + " want " + Show(chunk));
    pipe.ClientReadPos = to;
    clientTaken += got.size();
    if (secondOn) {
      const std::string second = pipe.ExtractData(pipe.RawLogReadPos, to);
      const size_t behind = model.Written() - secondTaken;
      // Up to 8192 bytes behind the reader gets exactly what it missed; beyond
      // that the ring holds newer bytes at its index, and it gets those.
      const std::string want =
          behind <= kRing - 1 ? model.Since(secondTaken) : model.Extract(pipe.RawLogReadPos, to);
      FUZZ_CHECK(second == want, "behind " + std::to_string(behind) + ": got " + Show(second));
      FUZZ_CHECK(second.size() == behind % kRing, "behind " + std::to_string(behind));
      pipe.RawLogReadPos = to;
      secondTaken = model.Written();
    }
  };
  RingPipe pipe(mainThread, clock, onData, &display);

  uint64_t counter = 0;
  while (in.More()) {
    const uint8_t op = in.Byte();
    switch (op % 4) {
      case 0:
      case 1: {
        int length = in.Byte() + ((op & 4) ? 256 : 0);
        if (length > 256) length = 256;
        chunk = MakeChunk(in, op, length, counter);
        const double before = pipe.LastDataTime();
        clock.Set(clock.Now() + 1.0 / 86400);
        const int calls = handlerCalls;
        model.Store(chunk);
        pipe.DataArrived(chunk.data(), static_cast<int>(chunk.size()));
        FUZZ_CHECK(handlerCalls == calls + 1, "handler not called once");
        FUZZ_CHECK(!pipe.Busy(), "Busy after the arrival");
        FUZZ_CHECK(pipe.LastDataTime() == (chunk.empty() ? before : clock.Now()), "LastDataTime");
        FUZZ_CHECK(clientTaken == model.Written(), "client fell behind");
        shown += chunk.substr(0, chunk.find('\0'));
        std::erase(shown, '\r');
        break;
      }
      case 2:
        secondOn = !secondOn;
        break;
      default: {
        const int from = (in.Byte() | (in.Byte() << 8)) % (kRing + 4) - 2;
        const int to = (in.Byte() | (in.Byte() << 8)) % (kRing + 4) - 2;
        const std::string got = pipe.ExtractData(from, to);
        FUZZ_CHECK(got == model.Extract(from, to),
                   "ExtractData(" + std::to_string(from) + ", " + std::to_string(to) + ") = " + Show(got));
        break;
      }
    }
    // Readers exactly 8192 and 8193 bytes behind.
    if (model.Written() >= static_cast<size_t>(kRing)) {
      const int w = pipe.WritePos();
      const std::string last = pipe.ExtractData(TPipe::Next(w), w);
      FUZZ_CHECK(last == model.Since(model.Written() - (kRing - 1)),
                 "8192 behind: " + Show(last.substr(0, 32)));
      FUZZ_CHECK(pipe.ExtractData(w, w).empty(), "8193 behind");
    }
  }
  FUZZ_CHECK(CleanedLines(memo, !shown.empty() && shown.back() != '\n') == shown,
             "display shows " + Show(CleanedLines(memo, true).substr(0, 64)));
  return 0;
}
