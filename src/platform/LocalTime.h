#pragma once
// Local wall-clock time as std::chrono counts it (a local_time to the millisecond), its
// calendar fields, the clock that tells it (with a monotonic reading for durations), and
// the date-time texts of the logs.

#include <atomic>
#include <chrono>
#include <string>

namespace tarvex {

// A local date and time: what the wall clock shows, with no time zone attached.
using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;

struct CalendarTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The local time of a calendar date and time. A day past its month's end counts on
// into the next month (2023-02-30 is 2023-03-02).
LocalTime ToLocalTime(const CalendarTime& t);
CalendarTime ToCalendar(LocalTime t);
// The number of the local day that t falls on, counted from 1970-01-01: how the day
// files of the raw log are dated and compared.
long LocalDayNumber(LocalTime t);

// The source of the current local date-time, and of a monotonic reading for spans of
// time. Local date-times jump with the wall clock (daylight saving, a clock set by hand
// or by time sync), so they serve only for dates, midnight and shown times; every
// duration (silence, pauses) is measured on Monotonic. Tests inject a ManualClock.
// Threads: Now and Monotonic may be called from any thread.
class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual LocalTime Now() const = 0;
  // Never goes back and never jumps; its zero point means nothing. The system's steady
  // clock unless a test clock replaces it.
  virtual MonotonicTime Monotonic() const { return std::chrono::steady_clock::now(); }
};

class SystemClock final : public Clock {
 public:
  LocalTime Now() const override;
};

// A clock that stands still until a test moves it: Set jumps the wall clock alone (no
// time passes), AdvanceSeconds lets time pass on both.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(LocalTime now = LocalTime{}) : now_(now.time_since_epoch().count()) {}
  LocalTime Now() const override { return LocalTime(LocalTime::duration(now_.load())); }
  MonotonicTime Monotonic() const override {
    return MonotonicTime(MonotonicTime::duration(monotonic_.load()));
  }
  void Set(LocalTime now) { now_.store(now.time_since_epoch().count()); }
  void Set(const CalendarTime& t) { Set(ToLocalTime(t)); }
  void AdvanceSeconds(double seconds) {
    const std::chrono::duration<double> span(seconds);
    now_.fetch_add(std::chrono::round<LocalTime::duration>(span).count());
    monotonic_.fetch_add(std::chrono::duration_cast<MonotonicTime::duration>(span).count());
  }

 private:
  std::atomic<LocalTime::rep> now_;
  // Far from the zero point, as a system's steady clock is after its boot.
  std::atomic<MonotonicTime::rep> monotonic_{
      std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::hours(1000)).count()};
};

// The user's short date, a space and the long time ("%x %X" in LC_TIME's locale).
std::string FormatShownTime(LocalTime t);
// "YYYY-MM-DD HH:MM:SS", for lines that programs read.
std::string FormatIsoTime(LocalTime t);

}  // namespace tarvex
