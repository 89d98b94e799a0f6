// The host conveniences: `start`, `wait` and `wait_for`; dispatchers named after their nodes; a
// definition without `reset`; opting out of the SIGUSR1 status handler; pushing right after
// `start`; the capacity of a `PublishData`; the collecting sink `CollectData`.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using nodes_test::FailWhenOpened;
using nodes_test::FunctionNet;
using nodes_test::Gate;
using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::Network;
using zelk::Node;
using zelk::NodeDef;
using zelk::Terminal;
using zelk::node::CollectData;
using zelk::node::PublishData;
namespace dispatch = zelk::dispatch;

// Generous deadlines: they only bound a failing test.
constexpr auto kDeadline = 20s;

// PublishData (Repeat) -> CollectData, with the two definitions at hand.
struct FeedAndCollect {
  // The builder runs while `network` is being constructed and stores the two definitions it makes,
  // so both pointers are usable as soon as the constructor has finished. They are plain handles
  // for pushing and taking; the tests never delete them.
  FeedAndCollect()
      : network(new FunctionNet([this](Network& n) {
                  publisher = new PublishData;
                  collector = new CollectData;
                  Node* pub = n.create_node(publisher, new dispatch::Repeat, "pub");
                  Node* sink = n.create_node(collector, new dispatch::TriggeredOneShot, "sink");
                  *sink << Input("INPUT", (*pub)["OUTPUT"]);
                }),
                "feed") {}

  PublishData* publisher = nullptr;
  CollectData* collector = nullptr;
  // Must stay the last member. Members are initialized in declaration order, so with `network`
  // first, the null initializers of the two pointers would run after the builder and wipe out what
  // it stored.
  Network network;
};

// Every value a collector still holds, as ints (the run must have been wound down).
std::vector<int> drain(CollectData& collector) {
  // The loop ends when `take_for` comes back empty, which is immediate for a finished collector.
  // While a run goes on it would instead wait the full deadline after the last value.
  std::vector<int> values;
  while (auto value = collector.take_for(kDeadline))
    values.push_back(value->as<int>());
  return values;
}

// The range is half open: iota(0, 3) gives 0, 1, 2, and the result is empty when `begin` is not
// below `end`. Tests use it as the expected sequence of delivered values.
std::vector<int> iota(int begin, int end) {
  std::vector<int> values;
  for (int i = begin; i < end; ++i)
    values.push_back(i);
  return values;
}

// --- start, wait, wait_for -----------------------------------------------------------------------

TEST(HostRun, StartThenWaitRunsLikeExecute) {
  FeedAndCollect net;
  net.network.start();
  EXPECT_TRUE(net.network.is_executing());
  net.publisher->push(data(7));
  // Closing is what lets the run end, since an open publisher keeps waiting for values. The 7
  // pushed before it is still delivered.
  net.publisher->close();
  net.network.wait();
  EXPECT_FALSE(net.network.is_executing());
  EXPECT_EQ(drain(*net.collector), std::vector<int>{7});
}

// Each call must name itself in the message, so the exact text is compared and not only the
// exception type. ADD_FAILURE is reached only when a call returns without throwing.
TEST(HostRun, WaitingOnANetworkThatIsNotExecutingFailsWithTheCallsName) {
  FeedAndCollect net;
  struct Case {
    char const* text;
    std::function<void()> call;
  };
  Case const cases[] = {
      {"Network::wait: the network is not executing", [&] { net.network.wait(); }},
      {"Network::wait_for: the network is not executing",
       [&] { net.network.wait_for(std::chrono::milliseconds(1)); }},
  };
  for (Case const& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.text;
    } catch (zelk::RuntimeError const& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(HostRun, WaitForIsFalseWhileTheRunGoesOnAndTrueOnceItHasBeenWoundDown) {
  FeedAndCollect net;
  net.network.start();
  // A PublishData waiting for values keeps the run going.
  EXPECT_FALSE(net.network.wait_for(0ms));
  // A negative timeout counts as already expired: the call reports false and leaves the run alone,
  // just as a timeout of zero does.
  EXPECT_FALSE(net.network.wait_for(-5s));
  EXPECT_FALSE(net.network.wait_for(20ms));
  EXPECT_FALSE(net.network.wait_until(std::chrono::steady_clock::now() + 1ms));
  EXPECT_TRUE(net.network.is_executing());
  // The run went on: a value pushed now still goes through.
  net.publisher->push(data(1));
  // Takes the first value before the second is pushed, which proves that the run survived the
  // expired waits. It also explains why only the 2 is left for `drain` at the end.
  std::optional<data> const first = net.collector->take_for(kDeadline);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->as<int>(), 1);
  net.publisher->push(data(2));
  net.publisher->close();
  // A true result means that the run has ended and has also been wound down, so `is_executing` is
  // false without a further call to `wait`.
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  EXPECT_FALSE(net.network.is_executing());
  EXPECT_EQ(drain(*net.collector), std::vector<int>{2});
  // Wound down: waiting again fails, as `execute_finish` does.
  EXPECT_THROW(net.network.wait_for(1ms), zelk::RuntimeError);
  EXPECT_THROW(net.network.wait(), zelk::RuntimeError);
}

TEST(HostRun, StopAfterAWaitForThatTimedOutEndsTheRun) {
  FeedAndCollect net;
  net.network.start();
  EXPECT_FALSE(net.network.wait_for(1ms));
  net.network.stop();
  // After `stop`, a wait is still needed to wind the run down. The earlier wait that timed out
  // must not have used up that possibility.
  ASSERT_TRUE(net.network.wait_for(kDeadline)) << "stop did not end the run";
  EXPECT_FALSE(net.network.is_executing());
}

TEST(HostRun, WaitAfterAWaitForThatTimedOutWaitsForTheEnd) {
  FeedAndCollect net;
  net.network.start();
  EXPECT_FALSE(net.network.wait_for(1ms));
  net.publisher->close();
  // `wait` has no timeout of its own, so it is run under a deadline; a defect then shows as a
  // failed expectation instead of a hanging test. An empty error text means that nothing was
  // thrown.
  zelk_test::RunOutcome const outcome =
      zelk_test::within_deadline(net.network, [&] { net.network.wait(); });
  EXPECT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "");
}

TEST(HostRun, WaitForRethrowsTheFirstNodeErrorAfterWindingDown) {
  // The gate fixes the moment of the error: while it is closed the first wait can only time out,
  // and opening it makes the node fail. It is declared before the network, so it is destroyed
  // after it.
  Gate gate;
  PublishData* publisher = nullptr;
  Network network(new FunctionNet([&](Network& n) {
                    publisher = new PublishData;
                    n.create_node(publisher, new dispatch::Repeat, "pub");
                    n.create_node(new FailWhenOpened(gate), new dispatch::OneShot, "fail");
                  }),
                  "failing");
  network.start();
  EXPECT_FALSE(network.wait_for(1ms));
  gate.open();
  try {
    // The publisher is never closed here, so it is the node's error that ends the run. The wait
    // must first wind everything down and then throw, which the `is_executing` check below
    // confirms.
    network.wait_for(kDeadline);
    ADD_FAILURE() << "the node's error was not rethrown";
  } catch (zelk::RuntimeError const& error) {
    // The message is built from the definition's name, the node's name in parentheses and the text
    // of the original error.
    EXPECT_STREQ(error.what(), "Exception in Fail(fail): boom");
  }
  EXPECT_FALSE(network.is_executing());
  // Wound down completely: the network runs again (and fails again, the gate being open).
  network.start();
  EXPECT_THROW(network.wait_for(kDeadline), zelk::RuntimeError);
}

// Adding `hours::max()` to the current time would overflow the clock's range, so such a timeout
// needs care before it can become a deadline. The network here finishes by itself, so the huge
// limits are never waited out.
TEST(HostRun, HugeAndFractionalTimeoutsWork) {
  class Once : public NodeDef {
   public:
    Once() : NodeDef("Once") {}
    bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return true; }
  };
  Network network(
      new FunctionNet([](Network& n) { n.create_node(new Once, new dispatch::OneShot, "once"); }),
      "once");
  network.start();
  EXPECT_TRUE(network.wait_for(std::chrono::hours::max()));
  network.start();
  // A floating-point duration does not convert implicitly to an integer one, so this line also
  // checks that `wait_for` accepts any duration type.
  EXPECT_TRUE(network.wait_for(std::chrono::duration<double>(20.5)));
  network.start();
  EXPECT_TRUE(network.wait_until(std::chrono::steady_clock::time_point::max()));
  // The third run has already been wound down, so the call must fail at once even though its
  // deadline lies as far away as the clock allows.
  EXPECT_THROW(network.wait_until(std::chrono::steady_clock::time_point::max()),
               zelk::RuntimeError);
}

// Waits on the scheduler directly, below the network's own calls. The result must be false and
// must not come before the deadline.
TEST(HostRun, TheSchedulersTimedIdleWaitGivesUpAtItsDeadline) {
  FeedAndCollect net;
  net.network.start();
  auto const deadline = std::chrono::steady_clock::now() + 20ms;
  EXPECT_FALSE(net.network.scheduler().wait_for_idle_until(deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  net.publisher->close();
  EXPECT_TRUE(
      net.network.scheduler().wait_for_idle_until(std::chrono::steady_clock::now() + kDeadline));
  // Still succeeds although the scheduler is already idle: the idle wait only observes, and
  // winding the run down is left to the network. Had the idle wait done it, this call would throw.
  net.network.wait();
}

// --- dispatchers named after their nodes
// -----------------------------------------------------------

// Records the name of the thread it fires on.
class ThreadName : public NodeDef {
 public:
  // Only a reference is kept, so the string must outlive the node. The tests declare their strings
  // before the network or node that uses them.
  explicit ThreadName(std::string& name) : NodeDef("ThreadName"), name_(name) {}
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override {
    // Linux limits a thread name to 15 characters and a terminating zero, which is exactly this
    // buffer. A longer dispatcher name could not be compared in full this way.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name_ = buffer;
    return true;
  }

 private:
  std::string& name_;  // read by the test after the run's threads are joined
};

TEST(DispatcherName, AnUnnamedDispatcherTakesItsNodesNameAndItsThreadCarriesIt) {
  std::string worker_thread;
  std::string named_thread;
  // The raw pointers are kept so that the names can be read after `create_node` has taken the
  // dispatchers.
  dispatch::BaseDispatcher* unnamed = new dispatch::OneShot;
  // An explicitly empty name is treated like none at all, so this dispatcher is expected to become
  // "sink".
  dispatch::BaseDispatcher* empty = new dispatch::TriggeredOneShot("");
  dispatch::BaseDispatcher* named = new dispatch::OneShot("own");
  Network network(new FunctionNet([&](Network& n) {
                    n.create_node(new ThreadName(worker_thread), unnamed, "worker");
                    n.create_node(new ThreadName(named_thread), named, "other");
                    n.create_node(new CollectData, empty, "sink");
                  }),
                  "names");
  // The names are already in place before the run starts, so they are given when the nodes are
  // made. "own" shows that a name chosen by the host is not overwritten.
  EXPECT_EQ(unnamed->name(), "worker");
  EXPECT_EQ(empty->name(), "sink");
  EXPECT_EQ(named->name(), "own");
  network.execute();
  EXPECT_EQ(worker_thread, "worker");
  EXPECT_EQ(named_thread, "own");
}

TEST(DispatcherName, ANodeWithADefaultNameLendsItToo) {
  std::string thread;
  auto* dispatcher = new dispatch::OneShot;
  // A node made outside any network and without a name. It makes up a default one that starts with
  // the definition's name, and the dispatcher must receive that same text.
  Node node(new ThreadName(thread), dispatcher);
  EXPECT_EQ(dispatcher->name(), node.name());
  // `rfind` with position 0 can only match at the very start, so this is a prefix test; the
  // generated remainder is not fixed here.
  EXPECT_EQ(node.name().rfind("ThreadName_", 0), 0u) << node.name();
}

// --- a definition without reset ------------------------------------------------------------------

// Counts its steps and never overrides `reset`.
class NoReset : public NodeDef {
 public:
  // The counter is atomic and belongs to the test: the dispatcher's thread raises it and the
  // test's thread reads it after each run.
  explicit NoReset(std::atomic<int>& steps) : NodeDef("NoReset"), steps_(steps) {
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, DataSourceMap&, DataSinkMap& out) override {
    ++steps_;
    // The first firing has count 0 and so pushes 10. Both runs are expected to deliver exactly 10,
    // which shows that the count begins again at 0 with each run.
    out["OUTPUT"].push(data(static_cast<int>(count) + 10));
    return true;
  }

 private:
  std::atomic<int>& steps_;
};

TEST(NodeDefReset, ADefinitionWithoutResetRunsEveryTime) {
  std::atomic<int> steps{0};
  CollectData* collector = nullptr;
  Network network(new FunctionNet([&](Network& n) {
                    Node* source = n.create_node(new NoReset(steps), new dispatch::OneShot, "src");
                    collector = new CollectData;
                    Node* sink = n.create_node(collector, new dispatch::TriggeredOneShot, "sink");
                    *sink << Input("INPUT", (*source)["OUTPUT"]);
                  }),
                  "noreset");
  for (int run = 1; run <= 2; ++run) {
    network.execute();
    EXPECT_EQ(steps.load(), run);
    EXPECT_EQ(drain(*collector), std::vector<int>{10});
  }
  // Called directly, the default reset does nothing and does not throw.
  std::atomic<int> other{0};
  NoReset def(other);
  // Called through the base class to reach the inherited default implementation, which must be
  // callable outside any run.
  NodeDef& base = def;
  EXPECT_NO_THROW(base.reset());
}

// --- opting out of the SIGUSR1 status handler ----------------------------------------------------

std::atomic<int> host_usr1_calls{0};

// Runs in signal context, where very little is allowed, so it does no more than raise an atomic
// counter.
void host_usr1(int) {
  ++host_usr1_calls;
}

// Linux lists one entry per thread in this directory. The entries "." and ".." are skipped by
// their leading dot, and the result is 0 if the directory cannot be opened.
int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.')
        ++count;
    }
    closedir(dir);
  }
  return count;
}

// Installs the host's own SIGUSR1 handler for the test and the ignore disposition after it.
class StatusSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable exported in the surrounding shell would switch the library's handler off and
    // break the test of the default, so it is removed first.
    unsetenv("ZELK_NO_SIGUSR1");
    host_usr1_calls = 0;
    struct sigaction action = {};
    action.sa_handler = host_usr1;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    // A sanitizer's runtime starts a thread of its own at the first thread made: made now, it
    // does not count as the status watcher below.
    std::thread([] {}).join();
  }
  void TearDown() override {
    unsetenv("ZELK_NO_SIGUSR1");
    struct sigaction action = {};
    // Ignoring is chosen over the default disposition because the default action of SIGUSR1 ends
    // the process.
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
  }

  // Reads the disposition without changing it, by passing a null new action. With SA_SIGINFO set,
  // the three-argument handler is the one in use, so `sa_handler` must not be read and null is
  // returned; that never equals `host_usr1`.
  static void (*current_handler())(int) {
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) != 0 ? nullptr : now.sa_handler;
  }

  // Runs a network that stays up until stopped and reports, while it runs, whether the host's
  // handler is the disposition, how many threads the process has beyond its dispatchers, and
  // whether a raised SIGUSR1 reached the host's handler.
  struct Seen {
    bool host_handler_installed = false;
    int extra_threads = 0;
    int host_calls = 0;
  };
  // `dispatchers` is the number of threads the network starts for its own nodes, 2 for
  // FeedAndCollect. The network must not end by itself, because the checks are made while it is
  // up.
  Seen run(Network& network, int dispatchers) {
    Seen seen;
    int const before = thread_count();
    network.start();
    seen.host_handler_installed = current_handler() == host_usr1;
    // With 1 thread before the start and 4 after it, 4 - 1 - 2 leaves 1 extra thread, the watcher.
    // Without the watcher the count is 3 and the result 0.
    seen.extra_threads = thread_count() - before - dispatchers;
    // `raise` returns only after the handler has run on this thread, so the counter can be read on
    // the next line without waiting.
    raise(SIGUSR1);
    // The counter is cleared in SetUp and not per run, so it adds up when a test calls `run` more
    // than once. The tests compare it only for their first run.
    seen.host_calls = host_usr1_calls.load();
    // The publisher is never closed in these tests, so the run has to be stopped before the wait
    // can succeed.
    network.stop();
    EXPECT_TRUE(network.wait_for(kDeadline));
    return seen;
  }
};

TEST_F(StatusSignal, OnByDefaultTheLibraryInstallsItsHandlerAndAWatcher) {
  FeedAndCollect net;
  EXPECT_TRUE(net.network.status_signal());
  // Output to std::cout is captured while the library's own handler answers the signal, so that it
  // stays out of the test log.
  zelk_test::CaptureStream capture(std::cout);
  Seen const seen = run(net.network, 2);
  EXPECT_FALSE(seen.host_handler_installed);
  EXPECT_EQ(seen.extra_threads, 1) << "the status watcher";
  EXPECT_EQ(seen.host_calls, 1) << "the library chains to the host's handler";
  EXPECT_EQ(current_handler(), host_usr1) << "restored after the run";
}

TEST_F(StatusSignal, SwitchedOffTheHostsHandlerStaysAndIsCalledAndNoWatcherStarts) {
  FeedAndCollect net;
  // Set before the start, because the handler is installed as part of starting a run.
  net.network.set_status_signal(false);
  EXPECT_FALSE(net.network.status_signal());
  Seen const seen = run(net.network, 2);
  EXPECT_TRUE(seen.host_handler_installed);
  EXPECT_EQ(seen.extra_threads, 0) << "no status watcher";
  EXPECT_EQ(seen.host_calls, 1);
  EXPECT_EQ(current_handler(), host_usr1);
  // Switched on again, the next run installs the library's handler.
  net.network.set_status_signal(true);
  zelk_test::CaptureStream capture(std::cout);
  EXPECT_FALSE(run(net.network, 2).host_handler_installed);
}

TEST_F(StatusSignal, TheEnvironmentVariableSwitchesItOffForEveryNetwork) {
  FeedAndCollect net;
  // The network's own switch is left at its default, so the variable alone has to keep the handler
  // out.
  setenv("ZELK_NO_SIGUSR1", "1", 1);
  Seen const seen = run(net.network, 2);
  EXPECT_TRUE(seen.host_handler_installed);
  EXPECT_EQ(seen.extra_threads, 0) << "no status watcher";
  EXPECT_EQ(seen.host_calls, 1);
  EXPECT_EQ(current_handler(), host_usr1);
  // "0" and "" leave it on.
  zelk_test::CaptureStream capture(std::cout);
  // A variable that is merely present is not enough: "0" and the empty text both count as not set,
  // and the library's handler appears again.
  setenv("ZELK_NO_SIGUSR1", "0", 1);
  EXPECT_FALSE(run(net.network, 2).host_handler_installed);
  setenv("ZELK_NO_SIGUSR1", "", 1);
  EXPECT_FALSE(run(net.network, 2).host_handler_installed);
}

// --- pushing right after start -------------------------------------------------------------------

TEST(PublishAfterStart, EveryValuePushedRightAfterStartIsKeptRunAfterRun) {
  // One network is reused for 50 runs to give a race many chances. If anything still emptied the
  // publisher's queue after `start` had returned, a value pushed right away could vanish.
  FeedAndCollect net;
  for (int run = 0; run < 50; ++run) {
    net.network.start();
    // Each run has its own range, so a value left over from an earlier run would show up: run 3
    // pushes 30 to 34 and must get exactly those back.
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(net.publisher->push(data(run * 10 + i)));
    net.publisher->close();
    ASSERT_TRUE(net.network.wait_for(kDeadline));
    ASSERT_EQ(drain(*net.collector), iota(run * 10, run * 10 + 5)) << "run " << run;
  }
}

TEST(PublishAfterStart, APushAfterTheEndOfTheRunIsDroppedUntilTheNextStart) {
  FeedAndCollect net;
  net.network.start();
  net.publisher->close();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  // The return value tells the host that the value was dropped, and the size confirms that it was
  // not quietly queued for the next run.
  EXPECT_FALSE(net.publisher->push(data(1)));
  EXPECT_EQ(net.publisher->size(), 0u);
  net.network.start();
  EXPECT_TRUE(net.publisher->push(data(2)));
  net.publisher->close();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  EXPECT_EQ(drain(*net.collector), std::vector<int>{2});
}

// --- the capacity of a PublishData ---------------------------------------------------------------

// Passes every value on; its first firing waits at a gate, and tells the test it got there.
class GatedPass : public NodeDef {
 public:
  GatedPass() : NodeDef("GatedPass") {
    *this << Terminal::in("INPUT", "");
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    // Only the first firing stops at the gate. `arrived` is set before the wait, since afterwards
    // the test could never learn that the node stands there. While it does, values pile up behind
    // it and fill the publisher.
    if (count == 0) {
      arrived.store(true);
      gate.wait();
    }
    out["OUTPUT"].push(in["INPUT"].last());
    return true;
  }

  std::atomic<bool> arrived{false};
  Gate gate;
};

// A host thread that pushes `first`, `first + 1`, ... up to `end` and stops at the first push
// that returns false. On destruction it makes room (capacity 0) so that a failed test never
// leaves it blocked.
class Pusher {
 public:
  // The thread starts inside the initializer list and uses the members through `this`, so the
  // flags and the counter must already be initialized by then. That is also why the class cannot
  // be copied.
  Pusher(PublishData& publisher, int first, int end)
      : publisher_(publisher), thread_([this, first, end] {
          for (int i = first; i < end; ++i) {
            if (!publisher_.push(data(i))) {
              refused_.store(true);
              break;
            }
            // Counts accepted pushes only. A push that is still blocked or has been refused is not
            // included, so the test can read how far the thread came.
            ++pushed_;
          }
          // Set last, after any refusal has been recorded. Whoever sees `done_` as true can
          // therefore rely on the final values of `refused_` and `pushed_`.
          done_.store(true);
        }) {}
  Pusher(Pusher const&) = delete;
  Pusher& operator=(Pusher const&) = delete;
  // Joining a thread that is blocked in `push` would hang, so the limit is lifted first. When the
  // thread has already finished, the capacity is left as the test set it.
  ~Pusher() {
    if (!done_.load())
      publisher_.set_capacity(0);
    thread_.join();
  }
  bool wait_done() {
    return zelk_test::wait_until([this] { return done_.load(); }, 20000ms);
  }
  bool done() const { return done_.load(); }
  bool refused() const { return refused_.load(); }
  int pushed() const { return pushed_.load(); }

 private:
  PublishData& publisher_;
  std::atomic<bool> done_{false};
  std::atomic<bool> refused_{false};
  std::atomic<int> pushed_{0};
  // Must stay the last member: the thread begins running during construction, and every flag it
  // touches has to be initialized before it.
  std::thread thread_;
};

TEST(PublishCapacity, ABlockedPushIsReleasedByAFiringThatTakesAValue) {
  // Value 0 is pushed by the test itself and values 1 to 39 by the Pusher, so the Pusher is
  // expected to count 39 and the collector to hold 0 to 39.
  constexpr int kValues = 40;
  PublishData* publisher = nullptr;
  GatedPass* pass = nullptr;
  CollectData* collector = nullptr;
  Network network(new FunctionNet([&](Network& n) {
                    publisher = new PublishData;
                    pass = new GatedPass;
                    collector = new CollectData;
                    Node* pub = n.create_node(publisher, new dispatch::Repeat, "pub");
                    Node* mid = n.create_node(pass, new dispatch::TriggeredOneShot, "pass");
                    Node* sink = n.create_node(collector, new dispatch::TriggeredOneShot, "sink");
                    *mid << Input("INPUT", (*pub)["OUTPUT"]);
                    *sink << Input("INPUT", (*mid)["OUTPUT"]);
                  }),
                  "bounded");
  publisher->set_capacity(2);
  EXPECT_EQ(publisher->capacity(), 2u);
  network.start();
  ASSERT_TRUE(publisher->push(data(0)));
  // The first value went through the publisher's first firing and waits at the gate.
  ASSERT_TRUE(zelk_test::wait_until([&] { return pass->arrived.load(); }));
  {
    // The inner block makes the Pusher's destructor join its thread before `close` is called
    // below, so no push can still be under way at that point.
    Pusher pusher(*publisher, 1, kValues);
    ASSERT_TRUE(zelk_test::wait_until([&] { return publisher->blocked_pushes() == 1; }))
        << "the host thread never blocked on the capacity";
    EXPECT_LE(publisher->size(), 2u);
    EXPECT_FALSE(pusher.done());
    int const before = pusher.pushed();
    // Fewer than 39 accepted values prove that the thread stopped on the limit and had not simply
    // finished. The exact number is left open because the queues between the nodes hold some
    // values as well.
    EXPECT_LT(before, kValues - 1);
    // Opening the gate lets the whole chain move. Each firing of the publisher then takes a value
    // out and makes room, which has to wake the blocked push.
    pass->gate.open();
    ASSERT_TRUE(pusher.wait_done()) << "the firings did not release the blocked push";
    EXPECT_FALSE(pusher.refused());
    EXPECT_EQ(pusher.pushed(), kValues - 1);
  }
  publisher->close();
  ASSERT_TRUE(network.wait_for(kDeadline));
  EXPECT_EQ(drain(*collector), iota(0, kValues)) << "a value was lost or reordered";
}

// PublishData (Repeat) -> a node without a dispatcher: once its queue is full the publisher's
// firing blocks, and values wait in the publisher.
struct BoundedIntoNothing {
  explicit BoundedIntoNothing(std::size_t capacity)
      : network(new FunctionNet([this](Network& n) {
                  publisher = new PublishData;
                  Node* pub = n.create_node(publisher, new dispatch::Repeat, "pub");
                  // Without a dispatcher this node never takes anything from its input. That makes
                  // the jam permanent, unlike the gated node, which can be released.
                  Node* hold = n.create_node(new CollectData, nullptr, "hold");
                  *hold << Input("INPUT", (*pub)["OUTPUT"]);
                }),
                "stuck") {
    // Possible here because the builder has already run and filled in `publisher`.
    publisher->set_capacity(capacity);
  }
  // Starts and lets the first firing take a value, so the capacity is enforced.
  bool start() {
    network.start();
    // Size 0 after an accepted push means that a firing has taken the value. Each call starts a
    // new run, so it may be used again after the previous run was wound down.
    return publisher->push(data(0)) &&
           zelk_test::wait_until([this] { return publisher->size() == 0; });
  }

  PublishData* publisher = nullptr;
  // Follows `publisher` for the same reason as in FeedAndCollect: the builder's assignment must
  // come after the null initializer.
  Network network;
};

TEST(PublishCapacity, ABlockedPushIsReleasedByStopAndDropsItsValue) {
  BoundedIntoNothing net(1);
  ASSERT_TRUE(net.start());
  // The limit of 1000 is far more than the queues can hold, so the thread is bound to block before
  // it reaches the end.
  Pusher pusher(*net.publisher, 1, 1000);
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.publisher->blocked_pushes() == 1; }))
      << "the host thread never blocked on the capacity";
  EXPECT_LE(net.publisher->size(), 1u);
  net.network.stop();
  ASSERT_TRUE(pusher.wait_done()) << "stop did not release the blocked push";
  // The blocked push must return false and not true: its value is dropped, and the host is told
  // so.
  EXPECT_TRUE(pusher.refused());
  EXPECT_EQ(net.publisher->blocked_pushes(), 0u);
  EXPECT_FALSE(net.publisher->push(data(-1))) << "a push after stop is dropped";
  ASSERT_TRUE(net.network.wait_for(kDeadline));
}

TEST(PublishCapacity, ABlockedPushIsReleasedByTheEndOfTheRun) {
  BoundedIntoNothing net(1);
  ASSERT_TRUE(net.start());
  Pusher pusher(*net.publisher, 1, 1000);
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.publisher->blocked_pushes() == 1; }))
      << "the host thread never blocked on the capacity";
  // Nothing can move any more: the run has ended by itself, and winding it down releases the push.
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  ASSERT_TRUE(pusher.wait_done()) << "the end of the run did not release the blocked push";
  EXPECT_TRUE(pusher.refused());
  // The next run starts empty, with the capacity kept.
  EXPECT_EQ(net.publisher->capacity(), 1u);
  // `start` returns true only if the queue gets down to 0 again, so values left from the jammed
  // run would make this fail.
  ASSERT_TRUE(net.start());
  net.network.stop();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
}

TEST(PublishCapacity, ALargerCapacityReleasesABlockedPush) {
  BoundedIntoNothing net(1);
  ASSERT_TRUE(net.start());
  Pusher pusher(*net.publisher, 1, 8);
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.publisher->blocked_pushes() == 1; }));
  // Capacity 0 means no limit. The waiting push must notice the change by itself, since no firing
  // can make room in this network.
  net.publisher->set_capacity(0);
  ASSERT_TRUE(pusher.wait_done());
  // The remaining values up to 7 are accepted and stay queued, in contrast to the release by
  // `stop`, where the push is refused.
  EXPECT_FALSE(pusher.refused());
  net.network.stop();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
}

// With no dispatcher there is no firing that could ever make room, so enforcing the capacity would
// block the host for good. All five values are kept although the limit is 1.
TEST(PublishCapacity, WithoutADispatcherAPushNeverBlocks) {
  PublishData* publisher = nullptr;
  Network network(new FunctionNet([&](Network& n) {
                    publisher = new PublishData;
                    n.create_node(publisher, nullptr, "pub");
                  }),
                  "undriven");
  publisher->set_capacity(1);
  network.start();
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(publisher->push(data(i)));
  EXPECT_EQ(publisher->size(), 5u);
  // The publisher was never closed, yet the run ends: a node that is not driven does not keep the
  // network going.
  ASSERT_TRUE(network.wait_for(kDeadline));
}

// --- CollectData ---------------------------------------------------------------------------------

TEST(CollectSink, TakesInOrderAndIsEmptyOnceTheRunHasBeenWoundDown) {
  FeedAndCollect net;
  EXPECT_EQ(net.collector->name(), "CollectData");
  net.network.start();
  for (int i = 0; i < 100; ++i)
    net.publisher->push(data(i));
  for (int i = 0; i < 50; ++i) {
    std::optional<data> const value = net.collector->take_for(kDeadline);
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->as<int>(), i);
  }
  // Nothing more is coming for now: a timed take gives up, the run goes on.
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.collector->size() == 50; }));
  // The 50 remaining values are known to be queued, so the untimed `take` cannot block here.
  for (int i = 50; i < 100; ++i)
    ASSERT_EQ(net.collector->take()->as<int>(), i);
  // An empty result alone does not tell a pause from the end of the run; `finished` makes that
  // distinction, and is false while more may come.
  EXPECT_FALSE(net.collector->take_for(5ms).has_value());
  EXPECT_FALSE(net.collector->finished());
  net.publisher->close();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  EXPECT_TRUE(net.collector->finished());
  EXPECT_FALSE(net.collector->take().has_value());
  // Once finished, even a timeout of an hour must return at once.
  EXPECT_FALSE(net.collector->take_for(1h).has_value());
}

TEST(CollectSink, WhatIsLeftAfterTheRunIsTakenFirst) {
  FeedAndCollect net;
  net.network.start();
  for (int i = 0; i < 10; ++i)
    net.publisher->push(data(i));
  net.publisher->close();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  // The run is over but 10 values are still held. `finished` becomes true only when the run has
  // been wound down and the collector is empty as well, as the last line shows.
  EXPECT_FALSE(net.collector->finished());
  EXPECT_EQ(net.collector->size(), 10u);
  EXPECT_EQ(drain(*net.collector), iota(0, 10));
  EXPECT_TRUE(net.collector->finished());
}

TEST(CollectSink, SeveralTakersGetEveryValueExactlyOnce) {
  constexpr int kValues = 2000;
  constexpr int kTakers = 4;
  FeedAndCollect net;
  net.network.start();
  // Each thread writes only to its own vector, so no lock is needed; the vectors are read after
  // the join.
  std::vector<std::vector<int>> taken(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      while (auto value = net.collector->take())
        taken[t].push_back(value->as<int>());
    });
  }
  for (int i = 0; i < kValues; ++i)
    net.publisher->push(data(i));
  net.publisher->close();
  // The result is stored and asserted only after the join. An ASSERT here would leave the function
  // with joinable threads, and destroying those ends the process. If the run hangs, stopping it
  // releases the takers first.
  bool const ended = net.network.wait_for(kDeadline);
  if (!ended) {
    net.network.stop();
    net.network.wait();
  }
  for (std::thread& taker : takers)
    taker.join();
  ASSERT_TRUE(ended);
  std::vector<int> all;
  for (auto const& mine : taken) {
    // One taker may miss values that went to the others, but those it gets must ascend. The exact
    // set is checked below: 0 to 1999, with nothing lost and nothing doubled.
    for (std::size_t i = 1; i < mine.size(); ++i)
      EXPECT_LT(mine[i - 1], mine[i]) << "a taker saw values out of order";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, iota(0, kValues));
}

TEST(CollectSink, StopReleasesWaitingTakersOnceTheRunIsWoundDown) {
  FeedAndCollect net;
  net.network.start();
  net.publisher->push(data(1));
  net.publisher->push(data(2));
  std::atomic<int> returned{0};
  std::vector<int> values;
  std::mutex values_mutex;
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([&] {
      while (auto value = net.collector->take()) {
        std::lock_guard<std::mutex> lock(values_mutex);
        values.push_back(value->as<int>());
      }
      ++returned;
    });
  }
  // Once both values are taken, the three takers have nothing left and can only wait. That is the
  // state in which `stop` must find them.
  ASSERT_TRUE(zelk_test::wait_until([&] {
    std::lock_guard<std::mutex> lock(values_mutex);
    return values.size() == 2;
  }));
  EXPECT_EQ(returned.load(), 0) << "a taker returned while the run went on";
  net.network.stop();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  // Checked under a deadline before the join, because joining a taker that never returns would
  // hang.
  ASSERT_TRUE(zelk_test::wait_until([&] { return returned.load() == 3; }))
      << "a taker still waits after the run was wound down";
  for (std::thread& taker : takers)
    taker.join();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
  EXPECT_TRUE(net.collector->finished());
}

TEST(CollectSink, AnErrorOfANodeEndsTheCollectionToo) {
  Gate gate;
  PublishData* publisher = nullptr;
  CollectData* collector = nullptr;
  Network network(new FunctionNet([&](Network& n) {
                    publisher = new PublishData;
                    collector = new CollectData;
                    Node* pub = n.create_node(publisher, new dispatch::Repeat, "pub");
                    Node* sink = n.create_node(collector, new dispatch::TriggeredOneShot, "sink");
                    *sink << Input("INPUT", (*pub)["OUTPUT"]);
                    n.create_node(new FailWhenOpened(gate), new dispatch::OneShot, "fail");
                  }),
                  "failing");
  network.start();
  publisher->push(data(5));
  // The fallback -1 turns a missing value into a failed comparison instead of an access to an
  // empty optional.
  ASSERT_EQ(collector->take_for(kDeadline).value_or(data(-1)).as<int>(), 5);
  // Starts with a value so that finding it empty later proves that `take` returned nothing; an
  // optional that began empty would prove nothing.
  std::optional<data> late = data(-1);
  std::thread taker([&] { late = collector->take(); });
  gate.open();
  // Winding down after the error is what releases the taker, so this call has to come before the
  // join.
  EXPECT_THROW(network.wait_for(kDeadline), zelk::RuntimeError);
  taker.join();
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(collector->finished());
}

TEST(CollectSink, EveryRunStartsEmpty) {
  FeedAndCollect net;
  net.network.start();
  net.publisher->push(data(1));
  net.publisher->close();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  // The value stays behind on purpose: the next start must discard it, and the final check expects
  // only the 2.
  EXPECT_EQ(net.collector->size(), 1u);  // left untaken
  net.network.start();
  EXPECT_EQ(net.collector->size(), 0u);
  EXPECT_FALSE(net.collector->finished());
  EXPECT_FALSE(net.collector->take_for(1ms).has_value()) << "the new run has delivered nothing";
  net.publisher->push(data(2));
  net.publisher->close();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  EXPECT_EQ(drain(*net.collector), std::vector<int>{2});
}

TEST(CollectSink, ATakerThatStartsBeforeTheRunWaitsForIt) {
  FeedAndCollect net;
  std::optional<data> first;
  // It is not fixed whether `take` is called before or after `start`, and both must work. A
  // collector that has not run yet therefore must not count as finished, or the taker would return
  // empty.
  std::thread taker([&] { first = net.collector->take(); });
  net.network.start();
  net.publisher->push(data(3));
  net.publisher->close();
  ASSERT_TRUE(net.network.wait_for(kDeadline));
  // The join also makes it valid to read `first`, which the other thread writes without a lock.
  taker.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->as<int>(), 3);
}

}  // namespace
