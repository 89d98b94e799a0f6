// `Scheduler`: runs the dispatchers of one network on one thread each, waits until the whole
// network is idle, and keeps the first error. The lock order it takes part in is written in
// <zelk/dispatch.h>: its mutex comes last.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <zelk/error.h>
#include <zelk/export.h>
#include <zelk/object.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {

class BaseNode;

namespace dispatch {

class BaseDispatcher;

// Runs the dispatchers of one network: one named thread each, the idle wait, the quit flag, the
// join, and the errors reported while nodes process (the first one wins).
//
// Threads: the host thread calls `initialize`, `add_dispatcher`, `start_dispatchers`,
// `wait_for_idle`, `join` and `finalize` (the dispatcher and thread lists change only there,
// while no dispatcher thread runs); dispatcher threads call `to_quit`, `notify`, `lock` and
// `handle_exception`; any thread may call `request_quit`.
class ZELK_API Scheduler : public object {
 public:
  Scheduler();
  Scheduler(Scheduler const&) = delete;
  Scheduler& operator=(Scheduler const&) = delete;
  ~Scheduler() override;

  // Destroys the (joined) threads of a previous run and empties the lists.
  void initialize();
  void finalize();
  void add_dispatcher(BaseDispatcher* dispatcher);
  std::vector<BaseDispatcher*> const& dispatchers() const { return dispatchers_; }
  // Quit false; every dispatcher initialised; one thread per dispatcher, named after it. A
  // thread the platform refuses (too many threads) throws `RuntimeError` "cannot start the
  // thread of dispatcher 'NAME' (thread N of M of this run): " and the platform's reason, where
  // N-1 threads of the run's M had started; those are asked to quit and joined first, so the
  // network can run again.
  void start_dispatchers();
  // Blocks until every dispatcher is idle; then throws the first recorded error, if any.
  void wait_for_idle();
  // The same with a deadline: false when the dispatchers are not all idle by then (nothing is
  // thrown then); `time_point::max()` waits without one.
  bool wait_for_idle_until(std::chrono::steady_clock::time_point deadline);
  bool to_quit() const { return quit_.load(); }
  // Wakes the idle wait.
  void notify();
  // Waits for every thread, then destroys them. Takes no lock.
  void join();
  // Holds the scheduler's mutex until the last copy of the result is released.
  std::shared_ptr<UniqueLock> lock();
  // Stores the flag; when it changed to true, asks every dispatcher to quit.
  void request_quit(bool quit);
  // Records an error (a RuntimeError as it is, anything else as "Exception in process: ...")
  // and requests quit.
  void handle_exception(std::exception& error);
  // For the host once the run's threads are joined (nothing records errors then).
  std::list<RuntimeError> const& errors() const { return errors_; }
  // A node that no dispatcher drives: it consumes nothing, but a producer may block on its full
  // input queues, so a quit request releases them too. Host thread, like `add_dispatcher`;
  // emptied by `initialize`.
  void add_undriven_node(BaseNode* node);
  void dump_status(std::ostream& os) const;

  // The scheduler's mutex, for the library's own short critical sections.
  Mutex& mutex() const ZELK_RETURN_CAPABILITY(*mutex_) { return *mutex_; }
  // The standard mutex inside, for host code and tests that lock it with the standard types;
  // the library locks `mutex()`.
  std::mutex& native_mutex() { return mutex_->native(); }

 private:
  friend class BaseDispatcher;
  // The busy count follows the dispatchers' states (see `BaseDispatcher::change_state`): one
  // for every dispatcher of the run that is busy, plus the counts a thread adds for a moment
  // before it makes a dispatcher busy and takes back when it did not need them.
  void add_busy() { busy_.fetch_add(1); }
  // Takes one back; the thread that brings the count to 0 wakes the idle wait.
  void remove_busy();

  // Guards the error list, and orders the idle wait's test of the busy count with the wake-up
  // made when the count reaches 0. Last in the lock order.
  std::unique_ptr<Mutex> mutex_;
  // The idle wait sleeps on it; the thread that makes the network idle wakes it.
  std::unique_ptr<ConditionVariable> condition_;
  // Atomic: written without the mutex by `request_quit`, read by every dispatcher thread.
  std::atomic<bool> quit_{false};
  // Atomic: changed by every dispatcher thread as its dispatcher goes to sleep or wakes, and by
  // the threads that trigger or unblock it; read by the idle wait.
  std::atomic<std::int64_t> busy_{0};
  // Atomic: the idle waits under way, raised under the mutex before a wait tests the busy count
  // and read without it by `remove_busy`, so a count that reaches 0 takes the mutex only when
  // somebody waits (both sequentially consistent: one of the two sees the other).
  std::atomic<int> idle_waiters_{0};
  // Not owned: the dispatchers of the run (each node owns its own).
  std::vector<BaseDispatcher*> dispatchers_;
  // Changed only on the host thread while no dispatcher thread runs, like `dispatchers_`. Not
  // owned: the nodes belong to their network.
  std::vector<BaseNode*> undriven_;
  // One per dispatcher of the current run, joined by `join` before they are destroyed.
  std::vector<std::unique_ptr<Thread>> threads_;
  std::list<RuntimeError> errors_ ZELK_GUARDED_BY(*mutex_);
};

}  // namespace dispatch
}  // namespace zelk
