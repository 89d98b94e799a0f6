// `QueueingDataProxy`: the input queue of a node, with look-back and look-ahead windows.
#include <zelk/queueing-dataproxy.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/node-counters.h>

#include "readiness.h"
#include "texts.h"

// How the queue stays safe without taking its mutex everywhere: the deque is only touched under
// the mutex, and every change of it stores the new size (and the cursor) into atomic mirrors in
// the same critical section. Readers that must not lock (readiness tests asked by a dispatcher
// that holds its own mutex, `dump`) read only those mirrors and the atomic
// windows and flags. The cursor moves and the front is removed only by the consumer (`pop` on
// the owner's dispatcher thread, and a smaller look-back, which a node sets on its own thread),
// so what the consumer reads from its own thread stays true until it acts; producers only ever make
// the queue longer (a non-synchronous producer drops one value and appends one in a single critical
// section).

namespace zelk {

namespace {

// The run counters are written under the queue's mutex, so an add needs no read-modify-write.
void _bump(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A window extent as a count of values; a negative extent counts as none.
std::size_t extent(long value) {
  return value > 0 ? static_cast<std::size_t>(value) : 0;
}

// Sums of window extents, delays and indices stop at the largest count instead of wrapping, so a
// window of any size is only a very large window: a queue that can never fill, an input that is
// never ready.
std::size_t add_saturated(std::size_t a, std::size_t b) {
  std::size_t const sum = a + b;
  return sum < a ? static_cast<std::size_t>(-1) : sum;
}

// How many hops a vacancy notice climbs through network boundaries at most (a wiring that leads
// boundaries back into each other has no producer at the top).
constexpr int kMaxBoundaryHops = 64;

[[noreturn]] void throw_beyond_window(char const* which, std::size_t index, std::size_t cursor,
                                      std::size_t size, long look_ahead, long look_back) {
  std::ostringstream message;
  message << "QueueingDataProxy: Requested data #" << index << " beyond " << which << " window"
          << ": count=" << index << ", cursor=" << cursor << ", queue-size=" << size
          << ", look-ahead=" << look_ahead << ", look-back=" << look_back;
  throw RuntimeError(message.str());
}

[[noreturn]] void throw_offset_beyond_window(int offset, char const* which) {
  std::ostringstream message;
  message << "QueueingDataProxy: Requested data (offset=" << offset << ") beyond " << which
          << " window";
  throw RuntimeError(message.str());
}

// Whether the current thread's readiness questions are quiet (see readiness.h); its own thread
// only.
thread_local bool _quiet_readiness = false;

}  // namespace

namespace detail {

bool is_quiet_readiness() {
  return _quiet_readiness;
}

QuietReadiness::QuietReadiness() : outer_(_quiet_readiness) {
  _quiet_readiness = true;
}

QuietReadiness::~QuietReadiness() {
  _quiet_readiness = outer_;
}

}  // namespace detail

QueueingDataProxy::QueueingDataProxy(BaseNode* node, std::string const& name)
    : DataProxy(node, name) {
  MutexLock lock(mutex_);
  make_room();
}

// One past the bound: a push after quit or close appends past it.
void QueueingDataProxy::make_room() {
  queue_.reserve(add_saturated(capacity(), 1));
}

QueueingDataProxy::~QueueingDataProxy() {
  delete condition_.load();
}

ConditionVariable& QueueingDataProxy::producer_condition() {
  ConditionVariable* condition = condition_.load();
  if (condition == nullptr) {
    condition = new ConditionVariable();
    condition_.store(condition);
  }
  return *condition;
}

// A waiter makes the condition under the mutex before it counts itself in `waiting_`: whoever
// finds it null here, or finds no waiter under the mutex, has nobody to wake.
void QueueingDataProxy::wake_producers() {
  if (ConditionVariable* const condition = condition_.load())
    condition->notify_all();
}

std::size_t QueueingDataProxy::capacity() const {
  std::size_t const windows = add_saturated(extent(look_ahead_.load()), extent(look_back_.load()));
  std::size_t const needed = add_saturated(add_saturated(windows, extra_window_.load()), 2);
  return std::max(needed, requested_capacity_.load());
}

bool QueueingDataProxy::is_full() const {
  return size_.load() >= capacity();
}

std::size_t QueueingDataProxy::first_index() const {
  return first_.load();
}

std::size_t QueueingDataProxy::current_position() const {
  // `pop` moves the front before the cursor: a reader without the mutex that sees the new front
  // with the old cursor must not wrap around.
  std::size_t const cursor = cursor_.load();
  std::size_t const first = first_.load();
  return cursor >= first ? cursor - first : 0;
}

// --- writing side ---------------------------------------------------------------------------

void QueueingDataProxy::connect_from(DataSource* source) {
  DataSink::connect_from(source);
  static_.store(false);
  connected_.store(true);
}

void QueueingDataProxy::set_static(data const& value) {
  static_value_ = value;
  connected_.store(true);
  static_.store(!value.is_empty());
}

bool QueueingDataProxy::is_static() const {
  return static_.load();
}

bool QueueingDataProxy::is_connected() const {
  return connected_.load();
}

bool QueueingDataProxy::holds(data const& value) const {
  data::holder const* const wanted = value.get_holder();
  if (wanted == nullptr)
    return false;
  if (static_.load())
    return static_value_.get_holder() == wanted;
  MutexLock lock(mutex_);
  for (std::size_t position = 0; position < queue_.size(); ++position) {
    if (queue_[position].get_holder() == wanted)
      return true;
  }
  return false;
}

void QueueingDataProxy::push(data const& value) {
  bool wake = false;
  {
    UniqueLock lock(mutex_);
    // A producer that pushes has not declined its step: room it asked for earlier is no longer
    // an event for its dispatcher (the push itself waits for it).
    if (vacancy_wanted_.load(std::memory_order_relaxed))
      vacancy_wanted_.store(false);
    while (!quit_.load() && queue_.size() >= capacity()) {
      if (!synchronous_.load()) {
        queue_.pop_front();
        _bump(dropped_);
        break;
      }
      // A closed queue never blocks its producer, as a close releases one that already waits:
      // the stream has ended, nothing makes its consumer pop again, and a producer that waited
      // for room could wait until the run quits.
      if (closed_.load())
        break;
      // Full and locked: no room is pending until the consumer acts.
      triggered_.store(false);
      dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
      std::int64_t const blocked_since = detail::now_ns();
      // The producer's dispatcher stops counting as busy while it waits here, and whoever makes
      // room makes it busy again (see `release_blocked`). One dispatcher at a time is registered;
      // a second one pushing into the same queue stays busy while it waits, which can only keep
      // a run from ending, never end one early.
      bool const watching = dispatcher != nullptr && blocked_ == nullptr;
      if (watching) {
        blocked_ = dispatcher;
        dispatcher->watch_queue(this);
      }
      ConditionVariable& condition = producer_condition();
      ++waiting_;
      condition.wait(lock);
      --waiting_;
      if (watching) {
        // Still registered after a wake-up that made no room (a quit, or a spurious one): the
        // loop below registers again if it has to wait again.
        if (blocked_ == dispatcher)
          release_blocked();
        dispatcher->unwatch_queue();
        dispatcher->note_blocked(this, blocked_since, detail::now_ns());
      }
      triggered_.store(false);
      if (waiting_ != 0)
        wake_producers();
      if (quit_.load() || closed_.load())
        break;
    }
    // A value appended past the bound (after quit or close) does not raise the high-water mark.
    bool const bounded = queue_.size() < capacity();
    queue_.push_back(value);
    std::size_t const size = queue_.size();
    size_.store(size);
    // What a quitting run's producers still push (a blocked push goes on at once then) is never
    // taken: the metrics leave it out, so they show the run as it stood when it was asked to end.
    if (quit_.load()) {
      _bump(after_quit_);
    } else {
      _bump(received_);
      if (bounded && size > high_water_.load(std::memory_order_relaxed))
        high_water_.store(size, std::memory_order_relaxed);
    }
    triggered_.store(false);
    wake = waiting_ != 0;
  }
  // Both wake-ups go out after the unlock, so the woken thread does not run straight into this
  // mutex. None is lost: every waiter tests its condition under the mutex that guarded the change,
  // and a producer that waits when the mutex is released was counted in `waiting_`. The producer
  // stays busy until this push returns, so the network cannot be found idle between the append
  // and the consumer's trigger.
  if (wake)
    wake_producers();
  notify_receive_data();
}

bool QueueingDataProxy::is_sink_ready() const {
  if (static_.load())
    return false;
  // After quit or close a push appends without waiting (see `push`), so the producer is ready.
  if (quit_.load() || closed_.load())
    return true;
  if (!synchronous_.load())
    return true;
  if (!is_full())
    return true;
  if (detail::is_quiet_readiness())
    return false;
  // The producer may now decline its step and wait for the vacancy notice: ask for it before the
  // size is read again, so a pop in between either is seen here or sees the request.
  vacancy_wanted_.store(true);
  return !is_full();
}

bool QueueingDataProxy::is_sink_closed() const {
  return closed_.load();
}

void QueueingDataProxy::close() {
  {
    MutexLock lock(mutex_);
    closed_.store(true);
    release_blocked();
    wake_producers();
  }
  // A closed queue takes every value at once.
  notify_watcher();
  if (vacancy_wanted_.exchange(false))
    notify_producer();
}

void QueueingDataProxy::request_quit() {
  {
    MutexLock lock(mutex_);
    quit_.store(true);
    wake_producers();
  }
  notify_watcher();
}

void QueueingDataProxy::release_blocked() {
  dispatch::BaseDispatcher::release(blocked_);
}

void QueueingDataProxy::notify_watcher() {
  if (ForwardingDataProxy* const watcher = room_watcher_.load())
    watcher->notify_room();
}

void QueueingDataProxy::notify_producer() {
  DataSource* upstream = get_upstream();
  for (int hop = 0; upstream != nullptr && hop < kMaxBoundaryHops; ++hop) {
    if (BaseNode* const producer = upstream->get_node())
      producer->notify_queue_vacancy();
    // A network boundary has no dispatcher of its own: the notice goes on to what feeds it.
    auto const* const boundary = dynamic_cast<DataProxy const*>(upstream);
    upstream = boundary != nullptr ? boundary->get_upstream() : nullptr;
  }
}

void QueueingDataProxy::notify_receive_data() {
  if (BaseNode* node = get_node())
    node->notify_data_arrival();
}

void QueueingDataProxy::clear() {
  MutexLock lock(mutex_);
  // What the run left behind stays readable in the metrics after the end of the run clears it.
  std::uint64_t const late = after_quit_.load(std::memory_order_relaxed);
  left_at_clear_.store(queue_.size() > late ? queue_.size() - static_cast<std::size_t>(late) : 0,
                       std::memory_order_relaxed);
  after_quit_.store(0, std::memory_order_relaxed);
  queue_.clear();
  size_.store(0);
  cursor_.store(0);
  first_.store(0);
  closed_.store(false);
  quit_.store(false);
  vacancy_wanted_.store(false);
  release_blocked();
  wake_producers();
}

// --- windows and delay ----------------------------------------------------------------------

void QueueingDataProxy::set_look_window(long look_back, long look_ahead) {
  {
    MutexLock lock(mutex_);
    if (look_back == look_back_.load() && look_ahead == look_ahead_.load())
      return;
    look_back_.store(look_back);
    look_ahead_.store(look_ahead);
    // Values that have left a smaller look-back go at once, so that every absolute index keeps
    // naming the same value (the positions count from the front). A larger look-back grows as
    // values are read: history that was already dropped does not come back.
    std::size_t const back = extent(look_back);
    std::size_t const cursor = cursor_.load();
    std::size_t first = first_.load();
    while (cursor > first + back && !queue_.empty()) {
      queue_.pop_front();
      ++first;
    }
    first_.store(first);
    size_.store(queue_.size());
    make_room();
  }
  // Released first: the owner's re-alignment comes back here through `get_delay` and
  // `set_extra_window`, and the notices lock dispatchers.
  if (BaseNode* node = get_node())
    node->update_look_windows();
  notify_producer();
  trigger(true);
}

std::pair<long, long> QueueingDataProxy::get_look_window() const {
  return {look_back_.load(), look_ahead_.load()};
}

// Stored under the mutex, like the extra window, so that a producer between its capacity test
// and its wait cannot miss a larger bound.
void QueueingDataProxy::set_capacity(std::size_t values) {
  {
    MutexLock lock(mutex_);
    if (requested_capacity_.load() == values)
      return;
    requested_capacity_.store(values);
    make_room();
  }
  // Room may have been made: `trigger(true)` wakes a waiting producer and unblocks it.
  notify_producer();
  trigger(true);
}

void QueueingDataProxy::set_extra_window(std::size_t extra) {
  {
    MutexLock lock(mutex_);
    extra_window_.store(extra);
    make_room();
  }
  // Room may have been made: `trigger(true)` wakes a waiting producer and unblocks it.
  notify_producer();
  trigger(true);
}

void QueueingDataProxy::set_delay(std::size_t delay) {
  delay_.store(delay);
  if (BaseNode* node = get_node())
    node->update_look_windows();
  for (DataSink* sink : get_downstream())
    sink->set_delay(delay);
}

std::size_t QueueingDataProxy::get_delay() const {
  return add_saturated(add_saturated(extent(look_ahead_.load()), extent(look_back_.load())),
                       delay_.load());
}

// --- reading side ---------------------------------------------------------------------------

bool QueueingDataProxy::is_source_ready() const {
  if (static_.load())
    return true;
  // The current value and its whole look-ahead: more than position + look-ahead values.
  return size_.load() > add_saturated(current_position(), extent(look_ahead_.load()));
}

bool QueueingDataProxy::is_source_closed() const {
  return closed_.load();
}

bool QueueingDataProxy::is_available_at(std::size_t index) const {
  if (static_.load())
    return true;
  MutexLock lock(mutex_);
  std::size_t const cursor = cursor_.load();
  std::size_t const back = extent(look_back_.load());
  if ((cursor >= back && index < cursor - back) || index < first_.load())
    return false;
  // Exclusive: the last value of the look-ahead is not reported, although `at` serves it.
  if (index >= add_saturated(cursor, extent(look_ahead_.load())))
    return false;
  return index - first_index() < queue_.size();
}

data QueueingDataProxy::last() {
  return relative(0);
}

data QueueingDataProxy::at(std::size_t index) {
  if (static_.load())
    return static_value_;
  MutexLock lock(mutex_);
  return at_locked(index);
}

data QueueingDataProxy::at_locked(std::size_t index) const {
  std::size_t const cursor = cursor_.load();
  long const look_back = look_back_.load();
  long const look_ahead = look_ahead_.load();
  std::size_t const back = extent(look_back);
  // Before the front: outside the look-back window, or history that a larger look-back has not
  // gathered yet.
  if ((cursor >= back && index < cursor - back) || index < first_.load()) {
    throw_beyond_window("look-back", index, cursor, queue_.size(), look_ahead, look_back);
  }
  if (index > add_saturated(cursor, extent(look_ahead))) {
    throw_beyond_window("look-ahead", index, cursor, queue_.size(), look_ahead, look_back);
  }
  std::size_t const position = index - first_index();
  if (position >= queue_.size()) {
    std::ostringstream message;
    message << "QueueingDataProxy: Requested data not ready: count=" << index
            << ", _cursor=" << cursor << ", queue-size=" << queue_.size();
    throw RuntimeError(message.str());
  }
  return queue_[position];
}

data QueueingDataProxy::relative(int offset) {
  if (static_.load())
    return static_value_;
  std::size_t const cursor = cursor_.load();
  if (offset > 0) {
    if (offset > look_ahead_.load())
      throw_offset_beyond_window(offset, "look-ahead");
    return at(cursor + static_cast<std::size_t>(offset));
  }
  if (offset == 0)
    return at(cursor);
  long long const back = -static_cast<long long>(offset);
  if (back > look_back_.load() ||
      static_cast<long long>(cursor) - back < static_cast<long long>(first_.load())) {
    throw_offset_beyond_window(offset, "look-back");
  }
  return at(cursor - static_cast<std::size_t>(back));
}

std::vector<data> QueueingDataProxy::window(int start, int end) {
  if (static_.load()) {
    throw RuntimeError("QueueingDataProxy: Requested windowed data for static data-proxy");
  }
  MutexLock lock(mutex_);
  if (start >= end)
    throw RuntimeError("QueueingDataProxy: Invalid window index");
  std::size_t const current = current_position();
  if (start < 0 && static_cast<std::size_t>(-static_cast<long long>(start)) > current) {
    throw RuntimeError("QueueingDataProxy: Requested data beyond than look-back window");
  }
  if (end > 0 && end > look_ahead_.load()) {
    throw RuntimeError("QueueingDataProxy: Requested data beyond look-ahead window");
  }
  // Both ends are positions of the queue from here on: start reaches back at most to the front.
  auto const from = static_cast<long long>(current) + start;
  auto const to = static_cast<long long>(current) + end;
  if (to > static_cast<long long>(queue_.size())) {
    throw RuntimeError("QueueingDataProxy: Requested data not ready");
  }
  return queue_.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

data QueueingDataProxy::pop() {
  if (static_.load())
    return static_value_;
  if (size_.load() == 0)
    throw RuntimeError(detail::kPopFromEmptyQueue);
  bool wake = false;
  data front = take_front(wake);
  // After the unlock, so the woken producer does not wait for this mutex; it re-tests the room
  // under the mutex, so the wake-up cannot be missed.
  if (wake)
    wake_producers();
  notify_watcher();
  // A producer that declined its step while this queue was full waits for this notice.
  if (vacancy_wanted_.load() && vacancy_wanted_.exchange(false))
    notify_producer();
  return front;
}

data QueueingDataProxy::take_front(bool& wake) {
  MutexLock lock(mutex_);
  // Only `clear` can empty the queue behind the consumer's back.
  if (queue_.empty())
    throw RuntimeError(detail::kPopFromEmptyQueue);
  data front = queue_.front();
  std::size_t const cursor = cursor_.load();
  std::size_t const first = first_.load();
  // The front leaves when the look-back before the current value is full.
  if (cursor - first >= extent(look_back_.load())) {
    queue_.pop_front();
    size_.store(queue_.size());
    first_.store(first + 1);
  }
  cursor_.store(cursor + 1);
  // Room was made: a producer waiting in `push` may go on.
  triggered_.store(true);
  release_blocked();
  wake = waiting_ != 0;
  return front;
}

bool QueueingDataProxy::is_synchronous() const {
  return synchronous_.load();
}

void QueueingDataProxy::set_synchronous(bool synchronous) {
  synchronous_.store(synchronous);
}

void QueueingDataProxy::notify_send_data() {
  if (BaseNode* node = get_node()) {
    node->notify_queue_vacancy();
    return;
  }
  if (DataSource* upstream = get_upstream())
    upstream->notify_send_data();
}

void QueueingDataProxy::trigger(bool triggered) {
  // Stored under the mutex, so that a producer between its capacity test and its wait cannot
  // miss it; notified after the unlock.
  bool wake = false;
  {
    MutexLock lock(mutex_);
    triggered_.store(triggered);
    if (triggered)
      release_blocked();
    wake = waiting_ != 0;
  }
  if (wake)
    wake_producers();
  // A fan-out producer waiting for room here looks again.
  if (triggered)
    notify_watcher();
}

bool QueueingDataProxy::is_triggered() const {
  return triggered_.load();
}

std::ostream& QueueingDataProxy::dump(std::ostream& os) const {
  std::size_t const size = size_.load();
  os << "queue-size=" << size << ", look_window=(" << look_ahead_.load() << ", "
     << look_back_.load() << ")"
     << ", extra-window=" << extra_window_.load() << ", is-static=" << static_.load()
     << ", is-connected=" << connected_.load() << ", is-synchronous=" << synchronous_.load()
     << ", is-source-ready=" << is_source_ready() << ", is-sink-ready=" << (size < capacity());
  return os;
}

void QueueingDataProxy::reset_counters() {
  received_.store(0, std::memory_order_relaxed);
  dropped_.store(0, std::memory_order_relaxed);
  high_water_.store(0, std::memory_order_relaxed);
  left_at_clear_.store(0, std::memory_order_relaxed);
  after_quit_.store(0, std::memory_order_relaxed);
}

std::size_t QueueingDataProxy::metrics_fill() const {
  MutexLock lock(mutex_);
  std::size_t const held = queue_.size();
  std::uint64_t const late = after_quit_.load(std::memory_order_relaxed);
  std::size_t const live = held > late ? held - static_cast<std::size_t>(late) : 0;
  // During a run nothing has been left yet (the counters are reset after the run's first clear);
  // after it the queue is empty.
  return live + left_at_clear_.load(std::memory_order_relaxed);
}

std::size_t QueueingDataProxy::current_capacity() const {
  return capacity();
}

// --- the ring of values --------------------------------------------------------------------

void QueueingDataProxy::Values::reserve(std::size_t room) {
  // Room for the whole bound at once, but not beyond a few thousand values: a huge window
  // (which saturates the bound) grows the ring by doubling as values come.
  constexpr std::size_t kMostAtOnce = 4096;
  std::size_t slots = 4;
  while (slots < room && slots < kMostAtOnce)
    slots *= 2;
  if (slots > capacity_)
    grow_to(slots);
}

void QueueingDataProxy::Values::grow_to(std::size_t slots) {
  std::unique_ptr<data[]> grown(new data[slots]);
  for (std::size_t k = 0; k < size_; ++k)
    grown[k] = std::move(slots_[(head_ + k) & (capacity_ - 1)]);
  slots_ = std::move(grown);
  capacity_ = slots;
  head_ = 0;
}

void QueueingDataProxy::Values::push_back(data const& value) {
  // Only past the room the bound made: more than one push after quit, or a bound beyond a few
  // thousand values.
  if (size_ == capacity_)
    grow_to(capacity_ == 0 ? 4 : 2 * capacity_);
  slots_[(head_ + size_) & (capacity_ - 1)] = value;
  ++size_;
}

void QueueingDataProxy::Values::pop_front() {
  slots_[head_] = data();
  head_ = (head_ + 1) & (capacity_ - 1);
  --size_;
}

void QueueingDataProxy::Values::clear() {
  for (std::size_t k = 0; k < size_; ++k)
    slots_[(head_ + k) & (capacity_ - 1)] = data();
  head_ = 0;
  size_ = 0;
}

std::vector<data> QueueingDataProxy::Values::slice(std::size_t from, std::size_t to) const {
  std::vector<data> values;
  values.reserve(to - from);
  for (std::size_t k = from; k < to; ++k)
    values.push_back((*this)[k]);
  return values;
}

}  // namespace zelk
