// The thread, mutex, lock and condition-variable wrappers.
#include <zelk/threads.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zelk::ConditionVariable;
using zelk::Mutex;
using zelk::Thread;
using zelk::UniqueLock;
using zelk_test::wait_until;

// A mutex, a condition variable and the state they guard, shared by a test and its threads.
struct Shared {
  Mutex mutex;  // guards every field below
  ConditionVariable condition;
  bool released = false;  // lets a waiting thread go on
  int entered = 0;        // how many waiters have evaluated their predicate at least once
  int woken = 0;          // how many waiters have returned from their wait

  // Blocks the caller until `released`, counting itself in `entered` and `woken`.
  void wait_for_release() {
    UniqueLock lock(mutex);
    bool counted = false;
    condition.wait(lock, [&] {
      if (!counted)
        ++entered;
      counted = true;
      return released;
    });
    ++woken;
  }
  void release() {
    UniqueLock lock(mutex);
    released = true;
    condition.notify_all();
  }
  int count(int const& field) {
    UniqueLock lock(mutex);
    return field;
  }
};

// The four wrappers are objects, as the library's classes are: host code may hold them as one.
static_assert(std::is_base_of_v<zelk::object, Thread>);
static_assert(std::is_base_of_v<zelk::object, Mutex>);
static_assert(std::is_base_of_v<zelk::object, UniqueLock>);
static_assert(std::is_base_of_v<zelk::object, ConditionVariable>);

std::string written(zelk::object const& o) {
  std::ostringstream os;
  os << o;
  return os.str();
}

TEST(ThreadPrimitives, EachIsAnObjectThatWritesObject) {
  Mutex mutex;
  ConditionVariable condition;
  EXPECT_EQ(written(mutex), "object");
  EXPECT_EQ(written(condition), "object");
  UniqueLock lock(mutex);
  EXPECT_EQ(written(lock), "object");
}

TEST(Thread, RunsACallableInPlaceAndJoins) {
  struct Body {
    int calls = 0;
    void operator()() { ++calls; }
  } body;
  Thread thread(std::ref(body));
  EXPECT_TRUE(thread.joinable());
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(body.calls, 1);  // the very object was run, not a copy
  EXPECT_THROW(thread.join(), std::system_error);
}

// Names the thread, then lets it read its own name back.
std::string name_after(std::function<void(Thread&)> const& naming) {
  Shared shared;
  std::string seen;
  Thread thread([&] {
    shared.wait_for_release();
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0)
      seen = name;
  });
  naming(thread);
  shared.release();
  thread.join();
  return seen;
}

TEST(Thread, SetNameNamesTheRunningThread) {
  EXPECT_EQ(name_after([](Thread& t) { t.set_name("zelk-worker"); }), "zelk-worker");
  EXPECT_EQ(name_after([](Thread& t) { t.set_name("exactly-15-char"); }), "exactly-15-char");
}

TEST(Thread, OverlongNameLeavesTheNameUnchanged) {
  std::string const sixteen = "sixteen-chars-xx";
  ASSERT_EQ(sixteen.size(), 16U);
  EXPECT_EQ(name_after([&](Thread& t) {
              t.set_name("before");
              EXPECT_NO_THROW(t.set_name(sixteen));
            }),
            "before");
}

TEST(UniqueLock, HoldsTheMutexForItsScope) {
  Mutex mutex;
  std::atomic<bool> taken_elsewhere{true};  // written by the probing thread, read here
  auto probe = [&] {
    Thread other([&] {
      bool const got = mutex.native().try_lock();
      if (got)
        mutex.native().unlock();
      taken_elsewhere = got;
    });
    other.join();
    return taken_elsewhere.load();
  };
  {
    UniqueLock lock(mutex);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(probe());
    lock.unlock();
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_TRUE(probe());
    lock.lock();
    EXPECT_FALSE(probe());
  }
  EXPECT_TRUE(probe());
  UniqueLock again(&mutex);  // a second lock can be taken after the first went out of scope
  EXPECT_TRUE(again.owns_lock());
}

TEST(UniqueLock, NullMutexPointerIsRefusedWithEperm) {
  try {
    UniqueLock lock(static_cast<Mutex*>(nullptr));
    FAIL() << "locking a null mutex must fail";
  } catch (std::system_error const& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::operation_not_permitted));
    EXPECT_EQ(e.code().value(), EPERM);
  }
}

TEST(ConditionVariable, TruePredicateReturnsWithoutWaiting) {
  Shared shared;
  std::atomic<bool> returned{false};  // set by the waiter, read by the deadline wait
  int calls = 0;
  Thread waiter([&] {
    UniqueLock lock(shared.mutex);
    shared.condition.wait(lock, [&] {
      ++calls;
      return true;
    });
    EXPECT_TRUE(lock.owns_lock());
    returned = true;
  });
  bool const in_time = wait_until([&] { return returned.load(); }, 10s);
  if (!in_time)
    shared.condition.notify_all();  // unblock the faulty waiter so it can be joined
  waiter.join();
  EXPECT_TRUE(in_time) << "wait blocked although its predicate already held";
  EXPECT_EQ(calls, 1);
}

TEST(ConditionVariable, EmptyPredicateThrowsBeforeWaiting) {
  Mutex mutex;
  ConditionVariable condition;
  UniqueLock lock(mutex);
  EXPECT_THROW(condition.wait(lock, std::function<bool()>()), std::bad_function_call);
  EXPECT_THROW(condition.wait_for(lock, 1h, std::function<bool()>()), std::bad_function_call);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ConditionVariable, NotifyOneWakesABlockedWaiter) {
  Shared shared;
  Thread waiter([&] { shared.wait_for_release(); });
  // Once the waiter has tested its predicate, taking the mutex means it is blocked in the wait.
  ASSERT_TRUE(wait_until([&] { return shared.count(shared.entered) == 1; }, 10s));
  {
    UniqueLock lock(shared.mutex);
    shared.released = true;
    shared.condition.notify_one();
  }
  bool const woken = wait_until([&] { return shared.count(shared.woken) == 1; }, 10s);
  if (!woken)
    shared.release();
  waiter.join();
  EXPECT_TRUE(woken) << "notify_one did not wake the waiter";
}

TEST(ConditionVariable, NotifyAllWakesEveryPlainWaiter) {
  Shared shared;
  auto plain_wait = [&] {
    UniqueLock lock(shared.mutex);
    ++shared.entered;
    while (!shared.released)
      shared.condition.wait(lock);
    ++shared.woken;
  };
  Thread first(plain_wait);
  Thread second(plain_wait);
  ASSERT_TRUE(wait_until([&] { return shared.count(shared.entered) == 2; }, 10s));
  shared.release();
  bool const woken = wait_until([&] { return shared.count(shared.woken) == 2; }, 10s);
  first.join();
  second.join();
  EXPECT_TRUE(woken);
}

TEST(ConditionVariable, WaitForGivesThePredicatesLastAnswer) {
  Shared shared;
  {
    UniqueLock lock(shared.mutex);
    EXPECT_FALSE(shared.condition.wait_for(lock, 1ms, [&] { return shared.released; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  Thread releaser([&] {
    wait_until([&] { return shared.count(shared.entered) == 1; }, 10s);
    shared.release();
  });
  bool answer = false;
  {
    UniqueLock lock(shared.mutex);
    answer = shared.condition.wait_for(lock, 60s, [&] {
      shared.entered = 1;
      return shared.released;
    });
  }
  releaser.join();
  EXPECT_TRUE(answer);
  // A timeout too long for a deadline still returns once the predicate holds.
  UniqueLock lock(shared.mutex);
  EXPECT_TRUE(shared.condition.wait_for(lock, std::chrono::nanoseconds::max(),
                                        [&] { return shared.released; }));
}

}  // namespace
