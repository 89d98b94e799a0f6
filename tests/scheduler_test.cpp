// The scheduler: starting and naming the dispatcher threads, the idle wait, the quit flag, the
// join, error collection and the status dump.
#include <zelk/dispatch.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zelk/error.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zelk::RuntimeError;
using zelk::dispatch::BaseDispatcher;
using zelk::dispatch::Scheduler;
using zelk_test::address_of;
using zelk_test::CountingWaker;

// Runs `wait_for_idle` on a helper thread and returns its outcome ("" or the error text); a wait
// that does not return by the deadline is ended by a quit request and reported as "timeout".
std::string wait_idle(Scheduler& scheduler, std::chrono::milliseconds deadline = 10s) {
  // The closure given second is what releases a stuck wait, so after a timeout the scheduler is
  // left with its quit flag raised.
  zelk_test::RunOutcome const outcome = zelk_test::run_with_deadline(
      [&] { scheduler.wait_for_idle(); }, [&] { scheduler.request_quit(true); }, deadline);
  // The deadline is judged first: an error that surfaces only after the quit request still reads
  // as "timeout".
  return outcome.in_time ? outcome.error : "timeout";
}

// A dispatcher without nodes whose start hook records the name of the thread it runs on.
class NameRecorder : public zelk::dispatch::OneShot {
 public:
  using OneShot::OneShot;
  void hook_start() override {
    // Linux thread names take at most 16 bytes with the terminating null, so 32 bytes hold any
    // name. The zeroed buffer yields an empty name if the call below fails.
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    // The hook runs on the dispatcher's thread while the test thread reads through the accessors
    // below, hence the lock around both fields.
    std::lock_guard<std::mutex> lock(mutex_);
    thread_name_ = buffer;
    // Nothing resets this count, so it adds up over several runs of the same object.
    ++starts_;
  }
  std::string thread_name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_name_;
  }
  int starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;  // guards thread_name_ and starts_
  std::string thread_name_;
  int starts_ = 0;
};

TEST(Scheduler, WithoutDispatchersIsIdleAtOnceOrThrowsAtOnce) {
  Scheduler scheduler;
  scheduler.start_dispatchers();
  // With nothing to wait for, the wait must return by itself; an empty result rules out both an
  // error and a timeout.
  EXPECT_EQ(wait_idle(scheduler), "");
  RuntimeError recorded("x");
  scheduler.handle_exception(recorded);
  // The same wait now throws what was recorded, although no dispatcher ever ran.
  EXPECT_EQ(wait_idle(scheduler), "x");
  scheduler.join();
}

// One way of reporting an error to a scheduler, and the text expected to be stored for it.
struct ReportCase {
  char const* label;
  std::function<void(Scheduler&)> report;
  char const* recorded;
};

class SchedulerReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SchedulerReportTest, RecordsTheTextAndRequestsQuit) {
  ReportCase const& c = GetParam();
  Scheduler scheduler;
  EXPECT_FALSE(scheduler.to_quit());
  c.report(scheduler);
  EXPECT_TRUE(scheduler.to_quit());
  // Fatal on failure, because `front()` on an empty container is undefined.
  ASSERT_EQ(scheduler.errors().size(), 1u);
  EXPECT_STREQ(scheduler.errors().front().what(), c.recorded);
}

// A `RuntimeError` keeps its text, so "x" stays "x"; another standard exception gets a prefix, so
// "y" becomes "Exception in process: y".
INSTANTIATE_TEST_SUITE_P(Scheduler, SchedulerReportTest,
                         ::testing::Values(ReportCase{"RuntimeErrorAsItIs",
                                                      [](Scheduler& s) {
                                                        RuntimeError e("x");
                                                        s.handle_exception(e);
                                                      },
                                                      "x"},
                                           ReportCase{"OtherStandardErrorPrefixed",
                                                      [](Scheduler& s) {
                                                        std::logic_error e("y");
                                                        s.handle_exception(e);
                                                      },
                                                      "Exception in process: y"}),
                         [](::testing::TestParamInfo<ReportCase> const& info) {
                           // The label becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores only.
                           return info.param.label;
                         });

TEST(Scheduler, IdleWaitThrowsTheFirstOfTwoErrorsAndKeepsBoth) {
  Scheduler scheduler;
  RuntimeError first("first");
  std::runtime_error second("second");
  scheduler.handle_exception(first);
  scheduler.handle_exception(second);
  // The wait reports the oldest error. Throwing it does not remove it: both are still stored
  // afterwards.
  EXPECT_EQ(wait_idle(scheduler), "first");
  ASSERT_EQ(scheduler.errors().size(), 2u);
  EXPECT_STREQ(scheduler.errors().back().what(), "Exception in process: second");
  // Clearing the errors is left to `initialize`, which readies the scheduler for another run.
  scheduler.initialize();
  EXPECT_TRUE(scheduler.errors().empty());
}

// Only a change of the flag from false to true wakes the dispatcher. The wake count goes 1, 1 for
// two requests in a row, stays 1 when the flag is lowered, and reaches 2 when it is raised again.
// No thread is started, so the requests are the only source of wakes.
TEST(Scheduler, SecondQuitRequestDoesNotAskTheDispatchersAgain) {
  Scheduler scheduler;
  zelk::dispatch::OneShot dispatcher("d");
  CountingWaker waker;
  dispatcher.set_quit_waker(&waker);
  scheduler.add_dispatcher(&dispatcher);
  scheduler.request_quit(true);
  scheduler.request_quit(true);
  EXPECT_EQ(waker.wakes.load(), 1);
  EXPECT_TRUE(scheduler.to_quit());
  scheduler.request_quit(false);
  EXPECT_FALSE(scheduler.to_quit());
  EXPECT_EQ(waker.wakes.load(), 1);
  scheduler.request_quit(true);
  EXPECT_EQ(waker.wakes.load(), 2);
}

TEST(Scheduler, ConcurrentQuitRequestsAskEachDispatcherOnce) {
  // Whether the requests really overlap depends on timing, so the race is tried 50 times, each
  // with a fresh scheduler whose flag is still down.
  for (int round = 0; round < 50; ++round) {
    Scheduler scheduler;
    zelk::dispatch::OneShot dispatcher("d");
    CountingWaker waker;
    dispatcher.set_quit_waker(&waker);
    scheduler.add_dispatcher(&dispatcher);
    std::vector<std::thread> requesters;
    for (int i = 0; i < 4; ++i)
      requesters.emplace_back([&] { scheduler.request_quit(true); });
    // Joining first makes sure that all four requests have returned before the wakes are counted.
    for (auto& t : requesters)
      t.join();
    ASSERT_EQ(waker.wakes.load(), 1) << "round " << round;
  }
}

TEST(Scheduler, LockHoldsTheMutexUntilTheLastCopyIsReleased) {
  Scheduler scheduler;
  std::shared_ptr<zelk::UniqueLock> lock = scheduler.lock();
  std::shared_ptr<zelk::UniqueLock> copy = lock;
  lock.reset();
  // The attempt needs a thread of its own: calling `try_lock` on a `std::mutex` the calling thread
  // already owns is undefined behaviour.
  auto try_lock_elsewhere = [&] {
    return std::async(std::launch::async,
                      [&] {
                        // Never blocks, and gives the mutex back on return if it got it, so a
                        // probe leaves the state unchanged.
                        std::unique_lock<std::mutex> attempt(scheduler.native_mutex(),
                                                             std::try_to_lock);
                        return attempt.owns_lock();
                      })
        .get();
  };
  // One of the two shared pointers is gone, but the copy still keeps the lock object alive.
  EXPECT_FALSE(try_lock_elsewhere());
  copy.reset();
  EXPECT_TRUE(try_lock_elsewhere());
}

TEST(Scheduler, StartsOneNamedThreadPerDispatcherAndJoinsThem) {
  Scheduler scheduler;
  NameRecorder first("zelk-first");
  NameRecorder second("zelk-second");
  scheduler.add_dispatcher(&first);
  scheduler.add_dispatcher(&second);
  scheduler.start_dispatchers();
  // The names are recorded on the dispatcher threads, so the test waits for idleness before
  // reading them.
  EXPECT_EQ(wait_idle(scheduler), "");
  EXPECT_EQ(first.thread_name(), "zelk-first");
  EXPECT_EQ(second.thread_name(), "zelk-second");
  // Idle dispatchers are still in their loops; without this request the join would have nothing to
  // end them.
  scheduler.request_quit(true);
  scheduler.join();
  EXPECT_EQ(first.get_status(), BaseDispatcher::Finished);
  EXPECT_EQ(second.get_status(), BaseDispatcher::Finished);

  // A second run of the same dispatchers after `initialize`.
  scheduler.initialize();
  // The list is emptied, so a dispatcher must be added again to take part in the next run. Only
  // `first` is.
  EXPECT_TRUE(scheduler.dispatchers().empty());
  scheduler.add_dispatcher(&first);
  scheduler.start_dispatchers();
  // The previous run ended with the flag raised; a flag left up would end the new run at once.
  EXPECT_FALSE(scheduler.to_quit());
  EXPECT_EQ(wait_idle(scheduler), "");
  EXPECT_EQ(first.starts(), 2);
  scheduler.request_quit(true);
  scheduler.join();
}

TEST(Scheduler, QuitEndsEveryLoopAndLeavesThemIdle) {
  Scheduler scheduler;
  // Both end up waiting for an event that never comes: only quit ends their loops.
  zelk::dispatch::TriggeredMultiShot waiting("waiting");
  zelk::dispatch::OneShot once("once");
  scheduler.add_dispatcher(&waiting);
  scheduler.add_dispatcher(&once);
  scheduler.start_dispatchers();
  EXPECT_EQ(wait_idle(scheduler), "");
  scheduler.request_quit(true);
  // The status is polled before the join, which shows that the quit request alone ends both loops.
  EXPECT_TRUE(zelk_test::wait_until([&] {
    return waiting.get_status() == BaseDispatcher::Finished &&
           once.get_status() == BaseDispatcher::Finished;
  }));
  scheduler.join();
  // Finished dispatchers count as idle, so a late wait returns without an error.
  EXPECT_EQ(wait_idle(scheduler), "");
}

// Triggers from a host thread may come at any moment: while the threads start, while they run,
// while the run winds down and between runs. Each one that makes a sleeping dispatcher busy is
// counted and taken back, so every run still ends idle; one miscounted trigger would keep a
// later run busy for ever (the idle wait then times out) or leave it short.
TEST(Scheduler, HostTriggersAtAnyMomentLeaveEveryRunEndingIdle) {
  // One scheduler and one pair of dispatchers serve all runs, so that a miscount in one run
  // carries over into the next.
  Scheduler scheduler;
  zelk::dispatch::TriggeredOneShot first("first");
  zelk::dispatch::TriggeredMultiShot second("second");
  // Fires 300 triggers at each dispatcher from another thread; with two bursts per run, each
  // dispatcher gets 40 * 2 * 300 = 24000.
  auto burst = [&] {
    return std::async(std::launch::async, [&] {
      for (int k = 0; k < 300; ++k) {
        first.trigger();
        second.trigger();
      }
    });
  };
  for (int run = 0; run < 40; ++run) {
    // Begun before `initialize`, so that triggers can fall between any of the steps up to the
    // start of the threads.
    std::future<void> starting = burst();
    scheduler.initialize();
    scheduler.add_dispatcher(&first);
    scheduler.add_dispatcher(&second);
    scheduler.start_dispatchers();
    // The burst must be over before the idle wait, or a later trigger could make a dispatcher busy
    // again after the wait returned.
    starting.get();
    ASSERT_EQ(wait_idle(scheduler), "") << "run " << run;
    // This burst overlaps the quit request, the join and both `finalize` calls.
    std::future<void> ending = burst();
    scheduler.request_quit(true);
    scheduler.join();
    first.finalize();
    second.finalize();
    // Collected before the next round, so at most one burst is running at a time.
    ending.get();
  }
}

TEST(SchedulerDump, WithoutDispatchersWritesTheHeaderOnly) {
  Scheduler scheduler;
  std::ostringstream text;
  scheduler.dump_status(text);
  EXPECT_EQ(text.str(), "Scheduler[" + address_of(&scheduler) + "]: dispatcher-count=0\n");
}

TEST(SchedulerDump, FollowsEveryDispatcherBlockWithAnEmptyLine) {
  Scheduler scheduler;
  zelk::dispatch::OneShot first("a");
  zelk::dispatch::Repeat second("b");
  scheduler.add_dispatcher(&first);
  scheduler.add_dispatcher(&second);
  std::ostringstream a;
  std::ostringstream b;
  // The expected text is built from the dispatchers' own dumps, so the test pins down only the
  // header, the order and the empty lines. No thread runs, so the status cannot change between the
  // dumps.
  first.dump_status(a);
  second.dump_status(b);
  std::ostringstream text;
  scheduler.dump_status(text);
  EXPECT_EQ(text.str(), "Scheduler[" + address_of(&scheduler) + "]: dispatcher-count=2\n" +
                            a.str() + "\n" + b.str() + "\n");
}

}  // namespace
