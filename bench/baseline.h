// The baseline: the floor of a thread-per-node lock-step design. One std::thread per stage,
// bounded queues of capacity 2 between the stages, each guarded by one std::mutex and two
// std::condition_variables, carrying the same reference-counted type-erased `zelk::data` values
// as zelk does. It has no scheduler, no idle detection, no windows and no name lookups; a closed
// input ends a stage, which closes its output.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zelk/data.h>

namespace zelk_bench {

// A lock-step queue of capacity 2 (or more): `push` waits while it is full, `pop` while it is
// empty.
class BoundedQueue {
 public:
  static constexpr std::size_t kCapacity = 2;
  explicit BoundedQueue(std::size_t capacity = kCapacity) : ring_(capacity) {}

  // Waits for room, then appends.
  void push(zelk::data value);
  // Waits for a value; false once the queue is closed and drained.
  bool pop(zelk::data& out);
  void close();

 private:
  // Guards the ring, its size and `closed_`.
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<zelk::data> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
};

// The host's entry into a baseline pipeline, as PublishData is into a zelk network: an unbounded
// queue the host appends to without waiting, drained by the first stage thread.
class HostQueue {
 public:
  void push(zelk::data value);
  void close();
  // Waits for a value; false once closed and drained.
  bool pop(zelk::data& out);

 private:
  // Guards `queue_` and `closed_`.
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<zelk::data> queue_;
  bool closed_ = false;
};

// host -> [publisher thread] -> stage 1 -> ... -> stage K -> sink thread. Without a publisher the
// host pushes straight into the first stage's bounded queue (and may wait there).
class BaselinePipeline {
 public:
  using Transform = std::function<zelk::data(zelk::data const&)>;
  using Sink = std::function<void(zelk::data const&)>;

  // Starts the threads at once. `capacity`: the bound of every queue between the stages.
  BaselinePipeline(int stages, Transform transform, Sink sink, bool with_publisher,
                   std::size_t capacity = BoundedQueue::kCapacity);
  BaselinePipeline(BaselinePipeline const&) = delete;
  BaselinePipeline& operator=(BaselinePipeline const&) = delete;
  // Closes the input and joins every thread.
  ~BaselinePipeline();

  void push(zelk::data value);
  // Ends the stream; every stage ends after it has passed on what it holds.
  void close();
  // Waits until every thread has ended (after `close`).
  void join();

 private:
  bool with_publisher_;
  HostQueue host_;
  // queues_[i] feeds stage i; the last one feeds the sink.
  std::vector<std::unique_ptr<BoundedQueue>> queues_;
  std::vector<std::thread> threads_;
};

// host -> [publisher thread] -> n sink threads, each receiving every value. The publisher pushes
// each value into the sinks' queues in turn, waiting on a full one.
class BaselineFanout {
 public:
  using Sink = std::function<void(int index, zelk::data const&)>;

  BaselineFanout(int sinks, Sink sink);
  BaselineFanout(BaselineFanout const&) = delete;
  BaselineFanout& operator=(BaselineFanout const&) = delete;
  ~BaselineFanout();

  void push(zelk::data value);
  void close();
  void join();

 private:
  HostQueue host_;
  std::vector<std::unique_ptr<BoundedQueue>> queues_;
  std::vector<std::thread> threads_;
};

}  // namespace zelk_bench
