// `CollectData`: a ready-made sink that collects what reaches it for host threads to take.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/node/SubscribeData.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {
namespace node {

// Definition "CollectData": input "INPUT", no output. A `SubscribeData` whose `receive` keeps
// every value, in firing order, until a host thread takes it. Put it on a lock-step dispatcher
// (`TriggeredOneShot`), as any `SubscribeData`.
//
// `take` returns the next value, waiting while none is there; once the run has ended and every
// value it received has been taken, it returns an empty optional at once, so a consumer loop
// `while (auto value = sink->take()) ...` ends with the run. The run has ended when the network
// has wound it down (in `Network::wait`, `wait_for` returning true, or `execute`), whatever ended
// it: the stream's end, `stop`, or an error of a node. The end is exact: it comes after the
// node's thread has been joined, so no value is received after it, and none is lost.
//
// Every run starts empty: `reset` (before the run's threads start) drops what the previous run
// left untaken. Between the end of a run and the next start `take` returns what is left, then
// empty; before the first run it waits like during one.
//
// Threads: `take`, `take_for`, `take_until`, `size` and `finished` are safe from any number of
// host threads at once; each value goes to exactly one of them, in the order received.
class ZELK_API CollectData : public SubscribeData, public detail::RunEndObserver {
 public:
  CollectData();
  ~CollectData() override;

  // Keeps `value` and wakes one waiting taker (the node's dispatcher thread).
  void receive(data const& value) override;
  // Empty and open again. Thread-safe.
  void reset() override;
  // The run has ended (told by the node, after its thread is joined): takers waiting on an
  // empty collection return empty.
  void run_ended() override;

  // The next value; waits until one comes or the run has ended (then empty).
  std::optional<data> take();
  // As `take`, waiting at most `timeout`: empty also when the time ran out first (`finished`
  // tells the two apart). A timeout beyond a century waits without a deadline.
  template <typename Rep, typename Period>
  std::optional<data> take_for(std::chrono::duration<Rep, Period> const& timeout) {
    return take_until(deadline_after(timeout));
  }
  // As `take_for`, with a deadline; `time_point::max()` waits without one.
  std::optional<data> take_until(std::chrono::steady_clock::time_point deadline);

  // Values received and not yet taken.
  std::size_t size() const;
  // Whether the run has ended and everything it delivered has been taken: `take` returns empty
  // at once.
  bool finished() const;

 private:
  // Guards the values and the end flag.
  mutable Mutex mutex_;
  // Takers wait on it for a value or the end.
  ConditionVariable changed_;
  std::deque<data> values_ ZELK_GUARDED_BY(mutex_);
  bool ended_ ZELK_GUARDED_BY(mutex_) = false;
};

}  // namespace node
}  // namespace zelk
