// Time records: a system-clock time point and a seconds-and-microseconds stamp, each able to print
// itself as a local calendar time line on standard output.
#include <zelk/timepoint.h>

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>

#include <zelk/error.h>

#include "stdout-lock.h"

namespace zelk {

static_assert(std::is_same<std::chrono::system_clock::duration, std::chrono::nanoseconds>::value,
              "Time counts nanoseconds of the system clock");

namespace {

char const* const _month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Prints "YYYY-Mon-DD hh:mm:ss.uuuuuu" and a line end to standard output. The line is composed
// first and inserted in one piece, and the re-entrant local-time conversion keeps no shared
// buffer, so several threads may print at once without mixing their lines.
void _print_time(char const* owner, std::int64_t seconds, std::int64_t microseconds) {
  std::time_t const t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    std::ostringstream message;
    message << owner << ": cannot convert " << seconds << " seconds to local time";
    throw RuntimeError(message.str());
  }
  std::ostringstream line;
  line.fill('0');
  line << local.tm_year + 1900 << '-' << _month_names[local.tm_mon] << '-' << std::setw(2)
       << local.tm_mday << ' ' << std::setw(2) << local.tm_hour << ':' << std::setw(2)
       << local.tm_min << ':' << std::setw(2) << local.tm_sec << '.' << std::setw(6) << microseconds
       << '\n';
  MutexLock lock(detail::stdout_mutex());
  std::cout << line.str() << std::flush;
}

std::int64_t _now_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- Time ------------------------------------------------------------------------------------

Time::Time(std::chrono::system_clock::time_point const& time_point) : time(time_point) {}

Time::~Time() = default;

void Time::setTime(std::chrono::system_clock::time_point const& time_point) {
  time = time_point;
}

void Time::setLocalTime() {
  time = std::chrono::system_clock::now();
}

void Time::printTime() const {
  // Whole seconds rounded down, so that a time before 1970 prints a microsecond field in
  // [0, 999999] ("1969-Dec-31 23:59:59.500000" for half a second before the epoch) instead of a
  // negative fraction; from 1970 on this is plain division.
  std::int64_t const ns = time.time_since_epoch().count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    --seconds;
    rest += 1000000000;
  }
  _print_time("Time", seconds, rest / 1000);
}

// --- TimeStamp -------------------------------------------------------------------------------

TimeStamp::TimeStamp(timeval const& tv) : tv_sec(tv.tv_sec), tv_usec(tv.tv_usec) {}

TimeStamp::TimeStamp(long const& seconds, long const& microseconds)
    : tv_sec(seconds), tv_usec(microseconds) {}

TimeStamp::~TimeStamp() = default;

void TimeStamp::setTime(TimeStamp const& other) {
  tv_sec = other.tv_sec;
  tv_usec = other.tv_usec;
}

void TimeStamp::setTime(timeval const& tv) {
  tv_sec = tv.tv_sec;
  tv_usec = tv.tv_usec;
}

void TimeStamp::setTime(long const& seconds, long const& microseconds) {
  tv_sec = seconds;
  tv_usec = microseconds;
}

void TimeStamp::setLocalTime() {
  std::int64_t const ns = _now_nanoseconds();
  tv_sec = ns / 1000000000;
  tv_usec = ns / 1000 - tv_sec * 1000000;
}

void TimeStamp::printTime() const {
  _print_time("TimeStamp", tv_sec, tv_usec);
}

}  // namespace zelk
