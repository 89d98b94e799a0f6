// Time records: a system-clock time point and a seconds-and-microseconds stamp, each able to print
// itself as a local calendar time line on standard output.
#pragma once

#include <chrono>
#include <cstdint>

#include <zelk/export.h>
#include <zelk/object.h>

struct timeval;

namespace zelk {

// A point in time of the system clock (nanoseconds since the epoch). Writing it to a stream gives
// "object"; `printTime` prints its calendar form.
//
// A plain value without locks. `printTime` may be called from several threads at once.
class ZELK_API Time : public object {
 public:
  // The epoch.
  Time() = default;
  // Takes the given time.
  Time(std::chrono::system_clock::time_point const& time_point);
  Time(Time const& other) = default;
  Time& operator=(Time const& other) = default;
  ~Time() override;

  void setTime(std::chrono::system_clock::time_point const& time_point);
  // The system clock's current time.
  void setLocalTime();

  // Writes one line to standard output in the process's local time zone, for example
  // "2023-Mar-07 09:05:03.000042", as a single insertion followed by a flush, so lines printed
  // by several threads at once never mix. Throws `RuntimeError` when the C library cannot
  // express the time as a calendar date.
  void printTime() const;

  std::chrono::system_clock::time_point time{};
};

// Whole seconds since the epoch and microseconds, laid out like `timeval`. Writing it to a stream
// gives "object"; `printTime` prints its calendar form.
//
// A plain value without locks. `printTime` may be called from several threads at once.
class ZELK_API TimeStamp : public object {
 public:
  // The epoch: both fields 0.
  TimeStamp() = default;
  TimeStamp(TimeStamp const& other) = default;
  TimeStamp(timeval const& tv);
  TimeStamp(long const& seconds, long const& microseconds);
  TimeStamp& operator=(TimeStamp const& other) = default;
  ~TimeStamp() override;

  void setTime(TimeStamp const& other);
  void setTime(timeval const& tv);
  void setTime(long const& seconds, long const& microseconds);
  // The system clock's current time, truncated to whole microseconds.
  void setLocalTime();

  // Writes one line to standard output as `Time::printTime` does; the microseconds print as
  // stored (at least six digits, zero-padded) and the same failure throws.
  void printTime() const;

  std::int64_t tv_sec = 0;
  std::int64_t tv_usec = 0;
};

}  // namespace zelk
