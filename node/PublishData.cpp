// `PublishData`: feeds values from host threads into a running network.
#include <zelk/node/PublishData.h>

#include <chrono>
#include <mutex>
#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/terminal.h>

#include "spin.h"

namespace zelk {
namespace node {

namespace {

// Registers a waker on a dispatcher (which may be null) for the lifetime of the object.
class _WakerRegistration {
 public:
  _WakerRegistration(dispatch::BaseDispatcher* dispatcher, dispatch::QuitWaker* waker)
      : dispatcher_(dispatcher) {
    if (dispatcher_ != nullptr)
      dispatcher_->set_quit_waker(waker);
  }
  _WakerRegistration(_WakerRegistration const&) = delete;
  _WakerRegistration& operator=(_WakerRegistration const&) = delete;
  ~_WakerRegistration() {
    if (dispatcher_ != nullptr)
      dispatcher_->set_quit_waker(nullptr);
  }

 private:
  dispatch::BaseDispatcher* dispatcher_;
};

}  // namespace

PublishData::PublishData()
    : NodeDef("PublishData"),
      mutex_(new Mutex()),
      condition_(new ConditionVariable()),
      quit_waker_(*this) {
  *this >> Terminal::out("OUTPUT", "");
}

PublishData::~PublishData() = default;

void PublishData::push(data value) {
  bool sleeping = false;
  {
    UniqueLock lock(*mutex_);
    queue_.push_back(std::move(value));
    available_.store(true, std::memory_order_relaxed);
    sleeping = sleeping_;
  }
  // Only the node's dispatcher thread ever waits, and a firing that is spinning or running needs
  // no wake-up: it takes the mutex and looks at the queue before it sleeps.
  if (sleeping)
    condition_->notify_one();
}

void PublishData::close() {
  bool sleeping = false;
  {
    UniqueLock lock(*mutex_);
    closed_ = true;
    available_.store(true, std::memory_order_relaxed);
    sleeping = sleeping_;
  }
  if (sleeping)
    condition_->notify_one();
}

void PublishData::reset() {
  UniqueLock lock(*mutex_);
  closed_ = false;
  queue_.clear();
  available_.store(false, std::memory_order_relaxed);
  out_map_ = nullptr;
  output_ = nullptr;
}

void PublishData::Waker::wake_for_quit() {
  // Taking the mutex orders the wake-up after the waiter's last test of the quit flag, so the
  // notification cannot fall between that test and the wait.
  UniqueLock lock(*owner_.mutex_);
  owner_.condition_->notify_all();
}

bool PublishData::operator()(std::size_t count, DataSourceMap&, DataSinkMap& out) {
  // Null outside a dispatcher thread (a host calling the node by hand): then only values and
  // `close` end the wait.
  dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
  auto const quit_requested = [dispatcher] {
    return dispatcher != nullptr && dispatcher->is_quit_requested();
  };

  bool have_value = false;
  bool ended = false;
  data value;
  DataSink* output = nullptr;
  // Expects the mutex held.
  auto const take = [&] {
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
    std::lock_guard<std::mutex> lock(mutex_->native());
    must_wait = queue_.empty() && !closed_;
    if (!must_wait)
      take();
  }
  if (must_wait && spin_.load(std::memory_order_relaxed) && detail::spin_allowed()) {
    // Watch for the next value for a moment before sleeping (see spin.h). The hint is read
    // relaxed: the queue itself is looked at under the mutex.
    auto const idle_since = std::chrono::steady_clock::now();
    detail::spin_until([this] { return available_.load(std::memory_order_relaxed); },
                       quit_requested, idle_since + detail::kSpinWindow);
    std::lock_guard<std::mutex> lock(mutex_->native());
    must_wait = queue_.empty() && !closed_;
    if (!must_wait)
      take();
  }
  if (must_wait) {
    // Only a firing that has to wait registers the waker. It is registered before this node's
    // mutex is taken and cleared after it is released (the lock goes first at the end of the
    // scope), so the dispatcher's mutex is never taken while this one is held.
    auto const idle_since = std::chrono::steady_clock::now();
    _WakerRegistration registration(dispatcher, &quit_waker_);
    std::unique_lock<std::mutex> lock(mutex_->native());
    sleeping_ = true;
    condition_->native().wait(lock, [&] { return closed_ || !queue_.empty() || quit_requested(); });
    sleeping_ = false;
    take();
    // Spin next time only when this value came within the spin window: a host that pushes at
    // longer gaps would only burn the spin before every sleep.
    spin_.store(std::chrono::steady_clock::now() - idle_since < detail::kSpinWindow,
                std::memory_order_relaxed);
  }

  if (!have_value && !ended) {
    // A quit request without values ends the firing without touching the output.
    return false;
  }
  if (output == nullptr) {
    output = &out["OUTPUT"];
    UniqueLock lock(*mutex_);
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
