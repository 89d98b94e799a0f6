// `CollectData`: a ready-made sink that collects what reaches it for host threads to take.
#include <zelk/node/CollectData.h>

#include <utility>

namespace zelk {
namespace node {

CollectData::CollectData() {
  set_name("CollectData");
}

CollectData::~CollectData() = default;

void CollectData::receive(data const& value) {
  {
    MutexLock lock(mutex_);
    values_.push_back(value);
  }
  changed_.notify_one();
}

void CollectData::reset() {
  SubscribeData::reset();
  MutexLock lock(mutex_);
  values_.clear();
  ended_ = false;
}

// Called after the node's thread has been joined: every value of the run has been received.
void CollectData::run_ended() {
  {
    MutexLock lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::optional<data> CollectData::take() {
  return take_until(std::chrono::steady_clock::time_point::max());
}

std::optional<data> CollectData::take_until(std::chrono::steady_clock::time_point deadline) {
  UniqueLock lock(mutex_);
  while (values_.empty() && !ended_) {
    if (!changed_.wait_until(lock, deadline))
      break;  // the time ran out; a value or the end that came with it is still seen below
  }
  if (values_.empty())
    return std::nullopt;
  std::optional<data> value(std::move(values_.front()));
  values_.pop_front();
  // With several takers each receive wakes one: one that takes a value while more remain passes
  // the wake-up on, so no value waits while a taker sleeps.
  bool const more = !values_.empty();
  lock.unlock();
  if (more)
    changed_.notify_one();
  return value;
}

std::size_t CollectData::size() const {
  MutexLock lock(mutex_);
  return values_.size();
}

bool CollectData::finished() const {
  MutexLock lock(mutex_);
  return ended_ && values_.empty();
}

}  // namespace node
}  // namespace zelk
