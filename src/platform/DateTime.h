#pragma once
// Local date-time as a count of days since 1899-12-30 (the fraction is the time of
// day), the clock that tells it, and the date-time text of the system log.

#include <atomic>
#include <string>

namespace tarvex {

struct LocalDateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Days since 1899-12-30 for a local calendar date and time.
double EncodeDateTime(const LocalDateTime& t);
LocalDateTime DecodeDateTime(double days);

// The source of the current local date-time. Tests inject a ManualClock.
// Threads: Now may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double Now() const override;
};

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double days = 0) : now_(days) {}
  double Now() const override { return now_.load(); }
  void Set(double days) { now_.store(days); }
  void Set(const LocalDateTime& t) { now_.store(EncodeDateTime(t)); }
  void AdvanceSeconds(double seconds) { now_.store(now_.load() + seconds / 86400.0); }

 private:
  std::atomic<double> now_;
};

// The user's short date, a space and the long time ("%x %X" in LC_TIME's locale).
std::string FormatDateTime(double days);
// "YYYY-MM-DD HH:MM:SS", for lines that programs read.
std::string FormatIsoDateTime(double days);

}  // namespace tarvex
