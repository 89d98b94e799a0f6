// `QueueingDataProxy`: the input queue of a node, with look-back and look-ahead windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dataproxy.h>
#include <zelk/export.h>
#include <zelk/threads.h>

namespace zelk {

namespace dispatch {
class BaseDispatcher;
}  // namespace dispatch

// The proxy at every node input. Producers push values into it (its `DataSink` side); in
// lock-step (synchronous) mode a producer pushing into a full queue waits until the consumer
// pops, the queue is closed or quit is requested. The owner node reads it (its `DataSource`
// side) by offset from the current value, by absolute index or as a window, and consumes one
// value per step. An input bound to a fixed value (static) answers every read with it.
//
// Positions: every value pushed since the last `clear` has an absolute index (the first is 0);
// the cursor is the index of the current value. The queue starts at index
// first = cursor - look-back (or 0 while cursor < look-back) and holds at most
// look-ahead + look-back + extra window + 2 values.
//
// Threads: producers call `push` (from their dispatcher threads or a host thread); the owner's
// dispatcher thread reads, pops and asks for readiness; `close` and `request_quit` may come from
// any thread. The deque is guarded by the mutex. Everything that is read without the mutex (the
// readiness tests, `dump`, the static tests of the reads, the checks of `relative`, `pop`'s
// emptiness test) reads atomic mirrors of the state: the size, the cursor, the windows and the
// flags are atomics written under the mutex where they go with the deque. The consumer is the only
// thread that moves the cursor and removes values from the front, so the size and cursor it reads
// from its own thread are consistent; producers only see the size grow. The readiness tests
// therefore never take the mutex, which matters because a dispatcher may ask them while it holds
// its own mutex, and a producer blocked in a full queue holds this mutex while it reaches the
// scheduler's (lock order: queue, then dispatcher, then scheduler). A push triggers the consumer's
// dispatcher after it has released this mutex.
class ForwardingDataProxy;

class ZELK_API QueueingDataProxy : public DataProxy {
 public:
  QueueingDataProxy(BaseNode* node, std::string const& name);
  ~QueueingDataProxy() override;

  // Writing side.
  // The connection rule of `DataSink`, then the input is connected and no longer static (the
  // static value itself stays stored).
  void connect_from(DataSource* source) override;
  // Removes every value; cursor 0; closed and quit cleared. Windows, delay, static state,
  // synchronous and triggered stay.
  void clear() override;
  // Stores the windows; when they changed, the owner node re-aligns its inputs, the upstream's
  // owner is told that room may have been made, and the queue is triggered.
  void set_look_window(long look_back, long look_ahead) override;
  std::pair<long, long> get_look_window() const override;
  // Stores the delay handed down from upstream, re-aligns the owner node and passes it on.
  void set_delay(std::size_t delay) override;
  // A push now would not wait: not static, and not synchronous, or below capacity, or closed, or
  // asked to quit.
  bool is_sink_ready() const override;
  bool is_sink_closed() const override;
  // Appends a copy of `value`. A full non-synchronous queue drops its front value first; a full
  // synchronous one makes the caller wait (see above).
  void push(data const& value) override;
  void close() override;
  void request_quit() override;
  // Tells the owner node that data arrived.
  void notify_receive_data() override;

  // Static values: a non-empty value makes every read answer with it; the input is connected.
  void set_static(data const& value) override;
  bool is_static() const override;
  bool is_connected() const override;

  // Reading side (owner's dispatcher thread).
  bool is_available_at(std::size_t index) const override;
  void set_extra_window(std::size_t extra) override;
  // look-ahead + look-back + delay
  std::size_t get_delay() const override;
  data last() override;
  data at(std::size_t index) override;
  data relative(int offset) override;
  data pop() override;
  std::vector<data> window(int start, int end) override;
  bool is_source_ready() const override;
  bool is_source_closed() const override;
  std::ostream& dump(std::ostream& os) const override;
  bool is_synchronous() const override;
  void set_synchronous(bool synchronous) override;
  void notify_send_data() override;

  // Sets the "room was made or the windows changed" flag and wakes waiting producers.
  virtual void trigger(bool triggered);
  virtual bool is_triggered() const;

  // Whether `value` is the very value (the same holder, not an equal one) that this input's
  // static value is or its queue holds; false for an empty value. For the report of a failed
  // step: the owner's dispatcher thread, or the host thread outside a run. Takes the mutex.
  bool holds(data const& value) const;

  // Number of values held and the cursor; for diagnostics and tests.
  std::size_t size() const { return size_.load(); }
  std::size_t cursor() const { return cursor_.load(); }

  // Run counters (see `Network::metrics`), readable from any thread: values pushed (before the
  // run was asked to quit), values a full non-synchronous queue dropped, and the most values
  // held at once within the bound.
  std::uint64_t received_count() const { return received_.load(std::memory_order_relaxed); }
  std::uint64_t dropped_count() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t high_water() const { return high_water_.load(std::memory_order_relaxed); }
  // The values the run holds in the queue, less those pushed after quit; once the run has
  // ended (its end clears the queue), the values it left. Read under the mutex, so a snapshot
  // taken while the run ends is never torn between the two.
  std::size_t metrics_fill() const;
  // Sets the counters to zero; the host thread, while nothing pushes.
  void reset_counters();
  // How many values the queue holds before a push waits or drops.
  std::size_t current_capacity() const;

  // Lets the queue hold at least `values` values (its bound is the larger of this and the room
  // its windows need; 0 asks for no more than that room), so that a producer may run ahead and
  // the consumer take several values per wake-up. Raising it while a producer waits for room
  // lets the producer go on at once; lowering it removes nothing (pushes wait, or drop, until the
  // queue is below the new bound). Any thread.
  void set_capacity(std::size_t values);
  std::size_t requested_capacity() const { return requested_capacity_.load(); }

  // Says that the host pushes into this input itself (`node.get_input("INPUT")->push(v)`), so
  // that `Network::check` does not report it as an input nothing feeds. Changes nothing else.
  void set_fed_by_host(bool fed) { fed_by_host_.store(fed); }
  bool is_fed_by_host() const { return fed_by_host_.load(); }

 private:
  // The fan-out upstream registers itself while it waits for room in this queue.
  friend class ForwardingDataProxy;

  // The values held: a ring with room for as many values as the queue's bound lets it hold,
  // made whenever the bound changes (when the queue is made and wired, on the host thread), so
  // the value path allocates nothing (and a dispatcher thread need not allocate at all). It is a
  // few slots for most queues, where a deque takes half a kilobyte, and the reads index it
  // without a deque's chunk walk. A value leaves its slot (and releases its handle) when it is
  // taken from the front.
  class Values {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    data const& front() const { return slots_[head_]; }
    data const& operator[](std::size_t position) const {
      return slots_[(head_ + position) & (capacity_ - 1)];
    }
    // A full ring doubles.
    void push_back(data const& value);
    // Makes room for `room` values now (up to a few thousand at once).
    void reserve(std::size_t room);
    void pop_front();
    // Releases every value; the slots stay for the next run.
    void clear();
    // Copies of the values at positions [from, to).
    std::vector<data> slice(std::size_t from, std::size_t to) const;

   private:
    // Moves the values into a ring of `slots` slots, a power of two no smaller than the size.
    void grow_to(std::size_t slots);

    std::unique_ptr<data[]> slots_;
    // A power of two (or 0 before the first value).
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  // Tells a fan-out producer waiting for room that this queue may take a value now.
  void notify_watcher();
  // Tells the producer's node (through any network boundaries upstream) that room was made or
  // the windows changed, so a dispatcher waiting for that event runs again.
  void notify_producer();
  // Whether a push now would wait; the capacity test of `is_sink_ready` and `dump`.
  bool is_full() const;
  // Lets the ring hold one past the bound; after every change of the bound.
  void make_room() ZELK_REQUIRES(mutex_);
  // The condition a producer waits on for room, made by the first wait.
  ConditionVariable& producer_condition() ZELK_REQUIRES(mutex_);
  // Wakes every producer waiting for room (none before the first wait).
  void wake_producers();

  std::size_t capacity() const;
  // The absolute index of the queue's front value.
  std::size_t first_index() const;
  // The queue position of the current value (the cursor's distance from the front).
  std::size_t current_position() const;
  // Shared body of `at` once the static test is done; expects the mutex held.
  data at_locked(std::size_t index) const ZELK_REQUIRES(mutex_);
  // `pop`'s change of the deque, under the mutex (taken here); `wake` tells whether a producer
  // waits, which the caller then wakes.
  data take_front(bool& wake) ZELK_EXCLUDES(mutex_);
  // Room was made (or the queue was closed): the producer's dispatcher waiting in `push`, if
  // any, counts as busy again. Called by the thread that made the room, under the mutex.
  void release_blocked() ZELK_REQUIRES(mutex_);

  // The flags go together, so their bytes share one word instead of each padding one of its own.
  // Atomic: read by other threads without the mutex (readiness, dump).
  std::atomic<bool> static_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> synchronous_{true};
  std::atomic<bool> closed_{false};
  std::atomic<bool> quit_{false};
  // Whether room was made since the producer's wait began; read by `is_triggered` and the dump.
  std::atomic<bool> triggered_{false};
  // Raised by `is_sink_ready` when it answered "full" (a producer that declined a step for want
  // of room waits for the vacancy notice), consumed by the pop that makes room. Atomic: set on
  // the producer's thread, exchanged on the consumer's; so only a full queue whose producer
  // asked pays a notice, and the lock-step hot path pays none.
  mutable std::atomic<bool> vacancy_wanted_{false};
  // See `set_fed_by_host`. Atomic like the other flags, though only the host thread uses it.
  std::atomic<bool> fed_by_host_{false};
  // Written while the network is wired (host thread, before any run); read by the reads.
  data static_value_;
  // Guards `queue_` and keeps each change of the deque together with its atomic mirrors
  // (`size_`, `cursor_`, `first_`) and the waits of producers. Lock order: queue, dispatcher,
  // scheduler.
  mutable Mutex mutex_;
  // Producers wait on it while the queue is full. Made by the first producer that waits, under
  // `mutex_`: most queues never block a push, and a condition variable in every one of them
  // would cost each node its size. Atomic: once made it stays until the queue is destroyed, and
  // the wake-ups after an unlock read it without the mutex. Null means that nobody has waited
  // yet, so nobody needs a wake-up.
  std::atomic<ConditionVariable*> condition_{nullptr};
  // Producers waiting on `condition_`; guarded by `mutex_`. The frequent wake-ups (append, pop,
  // trigger) are skipped while it is 0.
  std::size_t waiting_ ZELK_GUARDED_BY(mutex_) = 0;
  // Not owned: the dispatcher of the producer waiting for room in `push`, registered while it
  // waits (see `push`), or null.
  dispatch::BaseDispatcher* blocked_ ZELK_GUARDED_BY(mutex_) = nullptr;
  Values queue_ ZELK_GUARDED_BY(mutex_);
  std::atomic<long> look_ahead_{0};
  std::atomic<long> look_back_{0};
  std::atomic<std::size_t> extra_window_{0};
  std::atomic<std::size_t> cursor_{0};
  // The absolute index of the front value, written under the mutex. While the windows stay as
  // they are it equals cursor - look-back (0 before the cursor gets there); a smaller look-back
  // drops the values that leave it at once, a larger one keeps what is held until enough values
  // have been read, so every index keeps naming the same value.
  std::atomic<std::size_t> first_{0};
  // Mirror of `queue_.size()`, written under the mutex.
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> delay_{0};
  // Atomic: set and cleared by a fan-out producer around its wait for room, read by the
  // consumer's `pop` and by `close`/`request_quit` on any thread. Null almost always.
  std::atomic<ForwardingDataProxy*> room_watcher_{nullptr};
  // Atomic: written under the mutex by `push`, read by metrics snapshots on any thread.
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> high_water_{0};
  std::atomic<std::size_t> left_at_clear_{0};
  // See `set_capacity`. Atomic: read without the mutex by the readiness tests.
  std::atomic<std::size_t> requested_capacity_{0};
  // Values pushed after quit, since the last `clear`.
  std::atomic<std::uint64_t> after_quit_{0};
};

}  // namespace zelk
