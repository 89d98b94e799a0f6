/*
 * Passes values from a host thread through worker threads joined by mutex-guarded queues, either
 * along a chain of transforms or out to several sinks. Each worker pops, does its work and pushes
 * on, so a slow consumer holds up the bounded queues before it. Shutdown takes the same path: a
 * closed queue is drained first, then its worker closes the next one. Joining therefore needs the
 * entry closed first, as the destructors do.
 */
#include "baseline.h"

#include <utility>

namespace zelk_bench {

void BoundedQueue::push(zelk::data value) {
  std::unique_lock<std::mutex> lock(mutex_);
  not_full_.wait(lock, [&] { return size_ < ring_.size(); });
  // The free slot follows the oldest value around the ring: with capacity 2, `head_` 1 and `size_`
  // 1 it is (1 + 1) % 2 = 0.
  ring_[(head_ + size_) % ring_.size()] = std::move(value);
  ++size_;
  lock.unlock();
  not_empty_.notify_one();
}

bool BoundedQueue::pop(zelk::data& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  not_empty_.wait(lock, [&] { return size_ > 0 || closed_; });
  // An empty queue after the wait means it was closed; values still held at that time are handed
  // out first.
  if (size_ == 0)
    return false;
  out = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --size_;
  lock.unlock();
  not_full_.notify_one();
  return true;
}

void BoundedQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void HostQueue::push(zelk::data value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(value));
  }
  condition_.notify_one();
}

void HostQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // One waiter at most: a single publisher thread pops this queue.
  condition_.notify_one();
}

bool HostQueue::pop(zelk::data& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty())
    return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

BaselinePipeline::BaselinePipeline(int stages, Transform transform, Sink sink, bool with_publisher,
                                   std::size_t capacity)
    : with_publisher_(with_publisher) {
  // One queue more than stages, so 2 stages get 3 and the last feeds the sink. All exist before a
  // thread starts, since the threads index `queues_` without a lock.
  for (int i = 0; i <= stages; ++i)
    queues_.push_back(std::make_unique<BoundedQueue>(capacity));
  if (with_publisher_) {
    threads_.emplace_back([this] {
      zelk::data v;
      while (host_.pop(v))
        queues_.front()->push(std::move(v));
      queues_.front()->close();
    });
  }
  for (int i = 0; i < stages; ++i) {
    threads_.emplace_back([this, i, transform] {
      BoundedQueue& in = *queues_[i];
      BoundedQueue& out = *queues_[i + 1];
      zelk::data v;
      while (in.pop(v))
        out.push(transform(v));
      out.close();
    });
  }
  threads_.emplace_back([this, sink = std::move(sink)] {
    zelk::data v;
    while (queues_.back()->pop(v))
      sink(v);
  });
}

BaselinePipeline::~BaselinePipeline() {
  close();
  join();
}

void BaselinePipeline::push(zelk::data value) {
  if (with_publisher_)
    host_.push(std::move(value));
  else
    queues_.front()->push(std::move(value));
}

void BaselinePipeline::close() {
  if (with_publisher_)
    host_.close();
  else
    queues_.front()->close();
}

void BaselinePipeline::join() {
  for (auto& t : threads_)
    if (t.joinable())
      t.join();
}

BaselineFanout::BaselineFanout(int sinks, Sink sink) {
  for (int i = 0; i < sinks; ++i)
    queues_.push_back(std::make_unique<BoundedQueue>());
  threads_.emplace_back([this] {
    zelk::data v;
    while (host_.pop(v))
      for (auto& q : queues_)
        q->push(v);
    for (auto& q : queues_)
      q->close();
  });
  for (int i = 0; i < sinks; ++i) {
    // Each thread has its own copy of `sink`, but the copies run concurrently, so state they share
    // needs its own guard.
    threads_.emplace_back([this, i, sink] {
      zelk::data v;
      while (queues_[i]->pop(v))
        sink(i, v);
    });
  }
}

BaselineFanout::~BaselineFanout() {
  close();
  join();
}

void BaselineFanout::push(zelk::data value) {
  host_.push(std::move(value));
}

void BaselineFanout::close() {
  host_.close();
}

void BaselineFanout::join() {
  for (auto& t : threads_)
    if (t.joinable())
      t.join();
}

}  // namespace zelk_bench
