// Dispatchers: the run loop, the firing policies, the idle rule, the status dump and how errors
// raised on a dispatcher thread reach the scheduler.
#include <zelk/dispatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/node.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>
#include <zelk/terminal.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zelk::BaseNode;
using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSource;
using zelk::DataSourceMap;
using zelk::NetworkStructure;
using zelk::NodeDef;
using zelk::dispatch::BaseDispatcher;
using zelk::dispatch::Scheduler;
using zelk_test::address_of;
using zelk_test::CountingWaker;
using zelk_test::wait_until;

// A definition that never processes; it only gives a node its definition name.
class NamedDef : public NodeDef {
 public:
  // The name passed here appears in error texts: a node "A" with the definition "NOP" is reported
  // as "NOP(A)".
  explicit NamedDef(std::string const& name) : NodeDef(name) {}
  // Not reached through ScriptedNode, whose try_process() runs the test's script instead of the
  // definition.
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
  void reset() override {}
};

// A node without proxies whose readiness and processing are scripted by the test. The scripts
// are set before the run starts and called on the dispatcher's thread.
class ScriptedNode : public BaseNode {
 public:
  // A null dispatcher is allowed; the test then attaches the node itself with add_node().
  ScriptedNode(BaseDispatcher* dispatcher, std::string const& name,
               std::string const& def_name = "NOP")
      : BaseNode(new NamedDef(def_name), dispatcher, name, zelk::_input_dataproxy_factory,
                 zelk::_output_dataproxy_factory) {}

  // Processes while `pending` is positive (one unit per call) and is ready exactly then.
  void use_pending(int n) {
    pending = n;
    // The scripts capture this, so the node must stay at one address. Testing and then
    // decrementing `pending` in two steps is enough because only the dispatcher's thread runs the
    // script.
    process = [this] {
      if (pending.load() <= 0)
        return false;
      --pending;
      return true;
    };
    ready = [this] { return pending.load() > 0; };
  }

  bool try_process() override {
    // Counted before the script runs, so inside its first firing a script already sees calls == 1.
    ++calls;
    return process();
  }
  bool is_ready() const override {
    ++ready_calls;
    return ready();
  }

  DataSource& operator[](std::string const& name) override { return *get_output(name); }
  void initialize() override {}
  void finalize() override {}
  void dump_graph(std::ostream&, bool) const override {}
  std::string get_identifier() const override { return "Scripted:" + name(); }
  NetworkStructure dump_structure() const override { return NetworkStructure(); }
  std::vector<NetworkStructure> dump_structures() const override { return {}; }

  // By default the node never processes and is never ready, so a test has to set only the script
  // it is about.
  std::function<bool()> process = [] { return false; };
  std::function<bool()> ready = [] { return false; };
  std::atomic<int> pending{0};
  std::atomic<int> calls{0};
  mutable std::atomic<int> ready_calls{0};
};

// A gate a node's firing can wait at until the test opens it (bounded, so a lost opening fails
// the test instead of hanging it).
class Gate {
 public:
  // Waiting releases the mutex, so other threads can still arrive or open the gate. After a
  // timeout the firing simply goes on, and the test's own checks show the failure.
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return open_; });
  }
  // Returns false when fewer than n arrivals were seen within the time limit, so callers assert
  // the result.
  bool wait_arrived(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The gate stays open: later arrivals find the condition already true and pass without
    // waiting.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards arrived_ and open_
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Outcome of a bounded idle wait: whether it returned in time, and the error it threw.
struct Idle {
  bool in_time;
  std::string error;
};

// Runs `wait_for_idle` on a helper thread. When it has not returned by the deadline the run is
// asked to quit (every loop then finishes, which ends the wait) and the outcome says so.
Idle wait_idle(Scheduler& scheduler, std::chrono::milliseconds deadline = 10s) {
  zelk_test::RunOutcome const outcome = zelk_test::run_with_deadline(
      [&] { scheduler.wait_for_idle(); }, [&] { scheduler.request_quit(true); }, deadline);
  // The error text comes back as a string so that a test can check it on its own thread; it is
  // meaningful only when in_time is true.
  return Idle{outcome.in_time, outcome.error};
}

// One scheduler running dispatchers the test builds by hand. The destructor ends the run.
class Harness {
 public:
  // Members are destroyed only after this body, so the threads are joined while the nodes they
  // call still exist. Tests may also call finish() themselves, so it has to work when repeated.
  ~Harness() { finish(); }

  ScriptedNode& node(BaseDispatcher* dispatcher, std::string const& name) {
    // The vector owns nodes through unique_ptr, so the returned reference and the captured this
    // pointers stay valid when the vector grows.
    nodes_.push_back(std::make_unique<ScriptedNode>(dispatcher, name));
    return *nodes_.back();
  }
  // Only remembers the dispatcher; start() hands the whole list to the scheduler again for each
  // run.
  void schedule(BaseDispatcher* dispatcher) { dispatchers_.push_back(dispatcher); }
  void start() {
    // The order matters: the scheduler is initialized first, then learns its dispatchers, and only
    // then starts their threads. After finish() the same sequence begins another run.
    scheduler.initialize();
    for (BaseDispatcher* dispatcher : dispatchers_)
      scheduler.add_dispatcher(dispatcher);
    scheduler.start_dispatchers();
  }
  void finish() {
    scheduler.request_quit(true);
    scheduler.join();
  }

  Scheduler scheduler;

 private:
  std::vector<std::unique_ptr<ScriptedNode>> nodes_;
  std::vector<BaseDispatcher*> dispatchers_;
};

std::string dump(BaseDispatcher const& dispatcher) {
  std::ostringstream text;
  dispatcher.dump_status(text);
  return text.str();
}

// --- Policies --------------------------------------------------------------------------------

struct PolicyCase {
  char const* policy;
  // A factory rather than an object, because each test needs a fresh dispatcher in its start
  // state.
  std::function<BaseDispatcher*()> make;
  bool synchronous;
  // A node with five units of work and no events from outside: the calls until the run is idle,
  // the productive passes among them, and the further calls caused by one arrival notice.
  int calls;
  int passes;
  int calls_after_event;
};

class PolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTest, PassPatternWithoutAndWithAnEvent) {
  PolicyCase const& c = GetParam();
  Harness run;
  BaseDispatcher* dispatcher = c.make();
  ScriptedNode& node = run.node(dispatcher, "N");
  node.use_pending(5);
  run.schedule(dispatcher);
  // A synchronous dispatcher asks its nodes for readiness before it runs a pass. That is why
  // TriggeredOneShot needs 5 calls for 5 units, while Repeat makes a sixth that finds nothing.
  EXPECT_EQ(dispatcher->is_synchronous(), c.synchronous);

  run.start();
  Idle idle = wait_idle(run.scheduler);
  ASSERT_TRUE(idle.in_time) << c.policy << " never became idle";
  EXPECT_EQ(node.calls.load(), c.calls) << c.policy;
  // Only productive passes are counted: Repeat has 6 calls but 5 passes, since the last call
  // returned false.
  EXPECT_EQ(dispatcher->pass_count(), static_cast<std::uint64_t>(c.passes)) << c.policy;
  EXPECT_EQ(dispatcher->get_status(), BaseDispatcher::Wait) << c.policy;

  // One notice gives different results: OneShot ignores it, TriggeredRepeat now works through its
  // five units and makes one empty call (6), and the others make one call that finds nothing.
  node.notify_data_arrival();
  idle = wait_idle(run.scheduler);
  ASSERT_TRUE(idle.in_time) << c.policy << " never became idle after the event";
  EXPECT_EQ(node.calls.load(), c.calls + c.calls_after_event) << c.policy;
}

// Repeat and TriggeredMultiShot trigger themselves after a productive pass, so the pass that
// finds the work gone is counted too; TriggeredRepeat waits for its first event and then works
// through all five units.
INSTANTIATE_TEST_SUITE_P(
    Dispatchers, PolicyTest,
    ::testing::Values(
        PolicyCase{"OneShot", [] { return new zelk::dispatch::OneShot("w"); }, false, 1, 1, 0},
        PolicyCase{"Repeat", [] { return new zelk::dispatch::Repeat("w"); }, false, 6, 5, 1},
        PolicyCase{"TriggeredRepeat", [] { return new zelk::dispatch::TriggeredRepeat("w"); },
                   false, 0, 0, 6},
        PolicyCase{"TriggeredMultiShot", [] { return new zelk::dispatch::TriggeredMultiShot("w"); },
                   true, 6, 5, 1},
        PolicyCase{"TriggeredOneShot", [] { return new zelk::dispatch::TriggeredOneShot("w"); },
                   true, 5, 5, 1},
        PolicyCase{"OfflineDispatcher", [] { return new zelk::dispatch::OfflineDispatcher("w"); },
                   true, 5, 5, 1}),
    [](::testing::TestParamInfo<PolicyCase> const& info) { return info.param.policy; });

TEST(Dispatcher, EveryVariantForwardsBothConstructors) {
  std::vector<std::unique_ptr<BaseDispatcher>> unnamed;
  unnamed.emplace_back(new zelk::dispatch::OneShot());
  unnamed.emplace_back(new zelk::dispatch::Repeat());
  unnamed.emplace_back(new zelk::dispatch::TriggeredRepeat());
  unnamed.emplace_back(new zelk::dispatch::TriggeredMultiShot());
  unnamed.emplace_back(new zelk::dispatch::TriggeredOneShot());
  unnamed.emplace_back(new zelk::dispatch::OfflineDispatcher());
  // Before any run a dispatcher has status Start, a raised loop flag and no trigger. This is
  // checked without a scheduler.
  for (auto const& d : unnamed) {
    EXPECT_EQ(d->name(), "");
    EXPECT_EQ(d->get_status(), BaseDispatcher::Start);
    EXPECT_TRUE(d->loop_flag());
    EXPECT_FALSE(d->is_triggered());
  }
  EXPECT_EQ(zelk::dispatch::OneShot("a").name(), "a");
  EXPECT_EQ(zelk::dispatch::Repeat("b").name(), "b");
  EXPECT_EQ(zelk::dispatch::TriggeredRepeat("c").name(), "c");
  EXPECT_EQ(zelk::dispatch::TriggeredMultiShot("d").name(), "d");
  EXPECT_EQ(zelk::dispatch::TriggeredOneShot("e").name(), "e");
  EXPECT_EQ(zelk::dispatch::OfflineDispatcher("f").name(), "f");
}

TEST(Dispatcher, OneShotAsksItsNodeOncePerRun) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::OneShot("once");
  ScriptedNode& node = run.node(dispatcher, "N");
  node.process = [] { return true; };
  run.schedule(dispatcher);
  // The call counter is not reset between runs, so it equals the round number only if each run
  // makes one call and the three notices add none.
  for (int round = 1; round <= 3; ++round) {
    run.start();
    ASSERT_TRUE(wait_idle(run.scheduler).in_time);
    for (int i = 0; i < 3; ++i)
      node.notify_data_arrival();
    ASSERT_TRUE(wait_idle(run.scheduler).in_time);
    // The run has to be joined before start() is called again for the next round.
    run.finish();
    EXPECT_EQ(node.calls.load(), round);
  }
}

TEST(Dispatcher, RepeatRunsWhileTheLoopFlagHoldsThenOncePerEvent) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::Repeat("repeat");
  ScriptedNode& node = run.node(dispatcher, "N");
  node.process = [] { return true; };
  run.schedule(dispatcher);
  zelk::ForwardingDataProxy condition(nullptr, "CONDITION");
  // Connects the proxy to the loop flag, so a later push(data(false)) ends the repetition.
  dispatcher->set_loop_condition(condition);

  run.start();
  // Nothing triggers it from outside: only its own re-triggering can reach many passes.
  ASSERT_TRUE(wait_until([&] { return node.calls.load() >= 100; })) << node.calls.load();
  EXPECT_FALSE(dispatcher->is_idle());

  condition.push(data(false));
  // The flag is already down when push() returns, because the pushing thread itself changes it.
  EXPECT_FALSE(dispatcher->loop_flag());
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  // Read only after the run is idle; a pass under way when the flag dropped could still raise the
  // count.
  int const settled = node.calls.load();
  for (int event = 1; event <= 3; ++event) {
    node.notify_data_arrival();
    ASSERT_TRUE(wait_idle(run.scheduler).in_time);
    EXPECT_EQ(node.calls.load(), settled + event);
  }

  // The next run starts with the flag raised again: it repeats until told otherwise.
  run.finish();
  run.start();
  EXPECT_TRUE(dispatcher->loop_flag());
  // Taken after the start, so some passes may already be included. The check needs 100 more than
  // this value, which only repetition can supply.
  int const before = node.calls.load();
  ASSERT_TRUE(wait_until([&] { return node.calls.load() >= before + 100; }))
      << "the second run does not repeat: " << node.calls.load() - before << " passes";
  // The script always reports success, so the run would never go idle unless the flag is lowered
  // again.
  condition.push(data(false));
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
}

TEST(Dispatcher, LoopConditionThatIsNotABoolFailsInThePushingThread) {
  zelk::dispatch::Repeat dispatcher("repeat");
  zelk::ForwardingDataProxy condition(nullptr, "CONDITION");
  dispatcher.set_loop_condition(condition);
  // Keeps any message that the refused value writes to std::cerr out of the test output.
  zelk_test::CaptureStream errors(std::cerr);
  // An int converts to bool through as(), so the exception shows that the condition wants an exact
  // bool. The failed push must leave the flag as it was.
  EXPECT_THROW(condition.push(data(1)), zelk::RuntimeError);
  EXPECT_TRUE(dispatcher.loop_flag());
  // The connection survives the refused push: a proper bool still takes effect.
  condition.push(data(false));
  EXPECT_FALSE(dispatcher.loop_flag());
}

TEST(Dispatcher, ThreeTriggersDuringAPassGiveOneExtraPass) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::OneShot("once");
  ScriptedNode& node = run.node(dispatcher, "N");
  Gate gate;
  node.process = [&] {
    // Only the first firing stops at the gate; the extra pass must run through, or the test would
    // not become idle.
    if (node.calls.load() == 1)
      gate.arrive_and_wait();
    return true;
  };
  run.schedule(dispatcher);
  run.start();
  // Makes sure the pass has begun, so all three triggers fall within it.
  ASSERT_TRUE(gate.wait_arrived(1));
  for (int i = 0; i < 3; ++i)
    dispatcher->trigger();
  // The node is held at the gate while the dump is taken, so the Running status and the pending
  // trigger cannot change meanwhile.
  std::string const running = dump(*dispatcher);
  EXPECT_NE(running.find("status=1(Running), triggered=1, (tr,), nodes=["), std::string::npos)
      << running;
  gate.open();
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  // The trigger is a flag and not a counter: the first firing plus one for all three triggers
  // gives 2.
  EXPECT_EQ(node.calls.load(), 2);
  EXPECT_EQ(dispatcher->pass_count(), 2u);
}

// Counts the end-of-pass hook of a dispatcher that drives no nodes.
class CountingOneShot : public zelk::dispatch::OneShot {
 public:
  using OneShot::OneShot;
  // The counters are raised before the base hook runs, so they are up to date by the time that
  // hook has done its work.
  void hook_end(bool processed) override {
    if (processed)
      ++productive;
    ++ends;
    OneShot::hook_end(processed);
  }
  std::atomic<int> ends{0};
  std::atomic<int> productive{0};
};

TEST(Dispatcher, WithoutNodesEveryPassEndsUnprocessedAndIdles) {
  Harness run;
  // The dispatcher lives on the stack and is destroyed before the harness, so finish() below must
  // join its thread first.
  CountingOneShot dispatcher("empty");
  run.schedule(&dispatcher);
  run.start();
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  EXPECT_EQ(dispatcher.ends.load(), 1);
  EXPECT_TRUE(dispatcher.is_idle());
  EXPECT_EQ(dispatcher.get_status(), BaseDispatcher::Wait);
  dispatcher.trigger();
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  // A bare trigger gives a second pass, since a OneShot with no nodes still runs its loop and its
  // end hook; with nothing to process, no pass counts as productive.
  EXPECT_EQ(dispatcher.ends.load(), 2);
  EXPECT_EQ(dispatcher.productive.load(), 0);
  EXPECT_EQ(dispatcher.pass_count(), 0u);
  run.finish();
  EXPECT_EQ(dispatcher.get_status(), BaseDispatcher::Finished);
}

TEST(Dispatcher, SynchronousLoopAsksEveryNodeForReadiness) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::TriggeredOneShot("sync");
  ScriptedNode& first = run.node(dispatcher, "A");
  // Created without a dispatcher and then added by hand, which puts two nodes on one dispatcher in
  // a known order.
  ScriptedNode& second = run.node(nullptr, "B");
  dispatcher->add_node(&second);
  first.use_pending(1);
  run.schedule(dispatcher);
  run.start();
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  // The first node was ready before the first pass, yet the second was asked as well.
  EXPECT_EQ(first.ready_calls.load(), second.ready_calls.load());
  // At least two rounds of questions are needed: one that finds A ready and one after the pass
  // that finds nobody ready.
  EXPECT_GE(second.ready_calls.load(), 2);
  EXPECT_EQ(first.calls.load(), 1);
  // B is never ready but is still called once, because a pass calls every node as soon as any of
  // them is ready.
  EXPECT_EQ(second.calls.load(), 1);
}

TEST(Dispatcher, TriggersBeforeInitializeDoNotCount) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::TriggeredRepeat("late");
  ScriptedNode& node = run.node(dispatcher, "N");
  node.process = [] { return false; };
  run.schedule(dispatcher);
  // The trigger is visible at once but is dropped when the run is set up. TriggeredRepeat works
  // only after an event, so a surviving trigger would show up as a call.
  dispatcher->trigger();
  EXPECT_TRUE(dispatcher->is_triggered());
  run.start();
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  EXPECT_EQ(node.calls.load(), 0);
}

// --- Idle rule and the watched queue ---------------------------------------------------------

TEST(Dispatcher, ProducerBlockedOnAFullQueueIsIdleUntilReleased) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::OneShot("producer");
  ScriptedNode& node = run.node(dispatcher, "P");
  // Both windows and the extra window are 0: the queue takes two values, the third push waits.
  zelk::QueueingDataProxy queue(nullptr, "Q");
  // Set only after the third push has returned, so it tells a blocked producer from one that got
  // through.
  std::atomic<bool> pushed{false};
  node.process = [&] {
    for (int i = 0; i < 3; ++i)
      queue.push(data(i));
    pushed = true;
    return true;
  };
  run.schedule(dispatcher);
  run.start();

  ASSERT_TRUE(wait_idle(run.scheduler).in_time) << "a blocked producer must count as idle";
  EXPECT_FALSE(pushed.load());
  // The status remains Running because the node is still inside its firing; the dispatcher counts
  // as idle because of the full queue it is waiting on.
  EXPECT_EQ(dispatcher->get_status(), BaseDispatcher::Running);
  EXPECT_EQ(dispatcher->watched_queue(), &queue);
  EXPECT_TRUE(dispatcher->is_idle());
  std::string const blocked = dump(*dispatcher);
  EXPECT_NE(blocked.find("status=1(Running), triggered=0, (qu,id,), nodes=["), std::string::npos)
      << blocked;

  // Makes room for the third value: two held, one taken and one added leave two.
  queue.pop();
  // Must come before the idle wait. Right after the pop the dispatcher may still look blocked and
  // idle, and the checks below would run too early.
  ASSERT_TRUE(wait_until([&] { return pushed.load(); }));
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  EXPECT_EQ(dispatcher->watched_queue(), nullptr);
  EXPECT_EQ(dispatcher->get_status(), BaseDispatcher::Wait);
  EXPECT_EQ(queue.size(), 2u);
}

TEST(Dispatcher, PendingTriggerKeepsAWaitingDispatcherBusy) {
  zelk::dispatch::TriggeredOneShot dispatcher("d");
  Scheduler scheduler;
  // No thread is started here; the statuses are set by hand to test the idle rule alone.
  dispatcher.initialize(scheduler);
  dispatcher.set_status(BaseDispatcher::Wait);
  EXPECT_TRUE(dispatcher.is_idle());
  dispatcher.trigger();
  EXPECT_FALSE(dispatcher.is_idle());
  dispatcher.set_status(BaseDispatcher::Finished);
  // Finished counts as idle even though the trigger from above is still pending, while Start is
  // never idle because the first pass is still to come.
  EXPECT_TRUE(dispatcher.is_idle());
  dispatcher.set_status(BaseDispatcher::Start);
  EXPECT_FALSE(dispatcher.is_idle());
}

// --- Status dump -----------------------------------------------------------------------------

TEST(DispatcherDump, WaitingFinishedAndFinalizedFlagGroups) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::TriggeredOneShot("dumped");
  run.node(dispatcher, "A");
  run.schedule(dispatcher);
  run.start();
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  // The address is part of the dump, so the expected text is built at run time.
  std::string const head = "dispatcher[" + address_of(dispatcher) + "]: count=0, ";
  EXPECT_EQ(dump(*dispatcher), head + "status=2(Wait), triggered=0, (sw,id,), nodes=[\n  A:\n]\n");

  run.finish();
  EXPECT_EQ(dump(*dispatcher),
            head + "status=3(Finished), triggered=0, (sf,id,), nodes=[\n  A:\n]\n");

  dispatcher->finalize();
  EXPECT_EQ(dump(*dispatcher), head + "status=5(\?\?\?), triggered=0, (), nodes=[\n  A:\n]\n");
}

TEST(DispatcherDump, ListsEveryNodeWithItsProxies) {
  class Terminals : public NodeDef {
   public:
    // IN_B is declared before IN_A, yet the dump lists IN_A first: terminals appear by name and
    // not in declaration order.
    Terminals() : NodeDef("T") {
      *this << zelk::Terminal::in("IN_B", "") << zelk::Terminal::in("IN_A", "");
      *this >> zelk::Terminal::out("OUT", "");
    }
    bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
    void reset() override {}
  };
  auto* dispatcher = new zelk::dispatch::OneShot("dumped");
  zelk::Node first(new Terminals(), dispatcher, "first");
  zelk::Node second(new Terminals(), nullptr, "second");
  dispatcher->add_node(&second);

  // Takes each proxy's text from the proxy itself, so this test fixes the layout around the
  // entries and not their content.
  auto proxy = [](zelk::DataProxyMap& map, std::string const& name) {
    std::ostringstream text;
    map.query(name)->dump(text);
    return text.str();
  };
  auto block = [&](zelk::Node& node) {
    return "  " + node.name() + ":\n" + "    i: IN_A: " + proxy(node.input_map(), "IN_A") + "\n" +
           "    i: IN_B: " + proxy(node.input_map(), "IN_B") + "\n" +
           "    o: OUT: " + proxy(node.output_map(), "OUT") + "\n";
  };
  EXPECT_EQ(dump(*dispatcher), "dispatcher[" + address_of(dispatcher) +
                                   "]: count=0, status=0(Start), triggered=0, (), nodes=[\n" +
                                   block(first) + ", " + block(second) + "]\n");
}

// --- Errors ----------------------------------------------------------------------------------

// A host definition named NOP whose firing throws "boom".
class Boom : public NodeDef {
 public:
  // Uses the same definition name as ScriptedNode, so both kinds of node give errors of the form
  // "NOP(node)".
  Boom() : NodeDef("NOP") {}
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override {
    throw std::runtime_error("boom");
  }
  void reset() override {}
};

TEST(DispatcherErrors, NodeErrorIsWrappedAndLaterNodesOfThePassAreNotAsked) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::OneShot("worker");
  // This node is destroyed before the harness, so the run must be finished within the test body.
  zelk::Node thrower(new Boom(), dispatcher, "NOP_1");
  ScriptedNode& later = run.node(nullptr, "later");
  // Added after the thrower, so it comes later in the same pass and shows that the error ends that
  // pass.
  dispatcher->add_node(&later);
  run.schedule(dispatcher);
  run.start();
  Idle const idle = wait_idle(run.scheduler);
  ASSERT_TRUE(idle.in_time);
  EXPECT_EQ(idle.error, "Exception in NOP(NOP_1): boom");
  EXPECT_EQ(later.calls.load(), 0);
  EXPECT_TRUE(run.scheduler.to_quit());
  run.finish();
  EXPECT_EQ(dispatcher->get_status(), BaseDispatcher::Finished);
  // The error was already thrown by the idle wait, and it still stays in the scheduler's list
  // after the join.
  ASSERT_EQ(run.scheduler.errors().size(), 1u);
}

TEST(DispatcherErrors, FirstOfTwoErrorsIsThrownAndBothAreListed) {
  Harness run;
  auto* first = new zelk::dispatch::OneShot("first");
  auto* second = new zelk::dispatch::OneShot("second");
  ScriptedNode& a = run.node(first, "A");
  ScriptedNode& b = run.node(second, "B");
  // Both nodes are inside their firing before the first error; the second error comes only
  // after the first one has stopped the run.
  std::atomic<bool> b_entered{false};
  a.process = [&]() -> bool {
    // On a timeout the script returns false instead of throwing, so a broken order shows as a
    // missing error.
    if (!wait_until([&] { return b_entered.load(); }))
      return false;
    throw std::runtime_error("first");
  };
  b.process = [&]() -> bool {
    b_entered = true;
    // The quit request follows from the first error, which fixes the order of the two exceptions
    // without sleeping.
    if (!wait_until([&] { return run.scheduler.to_quit(); }))
      return false;
    throw std::runtime_error("second");
  };
  run.schedule(first);
  run.schedule(second);
  run.start();
  Idle const idle = wait_idle(run.scheduler);
  ASSERT_TRUE(idle.in_time);
  EXPECT_EQ(idle.error, "Exception in NOP(A): first");
  // The second error may be raised after the idle wait has returned, so the list is read only
  // after the threads are joined.
  run.finish();
  ASSERT_EQ(run.scheduler.errors().size(), 2u);
  EXPECT_STREQ(run.scheduler.errors().back().what(), "Exception in NOP(B): second");
}

// A OneShot whose hooks can be made to throw.
class ThrowingHooks : public zelk::dispatch::OneShot {
 public:
  using OneShot::OneShot;
  void hook_initial() override {
    OneShot::hook_initial();
    // An empty std::function throws when called, so each hook tests it first; hooks that a case
    // leaves unarmed do nothing extra.
    if (initial)
      initial();
  }
  void hook_start() override {
    if (start)
      start();
  }
  void hook_final() override {
    if (final)
      final();
  }
  std::function<void()> initial;
  std::function<void()> start;
  std::function<void()> final;
};

struct ErrorCase {
  // Also used as the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  char const* label;
  // Arms one failure on the dispatcher or on its node.
  std::function<void(ThrowingHooks&, ScriptedNode&)> arm;
  char const* expected;
};

class DispatcherErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DispatcherErrorTest, IsReportedAndEndsTheRun) {
  ErrorCase const& c = GetParam();
  Harness run;
  auto* dispatcher = new ThrowingHooks("worker");
  ScriptedNode& node = run.node(dispatcher, "N_1");
  node.process = [] { return true; };
  // Arming comes before the start, because the hooks and the script are read on the dispatcher's
  // thread without a lock.
  c.arm(*dispatcher, node);
  run.schedule(dispatcher);
  run.start();
  Idle const idle = wait_idle(run.scheduler);
  ASSERT_TRUE(idle.in_time) << c.label;
  EXPECT_EQ(idle.error, c.expected) << c.label;
  // The idle wait can return while the dispatcher is still winding down, so the final status is
  // awaited instead of being checked at once.
  EXPECT_TRUE(wait_until([&] { return dispatcher->get_status() == BaseDispatcher::Finished; }))
      << c.label;
}

// The cases show who is named: a failing node gives definition and node name, a failing hook gives
// "dispatcher(worker)". In the last case two errors occur, and the one raised first, by the node,
// is reported.
INSTANTIATE_TEST_SUITE_P(
    Dispatchers, DispatcherErrorTest,
    ::testing::Values(
        ErrorCase{"NonStandardFromNode",
                  [](ThrowingHooks&, ScriptedNode& n) { n.process = []() -> bool { throw 42; }; },
                  "Exception in NOP(N_1): unknown exception"},
        ErrorCase{"StandardFromHook",
                  [](ThrowingHooks& d, ScriptedNode&) {
                    d.start = [] { throw std::logic_error("hook"); };
                  },
                  "Exception in dispatcher(worker): hook"},
        ErrorCase{"NonStandardFromInitialHook",
                  [](ThrowingHooks& d, ScriptedNode&) { d.initial = [] { throw 'x'; }; },
                  "Exception in dispatcher(worker): unknown exception"},
        ErrorCase{"FromFinalHookAfterANodeError",
                  [](ThrowingHooks& d, ScriptedNode& n) {
                    n.process = []() -> bool { throw std::runtime_error("node"); };
                    d.final = [] { throw std::runtime_error("final"); };
                  },
                  "Exception in NOP(N_1): node"}),
    [](::testing::TestParamInfo<ErrorCase> const& info) { return info.param.label; });

TEST(DispatcherErrors, ReadinessErrorNamesTheNode) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::TriggeredOneShot("sync");
  ScriptedNode& node = run.node(dispatcher, "R_1");
  // A synchronous dispatcher asks for readiness outside any firing; the error must still name the
  // node, and try_process() must not be called.
  node.ready = []() -> bool { throw std::runtime_error("not ready"); };
  run.schedule(dispatcher);
  run.start();
  Idle const idle = wait_idle(run.scheduler);
  ASSERT_TRUE(idle.in_time);
  EXPECT_EQ(idle.error, "Exception in NOP(R_1): not ready");
  EXPECT_EQ(node.calls.load(), 0);
}

// --- Quit ------------------------------------------------------------------------------------

TEST(DispatcherQuit, ReleasesProducersBlockedOnItsQueuesAndTellsTheWaker) {
  class Input : public NodeDef {
   public:
    Input() : NodeDef("In") { *this << zelk::Terminal::in("INPUT", ""); }
    bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
    void reset() override {}
  };
  // This dispatcher is never started; the test calls request_quit() on it directly.
  auto* dispatcher = new zelk::dispatch::OneShot("consumer");
  zelk::Node consumer(new Input(), dispatcher, "C");
  auto* queue = dynamic_cast<zelk::QueueingDataProxy*>(consumer.get_input_proxy("INPUT"));
  ASSERT_NE(queue, nullptr);
  // Two values fill the queue, so a further push has to wait until the quit releases it.
  queue->push(data(1));
  queue->push(data(2));
  // Nothing waits for the producer to block, so its push may come before or after the quit
  // request. Either way it must return and leave 3 values.
  std::thread producer([&] { queue->push(data(3)); });
  CountingWaker waker;
  dispatcher->set_quit_waker(&waker);
  dispatcher->request_quit();
  producer.join();
  EXPECT_EQ(queue->size(), 3u);
  EXPECT_EQ(waker.wakes.load(), 1);
  // Detaches the waker before it goes out of scope; the second request must then leave its count
  // at 1.
  dispatcher->set_quit_waker(nullptr);
  dispatcher->request_quit();
  EXPECT_EQ(waker.wakes.load(), 1);
}

TEST(DispatcherQuit, CurrentDispatcherIsSetOnlyOnItsOwnThread) {
  Harness run;
  auto* dispatcher = new zelk::dispatch::OneShot("own");
  ScriptedNode& node = run.node(dispatcher, "N");
  // Written on the dispatcher's thread and read on the test's thread, hence atomic.
  std::atomic<BaseDispatcher*> seen{nullptr};
  node.process = [&] {
    seen = zelk::dispatch::_dispatcher;
    return true;
  };
  run.schedule(dispatcher);
  run.start();
  ASSERT_TRUE(wait_idle(run.scheduler).in_time);
  EXPECT_EQ(seen.load(), dispatcher);
  // The same name reads as null here, since the test's thread runs no dispatcher: each thread sees
  // its own pointer.
  EXPECT_EQ(zelk::dispatch::_dispatcher, nullptr);
}

}  // namespace
