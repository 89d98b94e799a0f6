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

#include <zelk/export.h>
#include <zelk/object.h>
#include <zelk/thread-annotations.h>

namespace zelk {

// A thread that starts at once with a callable (pass `std::ref(x)` to run an object in place).
// As with `std::thread`, destroying a thread that was neither joined nor detached ends the
// process, so owners join before they destroy.
class ZELK_API Thread : public object {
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

// The lock path is left out of UBSan's dynamic-type check: the check needs a file descriptor of
// its own the first time it meets a type, and a process that has run out of descriptors must
// still lock (to wind down and report that it is out of them).
#if defined(__clang__) || defined(__GNUC__)
#define ZELK_LOCK_PATH __attribute__((no_sanitize("vptr")))
#else
#define ZELK_LOCK_PATH
#endif

// A non-recursive mutex, a capability of the thread-safety analysis. Lock it through
// `UniqueLock` (which can be released early and waited on) or `MutexLock` (held for a scope).
// An `object`, as every wrapper of the threading facilities is (it writes "object").
class ZELK_API ZELK_CAPABILITY("mutex") Mutex : public object {
 public:
  Mutex();
  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;
  ~Mutex() override;

  // The standard mutex inside, for host code that locks it with the standard types directly.
  // The analysis does not see such locks; the library itself never locks through it.
  std::mutex& native() { return mutex_; }

 private:
  friend class UniqueLock;
  friend class MutexLock;

  ZELK_LOCK_PATH void lock() ZELK_ACQUIRE() { mutex_.lock(); }
  ZELK_LOCK_PATH void unlock() ZELK_RELEASE() { mutex_.unlock(); }

  // Held in place: every queue and proxy has one, and a separate block would cost each of them
  // a heap allocation and its header.
  std::mutex mutex_;
};

// Holds a `Mutex` for the whole of a scope: the lock of the short critical sections, with
// nothing to release early and nothing to wait on.
class ZELK_API ZELK_SCOPED_CAPABILITY MutexLock {
 public:
  ZELK_LOCK_PATH explicit MutexLock(Mutex& mutex) ZELK_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  MutexLock(MutexLock const&) = delete;
  MutexLock& operator=(MutexLock const&) = delete;
  ZELK_LOCK_PATH ~MutexLock() ZELK_RELEASE() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

// Holds a `Mutex` from construction until destruction (or `unlock`). Used by one thread only.
class ZELK_API ZELK_SCOPED_CAPABILITY UniqueLock : public object {
 public:
  // Locks at once, blocking until the mutex is free. A null mutex pointer fails with a
  // `std::system_error` carrying EPERM. Taking and releasing the lock is inline: the queues lock
  // this way on every push.
  ZELK_LOCK_PATH explicit UniqueLock(Mutex& mutex) ZELK_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  explicit UniqueLock(Mutex* mutex) ZELK_ACQUIRE(mutex);
  UniqueLock(UniqueLock const&) = delete;
  UniqueLock& operator=(UniqueLock const&) = delete;
  ~UniqueLock() ZELK_RELEASE() override {}

  void lock() ZELK_ACQUIRE() { lock_.lock(); }
  void unlock() ZELK_RELEASE() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable; every wait is made with a `UniqueLock` on the mutex that guards the
// waited-for state, and callers test their condition in a loop (or pass it as the predicate).
// An `object`, as `Mutex` is.
class ZELK_API ConditionVariable : public object {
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
  // Waits until notified (or woken spuriously) or until `deadline`; returns false when the
  // deadline passed. Callers test their condition again either way. `time_point::max()` waits
  // without a deadline.
  template <typename Clock, typename Duration>
  bool wait_until(UniqueLock& lock, std::chrono::time_point<Clock, Duration> const& deadline) {
    if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
      condition_.wait(lock.native());
      return true;
    }
    return condition_.wait_until(lock.native(), deadline) == std::cv_status::no_timeout;
  }
  void notify_one() noexcept;
  void notify_all() noexcept;

  std::condition_variable& native() { return condition_; }

 private:
  // Held in place, as `Mutex` holds its mutex.
  std::condition_variable condition_;
};

// `now + timeout` on the steady clock, for the timed waits of the host API: a zero or negative
// timeout is now, one beyond a century is `time_point::max()` (no deadline).
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point deadline_after(
    std::chrono::duration<Rep, Period> const& timeout) {
  using std::chrono::steady_clock;
  if (timeout <= timeout.zero())
    return steady_clock::now();
  // Compared in floating-point seconds, so that no representation overflows here.
  if (std::chrono::duration<double>(timeout).count() > 100.0 * 365 * 24 * 3600)
    return steady_clock::time_point::max();
  return steady_clock::now() + std::chrono::ceil<std::chrono::nanoseconds>(timeout);
}

}  // namespace zelk
