#pragma once
// Local date-time as a count of days since 1899-12-30 (the fraction is the time of
// day), the clock that tells it (with a monotonic reading for durations), and the
// date-time text of the system log.

#include <atomic>
#include <chrono>
#include <string>

namespace tarvex {

struct LocalDateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Days since 1899-12-30 for a local calendar date and time.
double EncodeDateTime(const LocalDateTime& t);
LocalDateTime DecodeDateTime(double days);

// The source of the current local date-time, and of a monotonic reading for spans of
// time. Local date-times jump with the wall clock (daylight saving, a clock set by hand
// or by time sync), so they serve only for dates, midnight and shown times; every
// duration (silence, pauses) is measured on Monotonic. Tests inject a ManualClock.
// Threads: Now and Monotonic may be called from any thread.
class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual double Now() const = 0;
  // Never goes back and never jumps; its zero point means nothing. The system's steady
  // clock unless a test clock replaces it.
  virtual MonotonicTime Monotonic() const { return std::chrono::steady_clock::now(); }
};

class SystemClock final : public Clock {
 public:
  double Now() const override;
};

// A clock that stands still until a test moves it: Set jumps the wall clock alone (no
// time passes), AdvanceSeconds lets time pass on both.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double days = 0) : now_(days) {}
  double Now() const override { return now_.load(); }
  MonotonicTime Monotonic() const override {
    return MonotonicTime(MonotonicTime::duration(monotonic_.load()));
  }
  void Set(double days) { now_.store(days); }
  void Set(const LocalDateTime& t) { now_.store(EncodeDateTime(t)); }
  void AdvanceSeconds(double seconds) {
    now_.store(now_.load() + seconds / 86400.0);
    monotonic_.fetch_add(
        std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::duration<double>(seconds)).count());
  }

 private:
  std::atomic<double> now_;
  // Far from the zero point, as a system's steady clock is after its boot.
  std::atomic<MonotonicTime::rep> monotonic_{
      std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::hours(1000)).count()};
};

// The user's short date, a space and the long time ("%x %X" in LC_TIME's locale).
std::string FormatDateTime(double days);
// "YYYY-MM-DD HH:MM:SS", for lines that programs read.
std::string FormatIsoDateTime(double days);

}  // namespace tarvex
