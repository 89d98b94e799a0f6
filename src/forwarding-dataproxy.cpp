// `ForwardingDataProxy`: the fan-out proxy at node outputs and network boundaries.
#include <zelk/forwarding-dataproxy.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/node-counters.h>
#include <zelk/queueing-dataproxy.h>

#include "readiness.h"
#include "texts.h"

namespace zelk {

namespace {

// Fan-outs up to this width keep their pending set on the stack: the value path allocates
// nothing.
constexpr std::size_t kInlineSinks = 16;

[[noreturn]] void throw_no_upstream_data() {
  throw RuntimeError(
      "ForwardingDataProxy: Tried to retrieve data from data-proxy without upstream");
}

// The sinks a fan-out still has to deliver one value to; up to `kInlineSinks` stay on the stack,
// so the value path allocates nothing.
class PendingSinks {
 public:
  void push_back(DataSink* sink) {
    if (heap_.empty() && size_ < kInlineSinks) {
      inline_[size_++] = sink;
      return;
    }
    if (heap_.empty())
      heap_.assign(inline_, inline_ + size_);
    heap_.push_back(sink);
    size_ = heap_.size();
  }
  DataSink** begin() { return heap_.empty() ? inline_ : heap_.data(); }
  DataSink** end() { return begin() + size_; }
  std::size_t size() const { return size_; }
  // Keeps the first `count` sinks.
  void shrink_to(std::size_t count) {
    if (!heap_.empty())
      heap_.resize(count);
    size_ = count;
  }

 private:
  DataSink* inline_[kInlineSinks];
  std::vector<DataSink*> heap_;
  std::size_t size_ = 0;
};

// A network boundary nested this deep is taken as a sink of its own (a wiring that leads a
// boundary back into itself would otherwise never end).
constexpr int kMaxBoundaryDepth = 64;

void _add_expanded(PendingSinks& into, DataSink* sink, int depth, bool& changed) {
  auto* const boundary = dynamic_cast<ForwardingDataProxy*>(sink);
  if (boundary == nullptr || depth >= kMaxBoundaryDepth) {
    into.push_back(sink);
    return;
  }
  changed = true;
  for (DataSink* inner : boundary->get_downstream())
    _add_expanded(into, inner, depth + 1, changed);
}

// Replaces every pending forwarding proxy (a network boundary) by the sinks it forwards to;
// true when anything was replaced.
bool expand_boundaries(PendingSinks& pending) {
  PendingSinks expanded;
  bool changed = false;
  for (DataSink* sink : pending)
    _add_expanded(expanded, sink, 0, changed);
  if (changed)
    pending = std::move(expanded);
  return changed;
}

}  // namespace

ForwardingDataProxy::ForwardingDataProxy(BaseNode* node, std::string const& name)
    : DataProxy(node, name) {}

struct ForwardingDataProxy::RoomWait {
  // Guards the changes of `events` and the fan-out's wait for room. Taken alone: a queue calls
  // `notify_room` after releasing its own mutex.
  Mutex mutex;
  // Fan-out producers waiting for room sleep on it.
  ConditionVariable condition;
  // Counts the room notices; changed under `mutex`. Atomic: the dump reads it without that
  // mutex.
  std::atomic<std::uint64_t> events{0};
  // The count of room notices when the producer's current wait began. Atomic: written by the
  // producer before it registers with its dispatcher, read by the dump.
  std::atomic<std::uint64_t> epoch{0};
  // Not owned: the dispatcher of the producer waiting for room, while it waits, or null. The
  // first room notice unblocks it.
  dispatch::BaseDispatcher* blocked ZELK_GUARDED_BY(mutex) = nullptr;
};

// Without a room wait no producer has waited yet, so none has room to be told of.
bool ForwardingDataProxy::is_room_reported() const {
  RoomWait const* const room_wait = room_.load();
  return room_wait != nullptr && room_wait->events.load() != room_wait->epoch.load();
}

struct ForwardingDataProxy::TapSlot {
  // Guards `tap` and orders its calls with its replacement: a push calls the tap holding it, so
  // `set_tap` waits for a call under way. Taken alone, before whatever lock the tap takes.
  Mutex mutex;
  Tap tap ZELK_GUARDED_BY(mutex);
  // Whether a tap is set. Atomic: read by every push without the mutex (relaxed: a push that
  // misses a tap just set, or sees one just removed, takes the mutex and finds out).
  std::atomic<bool> active{false};
};

ForwardingDataProxy::~ForwardingDataProxy() {
  delete room_.load();
  delete tap_.load();
}

void ForwardingDataProxy::set_tap(Tap tap) {
  TapSlot* slot = tap_.load(std::memory_order_acquire);
  if (slot == nullptr) {
    auto made = std::make_unique<TapSlot>();
    if (tap_.compare_exchange_strong(slot, made.get(), std::memory_order_acq_rel))
      slot = made.release();
  }
  Tap replaced;
  {
    MutexLock lock(slot->mutex);
    replaced = std::move(slot->tap);
    slot->tap = std::move(tap);
    slot->active.store(static_cast<bool>(slot->tap), std::memory_order_relaxed);
  }
  // The old tap (and what it holds) goes here, outside the mutex.
}

bool ForwardingDataProxy::has_tap() const {
  TapSlot const* const slot = tap_.load(std::memory_order_acquire);
  return slot != nullptr && slot->active.load(std::memory_order_relaxed);
}

void ForwardingDataProxy::call_tap(TapSlot& slot, data const& value) {
  MutexLock lock(slot.mutex);
  if (!slot.tap)
    return;
  try {
    slot.tap(value);
  } catch (...) {
    // A watcher's failure is never the run's.
  }
}

// Made before the producer registers as a queue's room watcher, so a queue that sees the watcher
// also sees the room wait. Two threads pushing into one fan-out may both make one; the first
// stored wins and the other is dropped.
ForwardingDataProxy::RoomWait& ForwardingDataProxy::room() {
  RoomWait* current = room_.load();
  if (current != nullptr)
    return *current;
  auto made = std::make_unique<RoomWait>();
  if (room_.compare_exchange_strong(current, made.get()))
    return *made.release();
  return *current;
}

// --- fan-out --------------------------------------------------------------------------------

void ForwardingDataProxy::set_look_window(long look_back, long look_ahead) {
  for (DataSink* sink : get_downstream())
    sink->set_look_window(look_back, look_ahead);
}

void ForwardingDataProxy::set_delay(std::size_t delay) {
  for (DataSink* sink : get_downstream())
    sink->set_delay(delay);
}

void ForwardingDataProxy::close() {
  for (DataSink* sink : get_downstream())
    sink->close();
}

void ForwardingDataProxy::request_quit() {
  for (DataSink* sink : get_downstream())
    sink->request_quit();
}

bool ForwardingDataProxy::is_sink_ready() const {
  auto const& sinks = get_downstream();
  return std::all_of(sinks.begin(), sinks.end(),
                     [](DataSink const* sink) { return sink->is_sink_ready(); });
}

bool ForwardingDataProxy::is_sink_closed() const {
  auto const& sinks = get_downstream();
  return std::all_of(sinks.begin(), sinks.end(),
                     [](DataSink const* sink) { return sink->is_sink_closed(); });
}

void ForwardingDataProxy::push(data const& value) {
  if (TapSlot* const slot = tap_.load(std::memory_order_acquire);
      slot != nullptr && slot->active.load(std::memory_order_relaxed))
    call_tap(*slot, value);
  auto const& sinks = get_downstream();
  if (sinks.empty())
    return;
  if (sinks.size() == 1) {
    sinks.front()->push(value);
    return;
  }

  PendingSinks pending;
  for (DataSink* sink : sinks)
    pending.push_back(sink);
  std::sort(pending.begin(), pending.end(), std::less<DataSink*>());
  pending.shrink_to(
      static_cast<std::size_t>(std::unique(pending.begin(), pending.end()) - pending.begin()));

  // Deliver to every ready sink; while several stay full, wait for room. The last pending sink
  // gets the value directly and may block its producer in a lock-step queue. The readiness
  // questions are this push's own, not the producer's (see readiness.h).
  detail::QuietReadiness const quiet;
  bool expanded = false;
  while (pending.size() > 1) {
    std::size_t kept = 0;
    for (DataSink* sink : pending) {
      if (sink->is_sink_ready()) {
        sink->push(value);
      } else {
        pending.begin()[kept++] = sink;
      }
    }
    pending.shrink_to(kept);
    if (pending.size() <= 1)
      break;
    // A network boundary that waits is waiting for its own queues: wait for those directly, so
    // their room notices reach this producer and the idle test sees what it is blocked on.
    if (!expanded) {
      expanded = true;
      if (expand_boundaries(pending))
        continue;
    }
    wait_for_room(pending.begin(), pending.size());
    // After a quit request every queue takes its value without waiting, and a run that is
    // winding down must not keep this producer looking (a sink that never reports ready, such as
    // an input made static after it was wired, would keep it for ever).
    dispatch::BaseDispatcher const* const dispatcher = dispatch::_dispatcher;
    if (dispatcher != nullptr && dispatcher->is_quit_requested()) {
      for (DataSink* sink : pending)
        sink->push(value);
      return;
    }
  }
  if (pending.size() == 1)
    pending.begin()[0]->push(value);
}

void ForwardingDataProxy::wait_for_room(DataSink* const* pending, std::size_t count) {
  RoomWait& room_wait = room();
  // Input queues report room to the watcher they carry; other sinks are looked at again after
  // the full millisecond.
  QueueingDataProxy* watched[kInlineSinks];
  std::vector<QueueingDataProxy*> heap_watched;
  QueueingDataProxy** queues = watched;
  if (count > kInlineSinks) {
    heap_watched.resize(count);
    queues = heap_watched.data();
  }
  // Cleared on every way out, so no queue keeps pointing here.
  struct Registration {
    QueueingDataProxy* const* queues;
    std::size_t count;
    ~Registration() {
      for (std::size_t k = 0; k < count; ++k) {
        if (queues[k] != nullptr)
          queues[k]->room_watcher_.store(nullptr);
      }
    }
  };
  bool all_queues = true;
  for (std::size_t k = 0; k < count; ++k) {
    queues[k] = dynamic_cast<QueueingDataProxy*>(pending[k]);
    if (queues[k] != nullptr)
      queues[k]->room_watcher_.store(this);
    else
      all_queues = false;
  }
  Registration const registration{queues, count};

  // Room made before the watchers were in place sent no notice: look once more, after the count
  // is taken (a notice that came before it made its room before it) and before this producer
  // counts as blocked, so the idle test never takes a producer for blocked that could go on.
  std::uint64_t const seen = room_wait.events.load();
  if (std::any_of(pending, pending + count,
                  [](DataSink const* sink) { return sink->is_sink_ready(); })) {
    return;
  }
  room_wait.epoch.store(seen);
  // Only waits on input queues are certain to end with a notice; a producer that also waits on
  // another kind of sink keeps looking and stays busy.
  dispatch::BaseDispatcher* const current = dispatch::_dispatcher;
  dispatch::BaseDispatcher* const dispatcher = all_queues ? current : nullptr;
  // Ends the watch and counts the wait as the stepping node's blocked time, after the room
  // mutex has been released.
  struct Watch {
    dispatch::BaseDispatcher* dispatcher;
    dispatch::BaseDispatcher* current;
    ForwardingDataProxy const* fanout;
    std::int64_t since_ns;
    ~Watch() {
      if (dispatcher != nullptr)
        dispatcher->unwatch_fanout();
      if (current != nullptr)
        current->note_blocked(fanout, since_ns, detail::now_ns());
    }
  };
  std::int64_t const blocked_since = detail::now_ns();
  Watch const watch{dispatcher, current, this, blocked_since};

  UniqueLock lock(room_wait.mutex);
  if (all_queues) {
    // Blocked under the room mutex, and only while no notice has come since the count was
    // taken: the first notice makes the dispatcher busy again (see `notify_room`).
    if (dispatcher != nullptr && room_wait.events.load() == seen) {
      room_wait.blocked = dispatcher;
      dispatcher->watch_fanout(this);
    }
    // Only a notice ends the wait (a quit request sends one too), and it unblocked the
    // dispatcher.
    while (room_wait.events.load() == seen)
      room_wait.condition.wait(lock);
  } else {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(1000);
    while (room_wait.events.load() == seen && room_wait.condition.wait_until(lock, deadline)) {
    }
  }
}

void ForwardingDataProxy::notify_room() {
  RoomWait* const room_wait = room_.load();
  // A queue only notifies the watcher it carries, and a producer makes its room wait before it
  // registers; without one nobody waits, and there is nothing to count.
  if (room_wait == nullptr)
    return;
  {
    MutexLock lock(room_wait->mutex);
    room_wait->events.fetch_add(1);
    dispatch::BaseDispatcher::release(room_wait->blocked);
  }
  room_wait->condition.notify_all();
}

void ForwardingDataProxy::notify_receive_data() {
  if (BaseNode* node = get_node())
    node->notify_queue_vacancy();
  for (DataSink* sink : get_downstream())
    sink->notify_receive_data();
}

// --- delegation to the upstream -------------------------------------------------------------

data ForwardingDataProxy::last() {
  if (DataSource* upstream = get_upstream())
    return upstream->last();
  throw_no_upstream_data();
}

data ForwardingDataProxy::at(std::size_t index) {
  if (DataSource* upstream = get_upstream())
    return upstream->at(index);
  throw_no_upstream_data();
}

data ForwardingDataProxy::relative(int offset) {
  if (DataSource* upstream = get_upstream())
    return upstream->relative(offset);
  throw_no_upstream_data();
}

std::vector<data> ForwardingDataProxy::window(int start, int end) {
  if (DataSource* upstream = get_upstream())
    return upstream->window(start, end);
  throw_no_upstream_data();
}

std::size_t ForwardingDataProxy::get_delay() const {
  if (DataSource* upstream = get_upstream())
    return upstream->get_delay();
  throw RuntimeError(
      "ForwardingDataProxy: Tried to retrieve delay from data-proxy without upstream");
}

std::pair<long, long> ForwardingDataProxy::get_look_window() const {
  if (DataSource* upstream = get_upstream())
    return upstream->get_look_window();
  throw RuntimeError("ForwardingDataProxy::set_window: Window operation not supported");
}

bool ForwardingDataProxy::is_synchronous() const {
  if (DataSource* upstream = get_upstream())
    return upstream->is_synchronous();
  throw RuntimeError("ForwardingDataProxy::is_synchronous: no upstream");
}

bool ForwardingDataProxy::is_available_at(std::size_t index) const {
  if (DataSource* upstream = get_upstream())
    return upstream->is_available_at(index);
  return false;
}

// --- fixed answers --------------------------------------------------------------------------

data ForwardingDataProxy::pop() {
  throw RuntimeError("ForwardingDataProxy: Tried to pop data from data-proxy without queue");
}

void ForwardingDataProxy::set_extra_window(std::size_t) {
  throw RuntimeError("ForwardingDataProxy::set_extra_window: Window operation not supported");
}

void ForwardingDataProxy::set_static(data const&) {
  throw RuntimeError("ForwardingDataProxy: Static value not supported.");
}

void ForwardingDataProxy::clear() {}

void ForwardingDataProxy::set_synchronous(bool) {}

bool ForwardingDataProxy::is_static() const {
  return false;
}

bool ForwardingDataProxy::is_source_ready() const {
  return false;
}

bool ForwardingDataProxy::is_connected() const {
  return true;
}

bool ForwardingDataProxy::is_source_closed() const {
  return true;
}

void ForwardingDataProxy::notify_send_data() {
  BaseNode* const node = get_node();
  if (node != nullptr)
    node->notify_queue_vacancy();
  if (DataSource* upstream = get_upstream()) {
    upstream->notify_send_data();
  } else if (node == nullptr) {
    throw RuntimeError("ForwardingDataProxy: Tried to notify without upstream");
  }
}

std::ostream& ForwardingDataProxy::dump(std::ostream& os) const {
  // Each sink is asked once, so the header flag and the entries agree.
  detail::QuietReadiness const quiet;
  std::ostringstream entries;
  bool all_ready = true;
  bool first = true;
  for (DataSink const* sink : get_downstream()) {
    bool const ready = sink->is_sink_ready();
    all_ready = all_ready && ready;
    if (!first)
      entries << ", ";
    first = false;
    BaseNode const* const owner = sink->get_node();
    // A sink without an owner node (a dispatcher's loop-condition sink, a host's own sink).
    entries << (owner != nullptr ? owner->name() : std::string(detail::kNoNode)) << "."
            << sink->name() << "=" << (ready ? "ready" : "not-ready");
  }
  os << "forward: is-sink-ready=" << all_ready << ", " << entries.str();
  return os;
}

}  // namespace zelk
