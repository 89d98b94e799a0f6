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
// Every run starts open and empty (`reset`, called before the run starts, drops what was pushed
// before), so the host pushes while the run executes.
//
// Lock order: the dispatcher's mutex comes before this node's mutex (the dispatcher wakes a
// waiting firing with its own mutex held); a firing never holds this mutex while it takes
// another lock or calls into the network.
class ZELK_API PublishData : public NodeDef {
 public:
  PublishData();
  ~PublishData() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Open again, with an empty queue and the output of the last run forgotten. Thread-safe.
  void reset() override;

  // Appends a copy of `value` and wakes a waiting firing. Thread-safe; never blocks for long.
  void push(data value);
  // No more values will come: a waiting firing wakes, and once the queue is drained the stream
  // ends. Thread-safe.
  void close();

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
  // Guarded by `mutex_`.
  DataSinkMap* out_map_ = nullptr;
  DataSink* output_ = nullptr;
  // Guarded by `mutex_`.
  bool closed_ = false;
  // Values pushed and not yet emitted, oldest first. Guarded by `mutex_`.
  std::deque<data> queue_;
  // Whether the waiting firing sleeps on `condition_`, so that `push` and `close` notify only
  // then. Guarded by `mutex_`.
  bool sleeping_ = false;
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
};

}  // namespace node
}  // namespace zelk
