#pragma once
// Call records of a PBX printer, numbered, so that a lost, repeated or misplaced one shows.

#include <cstddef>
#include <cstdio>
#include <string>

namespace tarvex::test {

inline constexpr std::size_t kRecordBytes = 80;

// Call records of the printer layout's width: 80 bytes each (78 columns and CR LF),
// numbered, so every record of a test is unique and a lost, repeated or misplaced one
// shows, and a run of 100 bytes or more is found at one place of a stream only.
// Threads: one user at a time.
class RecordSource {
 public:
  std::string Next(int count) {
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * kRecordBytes);
    char body[128];
    char line[128];
    for (int k = 0; k < count; ++k, ++next_) {
      const int n = next_;
      std::snprintf(body, sizeof body, "%08d 03/14/24 %02d:%02dAM %03d   %02d 0104%04d%17s00:%02d'%02d%12sTR",
                    n, 1 + n % 12, n % 60, 200 + n % 97, n % 16, n % 10000, "", n % 60, (n / 60) % 60, "");
      std::snprintf(line, sizeof line, "%-78.78s\r\n", body);
      out.append(line, kRecordBytes);
    }
    return out;
  }

 private:
  int next_ = 0;
};

}  // namespace tarvex::test
