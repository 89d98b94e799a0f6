// `Sleep`: paces a network in wall-clock time.
#include <zelk/node/Sleep.h>

#include <time.h>

#include <cerrno>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/node-counters.h>
#include <zelk/terminal.h>

#include "settings.h"

namespace zelk {
namespace node {

namespace {

// The longest period the timer counts (about 31 years), so that the time arithmetic in
// nanoseconds cannot overflow.
constexpr std::int64_t _max_period_us = 1000000000000000;

// seconds x 1,000,000 in single precision, truncated toward zero, at least 100 microseconds.
// Not-a-number and negative lengths give the minimum.
std::int64_t _period_us(float seconds) {
  float const us = seconds * 1000000.0f;
  if (!(us >= 100.0f))
    return 100;
  if (us >= static_cast<float>(_max_period_us))
    return _max_period_us;
  return static_cast<std::int64_t>(us);
}

// Sleeps `ms` milliseconds; a sleep interrupted by a signal resumes with the remaining time.
void _nap(std::int64_t ms) {
  timespec request{};
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
    request = remaining;
}

}  // namespace

Sleep::Sleep()
    : NodeDef("Sleep"),
      epoch_(std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now())) {
  *this << Terminal::in("INPUT", "");
  *this << Terminal::in("SECONDS", "").def(data(0.01f));
  *this << Terminal::in("INTERRUPT_CYCLE", "").def(data(10));
  *this << Terminal::in("USE_INPUT_OUTPUT", "").def(data(false));
  *this >> Terminal::out("OUTPUT", "");
  *this >> Terminal::out("VALUE", "");
}

Sleep::~Sleep() {
  stop_timer();
}

void Sleep::stop_timer() {
  if (!timer_)
    return;
  {
    MutexLock lock(timer_mutex_);
    running_.store(false);
  }
  timer_wakeup_.notify_all();
  timer_->join();
  timer_.reset();
  timer_period_us_ = 0;
  // The count belongs to the stopped timer's period: a new timer counts again from the epoch,
  // so that a longer period does not let the first firings of the next run pass at once.
  ticks_.store(0);
}

void Sleep::count_periods(std::chrono::nanoseconds period) {
  TimePoint target = epoch_;
  std::uint64_t n = 0;
  while (running_.load()) {
    if (std::chrono::system_clock::now() < target) {
      // One sleep until the target (a spurious wake-up sleeps on); a stop request ends it.
      UniqueLock lock(timer_mutex_);
      while (running_.load() && std::chrono::system_clock::now() < target)
        timer_wakeup_.wait_until(lock, target);
      if (!running_.load())
        return;
    }
    ticks_.store(++n);
    target += period;
  }
}

void Sleep::initialize(DataSourceMap& in) {
  // Every setting is read before the timer is touched: a setting that does not convert fails the
  // firing and leaves the timer as it was.
  std::int64_t const cycle =
      detail::int_setting(in["INTERRUPT_CYCLE"].last(), name(), "INTERRUPT_CYCLE");
  bool const use_input =
      detail::bool_setting(in["USE_INPUT_OUTPUT"].last(), name(), "USE_INPUT_OUTPUT");
  float const seconds = detail::float_setting(in["SECONDS"].last(), name(), "SECONDS");
  interrupt_cycle_ = cycle;
  use_input_ = use_input;
  seconds_ = seconds;

  std::int64_t const period_us = _period_us(seconds_);
  if (timer_ && period_us == timer_period_us_)
    return;
  stop_timer();
  // No timer runs now, so the flag can be raised without the mutex.
  running_.store(true);
  std::chrono::nanoseconds const period(period_us * 1000);
  timer_.reset(new std::thread([this, period] { count_periods(period); }));
  timer_period_us_ = period_us;
}

bool Sleep::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  if (count == 0)
    initialize(in);
  // The time until the tick is the node's waiting time, not its busy time.
  std::int64_t const wait_start = count >= ticks_.load() ? zelk::detail::now_ns() : 0;
  while (count >= ticks_.load()) {
    if (interrupt_cycle_ > 0)
      _nap(interrupt_cycle_);
    else
      std::this_thread::yield();
  }
  if (wait_start != 0 && dispatch::_dispatcher != nullptr)
    dispatch::_dispatcher->note_waiting(wait_start, zelk::detail::now_ns());
  data value;
  if (use_input_)
    value = in["INPUT"].at(count);
  out["VALUE"].push(data(true));
  out["OUTPUT"].push(value);
  return true;
}

void Sleep::reset() {}

}  // namespace node
}  // namespace zelk
