// `PublishData`: feeds values from host threads into a running network.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>

#include <zelk/data.h>
#include <zelk/dispatch.h>
#include <zelk/export.h>
#include <zelk/nodedef.h>
#include <zelk/threads.h>

namespace zelk {

class DataSink;
class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "PublishData": no input, output "OUTPUT". The host calls `push` and `close` from any
// thread while the network runs; each firing emits one pushed value, in the order of the `push`
// calls. A firing with nothing queued blocks its dispatcher thread until a value or `close`
// arrives, or until the run is asked to quit (`Network::stop`, or an error of another node): it
// then returns at once without emitting. Once closed and drained, a firing closes "OUTPUT" and
// reports that it did not fire. Values pushed before `close` are all emitted first.
//
// Every run starts open and empty (`reset`, called before the run's threads start, drops what
// was pushed before), so the host pushes while the run executes: every value pushed after
// `Network::start` has returned is kept for the run, also the ones pushed before the node's
// first firing.
//
// Back-pressure: with `set_capacity(n)`, n > 0, a `push` that finds n values waiting blocks until
// a firing takes one. A blocked push is also released when the run is asked to quit (`stop`, an
// error of a node, the end of the run): it then drops its value and returns false. Values still
// waiting when a run ends are dropped by the next run's `reset`. The bound holds from the node's
// first firing in the run on (the firing that tells it which dispatcher stops it; a `Repeat`
// dispatcher fires at once): before it, and for a node without a dispatcher, which never fires,
// a push never blocks. A dispatcher tells one `PublishData` of a quit request: a dispatcher that
// drives two of them (added by hand) releases the blocked pushes of the one that fired last, and
// the other's at the end of the run.
//
// Lock order: the dispatcher's mutex comes before this node's mutex (the dispatcher wakes a
// waiting firing with its own mutex held); a firing never holds this mutex while it takes
// another lock or calls into the network. A blocked `push` holds no lock while it waits (it
// waits on a condition variable of this node's mutex), so firings go on meanwhile.
class ZELK_API PublishData : public NodeDef, public detail::RunEndObserver {
 public:
  PublishData();
  ~PublishData() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Open again, with an empty queue and the output of the last run forgotten. Thread-safe.
  void reset() override;
  // The run has ended (told by the node, after its threads are joined): blocked pushes are
  // released, and pushes until the next `reset` drop their values.
  void run_ended() override;

  // Appends a copy of `value` and wakes a waiting firing; true when the value was kept for the
  // run. Thread-safe. Without a capacity it never blocks for long. With one it blocks while the
  // capacity's worth of values wait (see above). False, the value dropped: the run has been asked
  // to quit (a blocked push released by `stop`, an error or the end of the run), or it has ended
  // and the next one has not started.
  bool push(data value);
  // No more values will come: a waiting firing wakes, and once the queue is drained the stream
  // ends. Thread-safe.
  void close();
  // How many values may wait before `push` blocks; 0 (the default) is unbounded. Thread-safe,
  // at any time: a larger capacity (or 0) releases the pushes it makes room for. Kept across
  // runs.
  void set_capacity(std::size_t capacity);
  std::size_t capacity() const;
  // Snapshots, for hosts that watch the flow: the values waiting for a firing, and the `push`
  // calls blocked on the capacity.
  std::size_t size() const;
  std::size_t blocked_pushes() const;

 private:
  // Wakes a waiting firing when its dispatcher is asked to quit.
  class Waker : public dispatch::QuitWaker {
   public:
    explicit Waker(PublishData& owner) : owner_(owner) {}
    // Called with the dispatcher's mutex held; takes only this node's mutex.
    void wake_for_quit() override;

   private:
    PublishData& owner_;
  };

  // The map of the last firing and its "OUTPUT", looked up on the first firing of a run.
  DataSinkMap* out_map_ ZELK_GUARDED_BY(*mutex_) = nullptr;
  DataSink* output_ ZELK_GUARDED_BY(*mutex_) = nullptr;
  bool closed_ ZELK_GUARDED_BY(*mutex_) = false;
  // Values pushed and not yet emitted, oldest first.
  std::deque<data> queue_ ZELK_GUARDED_BY(*mutex_);
  // Whether the waiting firing sleeps on `condition_`, so that `push` and `close` notify only
  // then.
  bool sleeping_ ZELK_GUARDED_BY(*mutex_) = false;
  // A hint that `queue_` holds a value or the stream is closed: written with `mutex_` held,
  // atomic because a firing watches it without the mutex while it spins before sleeping.
  std::atomic<bool> available_{false};
  // Whether a firing that finds nothing spins before it sleeps. Only a hint that firings leave
  // for the next one; atomic (relaxed) so that a definition shared by several nodes stays free
  // of data races.
  std::atomic<bool> spin_{true};
  // Guards `closed_`, `queue_` and the looked-up output, and the wait of a firing for them.
  std::unique_ptr<Mutex> mutex_;
  // A waiting firing sleeps on it; `push`, `close` and a quit request wake it.
  std::unique_ptr<ConditionVariable> condition_;
  Waker quit_waker_;

  // Blocks `push` with this many values waiting; 0: never.
  std::size_t capacity_ ZELK_GUARDED_BY(*mutex_) = 0;
  // Whether the capacity is enforced: set by the first firing of a run once `quit_waker_` is
  // registered with its dispatcher (so a quit request reaches blocked pushes), cleared by
  // `reset` and `run_ended`.
  bool armed_ ZELK_GUARDED_BY(*mutex_) = false;
  // The run has been asked to quit (seen by `quit_waker_`, or by the arming firing).
  bool quit_ ZELK_GUARDED_BY(*mutex_) = false;
  // The run has ended (`run_ended`); cleared by `reset`.
  bool ended_ ZELK_GUARDED_BY(*mutex_) = false;
  // The dispatcher the waker is registered with in this run: set by the first firing, cleared by
  // `reset` and `run_ended`. Atomic, so that a `reset` from another thread stays free of data
  // races; a firing reads it to know whether it is the first of the run.
  std::atomic<dispatch::BaseDispatcher*> armed_dispatcher_{nullptr};
  // Blocked pushes; guarded by the mutex, with an atomic mirror that a firing reads after it
  // released the mutex, to wake them only when there are any. No wake-up is lost: a push counts
  // itself and tests for room under the mutex before it waits, and a firing takes a value under
  // the mutex before it reads the mirror.
  std::size_t blocked_ ZELK_GUARDED_BY(*mutex_) = 0;
  std::atomic<std::size_t> blocked_mirror_{0};
  // Blocked pushes sleep on it; a firing that takes a value, a larger capacity, a quit request
  // and the end of the run wake them.
  std::unique_ptr<ConditionVariable> room_;
};

}  // namespace node
}  // namespace zelk
