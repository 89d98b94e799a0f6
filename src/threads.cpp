// Thin wrappers of the standard thread, mutex, lock and condition variable.
#include <zelk/threads.h>

#include <pthread.h>

#include <system_error>

namespace zelk {

namespace {

ZELK_LOCK_PATH std::mutex& _checked(Mutex* mutex) {
  if (mutex == nullptr)
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  return mutex->native();
}

void _require(std::function<bool()> const& predicate) {
  if (!predicate)
    throw std::bad_function_call();
}

}  // namespace

Thread::~Thread() = default;

void Thread::join() {
  thread_.join();
}

// The platform refuses names over 15 characters (ERANGE); the thread then keeps its old name,
// which is harmless for a name that only serves debuggers and status dumps.
void Thread::set_name(std::string const& name) {
  (void)pthread_setname_np(thread_.native_handle(), name.c_str());
}

Mutex::Mutex() = default;

Mutex::~Mutex() = default;

UniqueLock::UniqueLock(Mutex* mutex) : lock_(_checked(mutex)) {}

ConditionVariable::ConditionVariable() = default;

ConditionVariable::~ConditionVariable() = default;

void ConditionVariable::wait(UniqueLock& lock) {
  condition_.wait(lock.native());
}

void ConditionVariable::wait(UniqueLock& lock, std::function<bool()> predicate) {
  _require(predicate);
  condition_.wait(lock.native(), predicate);
}

bool ConditionVariable::wait_for(UniqueLock& lock, std::chrono::nanoseconds timeout,
                                 std::function<bool()> predicate) {
  _require(predicate);
  // The deadline is computed as now + timeout, which a near-maximal duration would overflow.
  if (timeout > std::chrono::hours(24 * 365 * 100)) {
    condition_.wait(lock.native(), predicate);
    return true;
  }
  return condition_.wait_for(lock.native(), timeout, predicate);
}

void ConditionVariable::notify_one() noexcept {
  condition_.notify_one();
}

void ConditionVariable::notify_all() noexcept {
  condition_.notify_all();
}

}  // namespace zelk
