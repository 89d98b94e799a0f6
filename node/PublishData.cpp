#include <zelk/node/PublishData.h>

#include <mutex>
#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/terminal.h>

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
  UniqueLock lock(*mutex_);
  queue_.push_back(std::move(value));
  // Only the node's dispatcher thread ever waits.
  condition_->notify_one();
}

void PublishData::close() {
  UniqueLock lock(*mutex_);
  closed_ = true;
  condition_->notify_one();
}

void PublishData::reset() {
  UniqueLock lock(*mutex_);
  closed_ = false;
  queue_.clear();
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
  if (must_wait) {
    // Only a firing that has to wait registers the waker. It is registered before this node's
    // mutex is taken and cleared after it is released (the lock goes first at the end of the
    // scope), so the dispatcher's mutex is never taken while this one is held.
    _WakerRegistration registration(dispatcher, &quit_waker_);
    std::unique_lock<std::mutex> lock(mutex_->native());
    condition_->native().wait(lock, [&] { return closed_ || !queue_.empty() || quit_requested(); });
    take();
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
