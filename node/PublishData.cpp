// `PublishData`: feeds values from host threads into a running network.
#include <zelk/node/PublishData.h>

#include <chrono>
#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/node-counters.h>
#include <zelk/terminal.h>

#include "spin.h"

namespace zelk {
namespace node {

PublishData::PublishData()
    : NodeDef("PublishData"),
      mutex_(new Mutex()),
      condition_(new ConditionVariable()),
      quit_waker_(*this),
      room_(new ConditionVariable()) {
  *this >> Terminal::out("OUTPUT", "");
}

PublishData::~PublishData() = default;

bool PublishData::push(data value) {
  bool sleeping = false;
  {
    UniqueLock lock(*mutex_);
    if (quit_ || ended_)
      return false;
    if (armed_ && capacity_ != 0 && queue_.size() >= capacity_) {
      // Waits with the mutex released, so firings take values meanwhile.
      ++blocked_;
      blocked_mirror_.store(blocked_);
      while (armed_ && !quit_ && !ended_ && capacity_ != 0 && queue_.size() >= capacity_)
        room_->wait(lock);
      --blocked_;
      blocked_mirror_.store(blocked_);
      // Released by a quit request or the end of the run (`reset` and `run_ended` disarm): the
      // value is dropped.
      if (quit_ || ended_ || !armed_)
        return false;
    }
    queue_.push_back(std::move(value));
    available_.store(true, std::memory_order_relaxed);
    sleeping = sleeping_;
  }
  // Only the node's dispatcher thread ever waits, and a firing that is spinning or running needs
  // no wake-up: it takes the mutex and looks at the queue before it sleeps.
  if (sleeping)
    condition_->notify_one();
  return true;
}

void PublishData::set_capacity(std::size_t capacity) {
  {
    MutexLock lock(*mutex_);
    capacity_ = capacity;
  }
  room_->notify_all();
}

std::size_t PublishData::capacity() const {
  MutexLock lock(*mutex_);
  return capacity_;
}

std::size_t PublishData::size() const {
  MutexLock lock(*mutex_);
  return queue_.size();
}

std::size_t PublishData::blocked_pushes() const {
  MutexLock lock(*mutex_);
  return blocked_;
}

void PublishData::close() {
  bool sleeping = false;
  {
    MutexLock lock(*mutex_);
    closed_ = true;
    available_.store(true, std::memory_order_relaxed);
    sleeping = sleeping_;
  }
  if (sleeping)
    condition_->notify_one();
}

void PublishData::reset() {
  {
    MutexLock lock(*mutex_);
    closed_ = false;
    queue_.clear();
    available_.store(false, std::memory_order_relaxed);
    out_map_ = nullptr;
    output_ = nullptr;
    armed_ = false;
    quit_ = false;
    ended_ = false;
  }
  armed_dispatcher_.store(nullptr);
  // A push still blocked from a run that was never finalised (a node run by hand) is released.
  room_->notify_all();
}

// No firing runs now: the waker is taken back from the dispatcher (whose mutex comes first, so it
// is taken with this node's mutex released), and every blocked push is released.
void PublishData::run_ended() {
  {
    MutexLock lock(*mutex_);
    ended_ = true;
    armed_ = false;
  }
  room_->notify_all();
  if (dispatch::BaseDispatcher* const dispatcher = armed_dispatcher_.exchange(nullptr))
    dispatcher->set_quit_waker(nullptr);
}

void PublishData::Waker::wake_for_quit() {
  // Taking the mutex orders the wake-up after the waiter's last test of the quit flag, so the
  // notification cannot fall between that test and the wait.
  {
    MutexLock lock(*owner_.mutex_);
    owner_.quit_ = true;
    owner_.condition_->notify_all();
  }
  owner_.room_->notify_all();
}

bool PublishData::operator()(std::size_t count, DataSourceMap&, DataSinkMap& out) {
  // Null outside a dispatcher thread (a host calling the node by hand): then only values and
  // `close` end the wait.
  dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
  auto const quit_requested = [dispatcher] {
    return dispatcher != nullptr && dispatcher->is_quit_requested();
  };

  // The first firing of a run registers the waker with the dispatcher for the rest of the run:
  // from then on a quit request reaches a waiting firing and blocked pushes, and the capacity is
  // enforced. A quit requested before the registration is seen here.
  if (dispatcher != nullptr && armed_dispatcher_.load() != dispatcher) {
    dispatcher->set_quit_waker(&quit_waker_);
    armed_dispatcher_.store(dispatcher);
    bool const quit = dispatcher->is_quit_requested();
    {
      MutexLock lock(*mutex_);
      armed_ = true;
      quit_ = quit_ || quit;
    }
    if (quit)
      room_->notify_all();
  }

  bool have_value = false;
  bool ended = false;
  data value;
  DataSink* output = nullptr;
  auto const take = [&]() ZELK_REQUIRES(*mutex_) {
    // "OUTPUT" is looked up on the first firing of a run (and whenever another map is passed).
    if (count != 0 && out_map_ == &out)
      output = output_;
    if (!queue_.empty()) {
      value = std::move(queue_.front());
      queue_.pop_front();
      have_value = true;
      if (queue_.empty() && !closed_)
        available_.store(false, std::memory_order_relaxed);
    } else {
      ended = closed_;
    }
  };

  bool must_wait = false;
  {
    MutexLock lock(*mutex_);
    must_wait = queue_.empty() && !closed_;
    if (!must_wait)
      take();
  }
  // The time the firing waits for the host is the node's waiting time, not its busy time.
  auto const wait_began =
      must_wait ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (must_wait && dispatcher != nullptr)
    dispatcher->begin_waiting();
  if (must_wait && spin_.load(std::memory_order_relaxed) && detail::spin_allowed()) {
    // Watch for the next value for a moment before sleeping (see spin.h). The hint is read
    // relaxed: the queue itself is looked at under the mutex.
    detail::spin_until([this] { return available_.load(std::memory_order_relaxed); },
                       quit_requested, wait_began + detail::kSpinWindow);
    {
      MutexLock lock(*mutex_);
      must_wait = queue_.empty() && !closed_;
      if (!must_wait)
        take();
    }
    if (dispatcher != nullptr)
      dispatcher->note_spin(!must_wait);
  }
  if (must_wait) {
    // The waker is registered again before the wait, before this node's mutex is taken (the
    // dispatcher's mutex is never taken while this one is held): it stays this node's for the
    // run even when the dispatcher drives another PublishData as well.
    auto const idle_since = std::chrono::steady_clock::now();
    if (dispatcher != nullptr)
      dispatcher->set_quit_waker(&quit_waker_);
    UniqueLock lock(*mutex_);
    sleeping_ = true;
    while (!closed_ && queue_.empty() && !quit_requested())
      condition_->wait(lock);
    sleeping_ = false;
    take();
    // Spin next time only when this value came within the spin window: a host that pushes at
    // longer gaps would only burn the spin before every sleep.
    spin_.store(std::chrono::steady_clock::now() - idle_since < detail::kSpinWindow,
                std::memory_order_relaxed);
  }
  if (wait_began != std::chrono::steady_clock::time_point() && dispatcher != nullptr)
    dispatcher->note_waiting(detail::to_ns(wait_began), detail::now_ns());

  // A value taken makes room for a blocked push.
  if (have_value && blocked_mirror_.load() != 0)
    room_->notify_one();

  if (!have_value && !ended) {
    // A quit request without values ends the firing without touching the output.
    return false;
  }
  if (output == nullptr) {
    output = &out["OUTPUT"];
    MutexLock lock(*mutex_);
    out_map_ = &out;
    output_ = output;
  }
  if (have_value) {
    output->push(value);
    return true;
  }
  // The stream has ended: the consumers learn it through the closed output.
  output->close();
  return false;
}

}  // namespace node
}  // namespace zelk
