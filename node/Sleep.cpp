// `Sleep`: paces a network in wall-clock time.
#include <zelk/node/Sleep.h>

#include <sys/prctl.h>

#include <algorithm>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/node-counters.h>
#include <zelk/terminal.h>

#include "host-signals.h"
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

// A pacer's thread asks the kernel to wake it within a microsecond of its deadline, not within
// the 50 microseconds that a normal thread's timers may be deferred by to batch wake-ups (a
// real-time thread has no such slack). Once per thread: only the dispatcher threads that run a
// Sleep firing are changed, never the host's.
void _tighten_timer_slack() {
  thread_local bool tightened = false;
  if (!tightened) {
    (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    tightened = true;
  }
}

// The time tick `count` begins at: the anchor plus `count - first` periods (the anchor for the
// ticks up to `first`), or the end of the clock's range when that lies beyond it.
Sleep::TimePoint _tick_time(Sleep::TimePoint epoch, std::uint64_t first, std::uint64_t count,
                            std::int64_t period_ns) {
  auto const room = Sleep::TimePoint::max() - epoch;
  auto const k = count > first ? count - first : 0;
  auto const period = static_cast<std::uint64_t>(period_ns);
  if (k != 0 && period > static_cast<std::uint64_t>(room.count()) / k)
    return Sleep::TimePoint::max();
  return epoch + std::chrono::nanoseconds(static_cast<std::int64_t>(k * period));
}

}  // namespace

Sleep::Sleep()
    : NodeDef("Sleep"),
      epoch_(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now())),
      anchor_(epoch_) {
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

void Sleep::join_timer() {
  if (!timer_)
    return;
  {
    MutexLock lock(timer_mutex_);
    running_.store(false);
  }
  timer_wakeup_.notify_all();
  timer_->join();
  timer_.reset();
  timer_period_ns_ = 0;
}

void Sleep::stop_timer() {
  join_timer();
  // The count belongs to the stopped timer's period: a new timer counts again from the epoch,
  // so that a longer period does not let the first firings of the next run pass at once.
  ticks_.store(0);
}

// The periods that have passed when the timer starts (or oversleeps) are counted in one step, so
// a definition made long before its first firing does not hold the mutex for a long catch-up.
void Sleep::count_periods(TimePoint anchor, std::uint64_t first, std::chrono::nanoseconds period) {
  using std::chrono::steady_clock;
  UniqueLock lock(timer_mutex_);
  std::uint64_t n = first;
  TimePoint target = anchor;
  while (running_.load()) {
    auto const now = steady_clock::now();
    if (now < target) {
      // A spurious wake-up or the stop request: look again.
      timer_wakeup_.wait_until(lock, target);
      continue;
    }
    // Ticks begun by now: the one at `target` and every later one whose time has come.
    auto const behind = static_cast<std::uint64_t>((now - target) / period);
    n += behind + 1;
    ticks_.store(n);
    target += period * static_cast<std::int64_t>(behind + 1);
    if (firing_waits_)
      tick_event_.notify_one();
  }
}

std::int64_t Sleep::read_settings(DataSourceMap& in) {
  // Every setting is read before any is kept: a setting that does not convert fails the firing
  // and leaves the definition, and its timer, as they were.
  std::int64_t const cycle =
      detail::int_setting(in["INTERRUPT_CYCLE"].last(), name(), "INTERRUPT_CYCLE");
  bool const use_input =
      detail::bool_setting(in["USE_INPUT_OUTPUT"].last(), name(), "USE_INPUT_OUTPUT");
  float const seconds = detail::float_setting(in["SECONDS"].last(), name(), "SECONDS");
  interrupt_cycle_ = cycle;
  use_input_ = use_input;
  seconds_ = seconds;
  return _period_us(seconds_) * 1000;
}

void Sleep::initialize(DataSourceMap& in) {
  std::int64_t const period_ns = read_settings(in);
  if (timer_ && period_ns == timer_period_ns_)
    return;
  stop_timer();
  start_timer(epoch_, 0, period_ns);
}

void Sleep::start_timer(TimePoint anchor, std::uint64_t first, std::int64_t period_ns) {
  // No timer runs now, so the flag can be raised without the mutex.
  running_.store(true);
  anchor_ = anchor;
  anchor_count_ = first;
  std::chrono::nanoseconds const period(period_ns);
  zelk::detail::HostSignalsBlocked const host_signals;
  timer_.reset(
      new std::thread([this, anchor, first, period] { count_periods(anchor, first, period); }));
  timer_period_ns_ = period_ns;
}

void Sleep::settings_changed(DataSourceMap& in) {
  // Before the first firing of the run there is nothing to re-anchor: that firing reads the
  // settings itself.
  if (next_count_ == 0 || !timer_)
    return;
  std::int64_t const period_ns = read_settings(in);
  if (period_ns == timer_period_ns_)
    return;

  // The ticks begun by now on the old schedule, from the clock (the timer may not have counted
  // the latest yet), and the time the last of them began.
  std::int64_t const old_period = timer_period_ns_;
  TimePoint const now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
  std::uint64_t begun = anchor_count_ + 1;
  if (now > anchor_)
    begun += static_cast<std::uint64_t>((now - anchor_).count() / old_period);
  begun = std::max(begun, ticks_.load());
  TimePoint const last = std::min(now, _tick_time(anchor_, anchor_count_, begun - 1, old_period));
  // The next tick one new period after the last one, or at once when that has passed: the new
  // anchor (where tick `begun - 1` stands) is no earlier than one new period before now.
  std::chrono::nanoseconds const period(period_ns);
  TimePoint const anchor = (now - last > period) ? now - period : last;
  join_timer();
  start_timer(anchor, begun - 1, period_ns);
}

// The firing wakes for whichever comes first: the clock reaching its tick's time (the timer counts
// the tick at that moment too, so it need not wait for the timer's post), the timer's post of a
// tick it counted (after a restart the count may run ahead of this firing's own deadline), or a
// quit request.
bool Sleep::wait_for_tick(std::size_t count) {
  using std::chrono::steady_clock;
  TimePoint const due = _tick_time(anchor_, anchor_count_, count, timer_period_ns_);
  dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
  if (dispatcher != nullptr)
    _tighten_timer_slack();
  auto const begun = [this, count, due] {
    return count < ticks_.load() || steady_clock::now() >= due;
  };

  if (interrupt_cycle_ <= 0) {
    // Watching busily, as asked; the quit flag is looked at as often as the clock.
    while (!begun()) {
      if (dispatcher != nullptr && dispatcher->is_quit_requested())
        return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The waker is registered before the quit flag is read, so a quit request either is seen here
  // or reaches the wait below; the one it replaces (a host bridge driven by the same dispatcher)
  // is put back afterwards.
  {
    MutexLock lock(timer_mutex_);
    quit_ = false;
  }
  dispatch::QuitWaker* const previous =
      dispatcher != nullptr ? dispatcher->set_quit_waker(&quit_waker_) : nullptr;
  bool quit = dispatcher != nullptr && dispatcher->is_quit_requested();
  {
    UniqueLock lock(timer_mutex_);
    firing_waits_ = true;
    while (!quit_ && !quit && !begun())
      tick_event_.wait_until(lock, due);
    firing_waits_ = false;
    quit = quit || quit_;
  }
  if (dispatcher != nullptr)
    (void)dispatcher->set_quit_waker(previous);
  return !quit;
}

void Sleep::Waker::wake_for_quit() {
  // Under the mutex, so the post cannot fall between the firing's last look and its wait.
  MutexLock lock(owner_.timer_mutex_);
  owner_.quit_ = true;
  owner_.tick_event_.notify_all();
}

bool Sleep::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  if (count == 0)
    initialize(in);
  next_count_ = count + 1;
  // The time until the tick is the node's waiting time, not its busy time.
  if (count >= ticks_.load()) {
    std::int64_t const wait_start = zelk::detail::now_ns();
    if (dispatch::_dispatcher != nullptr)
      dispatch::_dispatcher->begin_waiting();
    bool const ticked = wait_for_tick(count);
    if (dispatch::_dispatcher != nullptr)
      dispatch::_dispatcher->note_waiting(wait_start, zelk::detail::now_ns());
    if (!ticked)
      return false;
  }
  data value;
  if (use_input_)
    value = in["INPUT"].at(count);
  out["VALUE"].push(data(true));
  out["OUTPUT"].push(value);
  return true;
}

void Sleep::reset() {
  next_count_ = 0;
}

}  // namespace node
}  // namespace zelk
