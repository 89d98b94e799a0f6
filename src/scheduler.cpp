// `Scheduler`: runs the dispatchers of one network, waits until the network is idle, and keeps
// the first error.
#include <zelk/scheduler.h>

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>

#include "crash-texts.h"
#include "host-signals.h"
#include "proxy-walk.h"
#include "thread-start.h"

namespace zelk {

detail::ThreadStartSeam detail::thread_start_seam = nullptr;

namespace dispatch {

Scheduler::Scheduler() : mutex_(new Mutex()), condition_(new ConditionVariable()) {}

// Threads still listed and joinable were never joined; destroying them would end the process, so
// they are let go (the owner joins before it destroys).
Scheduler::~Scheduler() {
  for (std::unique_ptr<Thread>& thread : threads_) {
    if (thread->joinable())
      (void)thread.release();
  }
}

void Scheduler::initialize() {
  threads_.clear();
  dispatchers_.clear();
  undriven_.clear();
  MutexLock lock(*mutex_);
  errors_.clear();
}

void Scheduler::finalize() {}

void Scheduler::add_dispatcher(BaseDispatcher* dispatcher) {
  dispatchers_.push_back(dispatcher);
}

void Scheduler::add_undriven_node(BaseNode* node) {
  undriven_.push_back(node);
}

void Scheduler::start_dispatchers() {
  quit_.store(false);
  for (BaseDispatcher* dispatcher : dispatchers_)
    dispatcher->initialize(*this);
  // Reserved first, so that a thread that has started always gets listed and joined.
  threads_.reserve(threads_.size() + dispatchers_.size());
  try {
    detail::HostSignalsBlocked const host_signals;
    for (std::size_t index = 0; index < dispatchers_.size(); ++index) {
      BaseDispatcher* const dispatcher = dispatchers_[index];
      try {
        if (detail::thread_start_seam != nullptr)
          detail::thread_start_seam(index);
        // The thread names itself before its loop starts, so the name is in place for the whole
        // run (a name the platform refuses leaves the inherited one, silently).
        threads_.push_back(std::make_unique<Thread>([dispatcher] {
          (void)pthread_setname_np(pthread_self(), dispatcher->name().c_str());
          detail::ThreadSignalStack const signal_stack;
          (*dispatcher)();
        }));
      } catch (std::system_error const& error) {
        // The platform's own text ("Resource temporarily unavailable") says neither which thread
        // nor how many the run holds already, which is what a host needs to size its limits.
        throw RuntimeError("cannot start the thread of dispatcher '" + dispatcher->name() +
                           "' (thread " + std::to_string(index + 1) + " of " +
                           std::to_string(dispatchers_.size()) +
                           " of this run): " + error.code().message());
      }
    }
  } catch (...) {
    // The platform refused a thread: end the ones already running before the error passes on.
    request_quit(true);
    join();
    throw;
  }
}

// The idle count. Every dispatcher of a run holds one count while it is busy: from `initialize`
// until the loop goes to sleep with no trigger pending, or blocks on a full queue, or finishes.
// A thread that makes a sleeping or blocked dispatcher busy (a trigger, room made in a queue)
// adds the count before its change of the dispatcher's state, and takes it back after the
// change when the dispatcher was busy already; a dispatcher that stops being busy takes its
// count back after its change. So a count is always added before the change that it stands
// for, and taken back after the change that ends it.
//
// Why the count is exact. (1) It never reads 0 while a dispatcher is busy: the busy stretch of a
// dispatcher runs between two changes of its state word, the count for it is added before the
// first and taken back after the second, and all of these are read-modify-writes in one total
// order. (2) A value in flight keeps some dispatcher busy: a producer appends to a queue and
// triggers the consumer before its own step ends, so the consumer is made busy while the
// producer still is; a producer that waits for room is not busy, and only the consumer that
// makes room releases it, being busy itself when it does. (3) So when the count reads 0, every
// dispatcher sleeps with no trigger pending, waits on a full queue nobody drains, or has
// finished, and nothing in the network can change that: only a thread outside it (the host) can.
// A host thread that triggers adds its count too, so the count never goes below 0; the idle
// that it may find already reported was true when it was reported.
void Scheduler::remove_busy() {
  if (busy_.fetch_sub(1) != 1)
    return;
  if (idle_waiters_.load() == 0)
    return;
  // Taken and released before the wake-up: a waiter that tested the count before this thread
  // took it back is asleep on the condition by then (it tests and sleeps under the mutex).
  { MutexLock lock(*mutex_); }
  condition_->notify_all();
}

void Scheduler::wait_for_idle() {
  (void)wait_for_idle_until(std::chrono::steady_clock::time_point::max());
}

bool Scheduler::wait_for_idle_until(std::chrono::steady_clock::time_point deadline) {
  UniqueLock lock(*mutex_);
  idle_waiters_.fetch_add(1);
  while (busy_.load() != 0) {
    // After the deadline, one last look: the wake-up and the deadline may coincide.
    if (!condition_->wait_until(lock, deadline) && busy_.load() != 0) {
      idle_waiters_.fetch_sub(1);
      return false;
    }
  }
  idle_waiters_.fetch_sub(1);
  if (!errors_.empty())
    throw RuntimeError(errors_.front().what());
  return true;
}

void Scheduler::notify() {
  MutexLock lock(*mutex_);
  condition_->notify_all();
}

void Scheduler::join() {
  for (std::unique_ptr<Thread> const& thread : threads_)
    thread->join();
  threads_.clear();
}

std::shared_ptr<UniqueLock> Scheduler::lock() {
  return std::make_shared<UniqueLock>(*mutex_);
}

void Scheduler::request_quit(bool quit) {
  // Only the caller that flips the flag asks the dispatchers, so concurrent requests (an error on
  // one thread, `stop` on another, the end of the run) reach each dispatcher once.
  bool expected = !quit;
  if (!quit_.compare_exchange_strong(expected, quit))
    return;
  if (!quit)
    return;
  for (BaseDispatcher* dispatcher : dispatchers_)
    dispatcher->request_quit();
  for (BaseNode const* node : undriven_)
    detail::release_inputs(*node);
}

void Scheduler::handle_exception(std::exception& error) {
  {
    MutexLock lock(*mutex_);
    if (auto* runtime = dynamic_cast<RuntimeError*>(&error)) {
      errors_.push_back(*runtime);
    } else {
      errors_.emplace_back("Exception in process: " + std::string(error.what()));
    }
  }
  request_quit(true);
}

void Scheduler::dump_status(std::ostream& os) const {
  os << "Scheduler[" << static_cast<void const*>(this)
     << "]: dispatcher-count=" << dispatchers_.size() << std::endl;
  for (BaseDispatcher const* dispatcher : dispatchers_) {
    dispatcher->dump_status(os);
    os << std::endl;
  }
}

}  // namespace dispatch
}  // namespace zelk
