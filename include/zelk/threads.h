// Thin wrappers of the standard thread, mutex, lock and condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <zelk/object.h>

namespace zelk {

// A thread that starts at once with a callable (pass `std::ref(x)` to run an object in place).
// As with `std::thread`, destroying a thread that was neither joined nor detached ends the
// process, so owners join before they destroy.
class Thread : public object {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, Thread>::value>>
  explicit Thread(F&& body) : thread_(std::forward<F>(body)) {}
  Thread(Thread const&) = delete;
  Thread& operator=(Thread const&) = delete;
  ~Thread() override;

  // Waits until the thread has ended (`std::system_error` when not joinable).
  void join();
  bool joinable() const { return thread_.joinable(); }
  // Names the running thread; a name over 15 characters is refused by the platform and the
  // thread keeps its previous name. Nothing is reported.
  void set_name(std::string const& name);

 private:
  std::thread thread_;
};

// A non-recursive mutex. Lock it through `UniqueLock`.
class Mutex : public object {
 public:
  Mutex();
  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;
  ~Mutex() override;

  // The standard mutex inside, for code that locks it with the standard types directly.
  std::mutex& native() { return *mutex_; }

 private:
  std::unique_ptr<std::mutex> mutex_;
};

// Holds a `Mutex` from construction until destruction (or `unlock`). Used by one thread only.
class UniqueLock : public object {
 public:
  // Locks at once, blocking until the mutex is free. A null mutex pointer fails with a
  // `std::system_error` carrying EPERM.
  explicit UniqueLock(Mutex& mutex);
  explicit UniqueLock(Mutex* mutex);
  UniqueLock(UniqueLock const&) = delete;
  UniqueLock& operator=(UniqueLock const&) = delete;
  ~UniqueLock() override;

  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable; every wait is made with a `UniqueLock` on the mutex that guards the
// waited-for state, and callers test their condition in a loop (or pass it as the predicate).
class ConditionVariable : public object {
 public:
  ConditionVariable();
  ConditionVariable(ConditionVariable const&) = delete;
  ConditionVariable& operator=(ConditionVariable const&) = delete;
  ~ConditionVariable() override;

  // Releases the lock's mutex, blocks until notified (or woken spuriously), takes it again.
  void wait(UniqueLock& lock);
  // Waits until `predicate` holds; it is tested before the first wait. An empty predicate throws
  // `std::bad_function_call`.
  void wait(UniqueLock& lock, std::function<bool()> predicate);
  // As `wait(lock, predicate)` but gives up after `timeout`; returns the predicate's last answer.
  // A timeout beyond a century waits without a deadline.
  bool wait_for(UniqueLock& lock, std::chrono::nanoseconds timeout,
                std::function<bool()> predicate);
  void notify_one() noexcept;
  void notify_all() noexcept;

  std::condition_variable& native() { return *condition_; }

 private:
  std::unique_ptr<std::condition_variable> condition_;
};

}  // namespace zelk
