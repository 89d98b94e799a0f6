// The fan-out proxy at node outputs and network boundaries: delivery to every downstream sink,
// polling while several are full, delegation of reads to the upstream, its notices and dump; and
// the value path that allocates nothing.
#include <zelk/forwarding-dataproxy.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>

#include "node_fixtures.h"
#include "test_support.h"

// Counts the allocations a thread makes while its counting flag is set.
namespace {
// The flag and the counter are per thread, so allocations made by other threads do not disturb a
// measurement. A test zeroes the counter, sets the flag, runs the measured code and clears the
// flag before its first check.
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

// The request is counted before it is served, so one that ends in `bad_alloc` counts too.
void* counted_malloc(std::size_t size) {
  if (t_counting)
    ++t_allocations;
  // `malloc(0)` may return null, which would be taken for exhaustion here, while `operator new`
  // has to give a non-null pointer even for zero bytes; a request for 0 bytes therefore asks for
  // 1.
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
}  // namespace

// Replacing the global operators takes effect program-wide, so library code that uses plain `new`
// is counted along with the test's own. The definitions have to stand outside any namespace.
// Over-aligned allocations use other overloads and direct calls of `malloc` bypass these, so
// neither is counted.
void* operator new(std::size_t size) {
  return counted_malloc(size);
}
void* operator new[](std::size_t size) {
  return counted_malloc(size);
}
// The operators above take their memory from `malloc`, so it has to go back through `free`. `free`
// accepts null, so deleting a null pointer needs no check here.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The compiler may pick the sized forms where it knows the object's size. `malloc` keeps its own
// record of the block, so the size goes unused.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using zelk::data;
using zelk::DataSink;
using zelk::DataSource;
using zelk::ForwardingDataProxy;
using zelk::FunctionalDataSink;
using zelk::QueueingDataProxy;
using zelk_test::dump_of;
using zelk_test::ProbeDispatcher;
using zelk_test::ProbeNode;
using zelk_test::Producer;
using zelk_test::text_of_error;
using zelk_test::wait_until;

// A sink that stays full until it is closed or asked to quit, and counts how often the fan-out
// asked for its readiness (which shows that the producer is polling).
class GateSink : public DataSink {
 public:
  GateSink() : DataSink(nullptr, "GATE") {}
  void clear() override {}
  void set_look_window(long, long) override {}
  std::pair<long, long> get_look_window() const override { return {0, 0}; }
  void set_delay(std::size_t) override {}
  // The question is counted before it is answered, so once `asked` reaches 2 with the gate shut,
  // the fan-out has come back for a second look after a refusal.
  bool is_sink_ready() const override {
    ++asked;
    return open.load();
  }
  bool is_sink_closed() const override { return closed.load(); }
  // Takes a value even while the gate is shut and returns at once, so a push that skipped the
  // readiness question shows up as `received` 1 with `asked` 0.
  void push(data const&) override { ++received; }
  // Sets both flags: `closed` reports the end, and `open` lets a producer that polls for readiness
  // get a yes. Without the second, the polling would go on after the close.
  void close() override {
    closed.store(true);
    open.store(true);
  }
  // Opens the gate but leaves `closed` as it was: a quit frees a waiting producer without marking
  // the sink closed.
  void request_quit() override { open.store(true); }
  void notify_receive_data() override {}

  // Mutable because the const readiness query counts itself, and atomic because the producer's
  // side writes it while the test reads it.
  mutable std::atomic<int> asked{0};
  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};
  std::atomic<int> received{0};
};

// Asks for readiness before each push, so it stops at a full queue instead of blocking in it. With
// the default windows it leaves 2 values, on which the expected sizes further down are built. A
// queue that stays ready, as one does after close or quit, would keep the loop going without end.
void fill(QueueingDataProxy& queue) {
  while (queue.is_sink_ready())
    queue.push(data(0));
}

// --- fan-out ----------------------------------------------------------------------------------

TEST(ForwardingPush, WithoutSinksTheValueIsDropped) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  out.push(data(1));
  // Both answers are taken over all sinks, so with none connected they are true together. The dump
  // ends after its comma because no sink entry follows.
  EXPECT_TRUE(out.is_sink_ready());
  EXPECT_TRUE(out.is_sink_closed());
  EXPECT_EQ(dump_of(out), "forward: is-sink-ready=1, ");
}

TEST(ForwardingPush, EverySinkReceivesOneHandleToTheSameValue) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy a(nullptr, "A");
  QueueingDataProxy b(nullptr, "B");
  std::vector<data> called;
  // The callback keeps a handle of its own, so the functional sink can be compared below in the
  // same way as the two queues.
  FunctionalDataSink f([&](data const& v) { called.push_back(v); });
  for (DataSink* sink : std::vector<DataSink*>{&a, &b, &f})
    out.connect_to(sink);

  data value(std::string("shared"));
  out.push(value);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(called.size(), 1u);
  // Equal holder pointers prove that the sinks share one stored string; comparing the text would
  // also pass if the string had been copied.
  EXPECT_EQ(a.last().get_holder(), value.get_holder());
  EXPECT_EQ(b.last().get_holder(), value.get_holder());
  EXPECT_EQ(called[0].get_holder(), value.get_holder());
}

TEST(ForwardingPush, SingleSinkIsPushedWithoutAskingReadiness) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  GateSink gate;
  out.connect_to(&gate);
  // The gate is shut, yet this returns: with a single sink there is no order of delivery to
  // choose, so any waiting is left to that sink's own push, and `GateSink` does not wait.
  out.push(data(1));
  EXPECT_EQ(gate.received.load(), 1);
  EXPECT_EQ(gate.asked.load(), 0);
}

TEST(ForwardingPush, WideFanOutReachesEverySinkOnce) {
  constexpr int kSinks = 40;  // beyond the on-stack pending set
  ForwardingDataProxy out(nullptr, "OUTPUT");
  std::vector<std::unique_ptr<QueueingDataProxy>> queues;
  for (int k = 0; k < kSinks; ++k) {
    // The proxy is given raw pointers. Holding the queues by `unique_ptr` keeps their addresses
    // fixed while the vector grows.
    queues.push_back(std::make_unique<QueueingDataProxy>(nullptr, "Q" + std::to_string(k)));
    out.connect_to(queues.back().get());
  }
  out.push(data(1));
  out.push(data(2));
  for (auto const& q : queues) {
    ASSERT_EQ(q->size(), 2u) << q->name();
    // `last()` reads the front of the queue, the oldest value not yet popped, so after pushes of 1
    // and 2 it is 1.
    EXPECT_EQ(q->last().cast<int>(), 1);
  }
}

// One of two sinks is full: the other receives the value first, then the producer waits inside
// the full one until it is released.
struct FullSinkCase {
  // Becomes part of the test's name, so it may hold letters, digits and underscores but no spaces.
  char const* name;
  // Runs on the test's thread while the producer is blocked. It gets both proxies because the pop
  // acts on the queue, the quit and the close on the fan-out.
  std::function<void(QueueingDataProxy&, ForwardingDataProxy&)> release;
  // The number of values in the full queue once the blocked push has gone through.
  std::size_t full_size_after;
};

class ForwardingOneFullSink : public ::testing::TestWithParam<FullSinkCase> {};

TEST_P(ForwardingOneFullSink, ProducerWaitsInTheFullSinkAfterTheOtherReceived) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy full(nullptr, "FULL");
  QueueingDataProxy free(nullptr, "FREE");
  // The full sink is connected first on purpose: a fan-out that served its sinks in connection
  // order would block here before the free one had its value.
  out.connect_to(&full);
  out.connect_to(&free);
  fill(full);
  ProbeDispatcher probe;
  {
    Producer producer(probe, out, [&] { out.push(data(7)); });
    // Seeing `full` as the watched queue shows that the producer is waiting inside that queue and
    // is not merely slow to start, so the checks that follow do not race with its delivery to
    // `free`.
    ASSERT_TRUE(wait_until([&] { return probe.watched_queue() == &full; }))
        << "the producer never blocked in the full sink";
    EXPECT_EQ(free.size(), 1u) << "the ready sink must have the value before the producer waits";
    EXPECT_EQ(free.last().cast<int>(), 7);
    EXPECT_FALSE(producer.done());

    GetParam().release(full, out);
    ASSERT_TRUE(wait_until([&] { return producer.done(); })) << "the producer stayed blocked";
  }
  // Still 1 after the release: the value must not be delivered a second time to the sink that
  // already had it.
  EXPECT_EQ(free.size(), 1u);
  EXPECT_EQ(full.size(), GetParam().full_size_after);
}

// The full queue starts with 2 values. A pop leaves 1 and the blocked push makes it 2 again; quit
// and close end the wait without removing anything, so the push makes 2 + 1 = 3.
INSTANTIATE_TEST_SUITE_P(
    Releasers, ForwardingOneFullSink,
    ::testing::Values(
        FullSinkCase{"pop", [](QueueingDataProxy& q, ForwardingDataProxy&) { q.pop(); }, 2},
        FullSinkCase{"quit", [](QueueingDataProxy&, ForwardingDataProxy& f) { f.request_quit(); },
                     3},
        FullSinkCase{"close", [](QueueingDataProxy&, ForwardingDataProxy& f) { f.close(); }, 3}),
    [](::testing::TestParamInfo<FullSinkCase> const& info) { return info.param.name; });

// Two full sinks keep the producer polling; once the run is stopped (quit) or the consumers
// close, both sinks report ready, receive the value and the producer returns.
class ForwardingAllFull : public ::testing::TestWithParam<bool> {};

TEST_P(ForwardingAllFull, PollingProducerReturnsWhenReleased) {
  bool const quit = GetParam();
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy full(nullptr, "FULL");
  GateSink gate;
  out.connect_to(&full);
  // With both sinks full there is no last remaining sink to wait in, so the producer has to keep
  // asking both. The gate's counter makes that visible.
  out.connect_to(&gate);
  fill(full);
  ProbeDispatcher probe;
  {
    Producer producer(probe, out, [&] { out.push(data(7)); });
    ASSERT_TRUE(wait_until([&] { return gate.asked.load() >= 2; }))
        << "the producer is not polling";
    EXPECT_FALSE(producer.done());
    EXPECT_EQ(gate.received.load(), 0);
    // Either release is sent to `out` alone, so the producer can return only if the proxy passes
    // it on to its sinks.
    if (quit) {
      out.request_quit();
    } else {
      out.close();
    }
    ASSERT_TRUE(wait_until([&] { return producer.done(); })) << "the producer kept polling";
  }
  EXPECT_EQ(gate.received.load(), 1);
  // Nothing was popped, so the queue holds its 2 values plus the one pushed on release.
  EXPECT_EQ(full.size(), 3u);
  EXPECT_EQ(probe.watched_queue(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(QuitOrClose, ForwardingAllFull, ::testing::Bool(),
                         [](::testing::TestParamInfo<bool> const& info) {
                           return info.param ? "quit" : "close";
                         });

TEST(ForwardingFanOut, WindowsDelayAndCloseReachEverySink) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy upstream(nullptr, "UP");
  QueueingDataProxy a(nullptr, "A");
  QueueingDataProxy b(nullptr, "B");
  out.connect_from(&upstream);
  out.connect_to(&a);
  out.connect_to(&b);
  // Set on the upstream itself, so that its (1, 1) differs from the (2, 3) sent through `out` and
  // the getters show which end has answered.
  upstream.set_look_window(1, 1);

  out.set_look_window(2, 3);
  EXPECT_EQ(a.get_look_window(), (std::pair<long, long>(2, 3)));
  EXPECT_EQ(b.get_look_window(), (std::pair<long, long>(2, 3)));
  EXPECT_EQ(out.get_look_window(), (std::pair<long, long>(1, 1))) << "answered by the upstream";

  out.set_delay(4);
  // The 9 is the window 2 + 3 plus the delay 4. The 2 of `out` is the upstream's window 1 + 1,
  // which the delay sent downstream leaves alone.
  EXPECT_EQ(a.get_delay(), 9u);
  EXPECT_EQ(out.get_delay(), 2u) << "answered by the upstream";

  EXPECT_TRUE(out.is_sink_ready());
  // One full sink is enough to make the fan-out not ready, although `b` still has room.
  fill(a);
  EXPECT_FALSE(out.is_sink_ready());

  a.close();
  EXPECT_FALSE(out.is_sink_closed()) << "closed only when every sink is";
  out.close();
  EXPECT_TRUE(out.is_sink_closed());
  EXPECT_TRUE(b.is_sink_closed());
}

// --- delegation and fixed answers -------------------------------------------------------------

TEST(ForwardingDelegation, WithoutUpstream) {
  ForwardingDataProxy in(nullptr, "INPUT");
  std::string const no_data =
      "ForwardingDataProxy: Tried to retrieve data from data-proxy without upstream";
  // `call` discards what the method returns, so that methods of different result types fit into
  // one table; `what` names the entry in a failure message.
  struct Case {
    char const* what;
    std::function<void()> call;
    std::string error;
  };
  Case const cases[] = {
      {"last", [&] { in.last(); }, no_data},
      {"at", [&] { in.at(0); }, no_data},
      {"relative", [&] { in.relative(0); }, no_data},
      {"window", [&] { in.window(0, 1); }, no_data},
      {"get_delay", [&] { in.get_delay(); },
       "ForwardingDataProxy: Tried to retrieve delay from data-proxy without upstream"},
      {"get_look_window", [&] { in.get_look_window(); },
       "ForwardingDataProxy::set_window: Window operation not supported"},
      {"is_synchronous", [&] { in.is_synchronous(); },
       "ForwardingDataProxy::is_synchronous: no upstream"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of_error(c.call), c.error) << c.what;
  // Availability is a question and not a read, so without an upstream it answers false instead of
  // raising an error.
  EXPECT_FALSE(in.is_available_at(0));
}

TEST(ForwardingDelegation, ReadsAreAnsweredByTheUpstream) {
  ForwardingDataProxy in(nullptr, "INPUT");
  QueueingDataProxy upstream(nullptr, "UP");
  in.connect_from(&upstream);
  upstream.set_look_window(1, 1);
  // A queue starts out synchronous, so reading false through `in` shows that the answer comes from
  // the upstream.
  upstream.set_synchronous(false);
  for (int v : {10, 11, 12})
    upstream.push(data(v));

  // Nothing has been popped, so absolute and relative positions agree: 0 is the front value 10 and
  // 1 is 11. The window from 0 to 1 excludes its end and holds one value.
  EXPECT_EQ(in.last().cast<int>(), 10);
  EXPECT_EQ(in.at(1).cast<int>(), 11);
  EXPECT_EQ(in.relative(1).cast<int>(), 11);
  EXPECT_EQ(in.window(0, 1).size(), 1u);
  EXPECT_EQ(in.get_delay(), 2u);
  EXPECT_FALSE(in.is_synchronous());
  EXPECT_TRUE(in.is_available_at(0));
  EXPECT_FALSE(in.is_available_at(1)) << "the upstream's exclusive bound";
}

TEST(ForwardingFixed, AnswersThatNeverChange) {
  ForwardingDataProxy p(nullptr, "P");
  QueueingDataProxy upstream(nullptr, "UP");
  p.connect_from(&upstream);
  // One value is left waiting in the upstream, so a pop or a clear that was wrongly passed on
  // would show as size 0.
  upstream.push(data(1));

  EXPECT_EQ(text_of_error([&] { p.pop(); }),
            "ForwardingDataProxy: Tried to pop data from data-proxy without queue");
  EXPECT_EQ(text_of_error([&] { p.set_extra_window(1); }),
            "ForwardingDataProxy::set_extra_window: Window operation not supported");
  EXPECT_EQ(text_of_error([&] { p.set_static(data(1)); }),
            "ForwardingDataProxy: Static value not supported.");
  EXPECT_EQ(upstream.size(), 1u) << "pop must not reach the upstream";
  static_cast<DataSink&>(p).clear();
  p.set_synchronous(false);
  EXPECT_TRUE(upstream.is_synchronous());
  EXPECT_EQ(upstream.size(), 1u);
  EXPECT_FALSE(p.is_static());
  // The upstream holds a value and has not been closed, yet the proxy answers "not ready" and
  // "closed". These are constants, so a caller cannot learn the upstream's state from them.
  EXPECT_FALSE(p.is_source_ready());
  EXPECT_TRUE(p.is_connected());
  EXPECT_TRUE(p.is_source_closed());
}

// --- notices and dump -------------------------------------------------------------------------

TEST(ForwardingNotices, ReceiveGoesToOwnerAndEverySink) {
  ProbeNode owner("P");
  ProbeNode consumer("C");
  ForwardingDataProxy out(&owner, "OUTPUT");
  QueueingDataProxy a(&consumer, "A");
  QueueingDataProxy b(&consumer, "B");
  out.connect_to(&a);
  out.connect_to(&b);
  // The owner counts the notice as a vacancy, while the two queues pass it to the consumer they
  // share as arrivals, hence 1 and 2.
  out.notify_receive_data();
  EXPECT_EQ(owner.vacancies.load(), 1);
  EXPECT_EQ(consumer.arrivals.load(), 2);

  out.push(data(1));
  EXPECT_EQ(consumer.arrivals.load(), 4) << "each queue announces its own arrival";
  EXPECT_EQ(owner.vacancies.load(), 1) << "push itself sends no notice";
}

TEST(ForwardingNotices, SendGoesToOwnerThenUpstream) {
  ProbeNode owner("P");
  ProbeNode far("F");
  QueueingDataProxy upstream(&far, "UP");

  ForwardingDataProxy both(&owner, "B");
  both.connect_from(&upstream);
  both.notify_send_data();
  EXPECT_EQ(owner.vacancies.load(), 1);
  EXPECT_EQ(far.vacancies.load(), 1);

  // An owner is enough: without an upstream the notice ends there and raises no error.
  ForwardingDataProxy owned(&owner, "O");
  EXPECT_NO_THROW(owned.notify_send_data());
  EXPECT_EQ(owner.vacancies.load(), 2);

  ForwardingDataProxy forwarded(nullptr, "U");
  QueueingDataProxy up2(&far, "UP2");
  forwarded.connect_from(&up2);
  forwarded.notify_send_data();
  EXPECT_EQ(far.vacancies.load(), 2);

  // With neither owner nor upstream there is nobody to notify, the one combination of the four
  // that raises an error.
  ForwardingDataProxy orphan(nullptr, "N");
  EXPECT_EQ(text_of_error([&] { orphan.notify_send_data(); }),
            "ForwardingDataProxy: Tried to notify without upstream");
}

TEST(ForwardingDump, NamesEachSinkByOwnerAndReadiness) {
  ProbeNode consumer("C");
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy a(&consumer, "A");
  QueueingDataProxy b(&consumer, "B");
  // This sink has neither owner nor name, so nothing stands between the dot and the equals sign of
  // its entry "(no node).=ready".
  FunctionalDataSink loop([](data const&) {});
  out.connect_to(&a);
  out.connect_to(&b);
  out.connect_to(&loop);
  EXPECT_EQ(dump_of(out), "forward: is-sink-ready=1, C.A=ready, C.B=ready, (no node).=ready");
  fill(b);
  EXPECT_EQ(dump_of(out), "forward: is-sink-ready=0, C.A=ready, C.B=not-ready, (no node).=ready");
}

// --- the value path ---------------------------------------------------------------------------

TEST(ValuePath, CopiesHandlesAndAllocatesNothing) {
  // Two proxies cover both routes of a push: straight into a single sink, and the fan-out to
  // several.
  ForwardingDataProxy single(nullptr, "ONE");
  ForwardingDataProxy fan(nullptr, "FAN");
  QueueingDataProxy q1(nullptr, "Q1");
  QueueingDataProxy q2(nullptr, "Q2");
  QueueingDataProxy q3(nullptr, "Q3");
  QueueingDataProxy q4(nullptr, "Q4");
  single.connect_to(&q1);
  for (QueueingDataProxy* q : {&q2, &q3, &q4})
    fan.connect_to(q);
  // One value of look-behind and one of look-ahead make the reads at 1 and -1 below valid.
  q1.set_look_window(1, 1);
  // Nothing consumes while this thread pushes 1 + 4 = 5 values into each queue; without the extra
  // room a push would block the test for good.
  for (QueueingDataProxy* q : {&q1, &q2, &q3, &q4})
    q->set_extra_window(8);
  data value(std::string("payload"));
  // Warm-up: the first push of each thread reaches the thread-local current dispatcher.
  single.push(value);
  fan.push(value);

  t_allocations = 0;
  t_counting = true;
  for (int k = 0; k < 4; ++k) {
    single.push(value);
    fan.push(value);
  }
  data a = q1.last();
  data b = q1.at(1);
  data c = q1.relative(1);
  data d = q1.pop();
  // The pop has moved the front on by one, so -1 is the value just popped, still held by the
  // look-behind of one.
  data e = q1.relative(-1);
  data f = q2.pop();
  // Cleared before the checks, because the test macros may allocate.
  t_counting = false;

  EXPECT_EQ(t_allocations, 0u);
  EXPECT_EQ(a.get_holder(), value.get_holder());
  EXPECT_EQ(f.get_holder(), value.get_holder());
  EXPECT_EQ(e.get_holder(), value.get_holder());
  // One warm-up push and four counted ones, with nothing popped from this queue.
  EXPECT_EQ(q3.size(), 5u);
}

}  // namespace

// --- the tap ----------------------------------------------------------------------------------

namespace {

TEST(ForwardingTap, SeesEveryValueBeforeTheSinksAndGoesWhenRemoved) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy queue(nullptr, "Q");
  // Room for four pushes with no consumer; a queue with default windows is full at 2 and the third
  // push would block.
  queue.set_extra_window(8);
  out.connect_to(&queue);
  EXPECT_FALSE(out.has_tap());

  std::vector<int> seen;
  std::vector<std::size_t> queued_when_seen;
  // The tap runs within `push`, on the same thread here, so plain vectors captured by reference
  // will do.
  out.set_tap([&](data const& v) {
    seen.push_back(v.cast<int>());
    queued_when_seen.push_back(queue.size());
  });
  EXPECT_TRUE(out.has_tap());
  for (int k = 1; k <= 3; ++k)
    out.push(data(k));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // The tap finds 0, 1 and 2 values queued as it sees 1, 2 and 3, so it runs before the queue gets
  // the value.
  EXPECT_EQ(queued_when_seen, (std::vector<std::size_t>{0, 1, 2}));

  // An empty function takes the tap off; later values go to the sinks alone.
  out.set_tap({});
  EXPECT_FALSE(out.has_tap());
  out.push(data(4));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(queue.size(), 4u);
}

TEST(ForwardingTap, WhatATapThrowsNeverReachesThePusher) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy queue(nullptr, "Q");
  out.connect_to(&queue);
  out.set_tap([](data const&) { throw std::runtime_error("scope failed"); });
  // The exception must neither leave the push nor cut it short: the queue still gets its value.
  EXPECT_NO_THROW(out.push(data(1)));
  EXPECT_EQ(queue.size(), 1u);
}

// Removing a tap while a push calls it waits for that call, so a watcher may free what its tap
// uses as soon as `set_tap` returns.
TEST(ForwardingTap, RemovalWaitsForTheCallUnderWay) {
  ForwardingDataProxy out(nullptr, "OUTPUT");
  QueueingDataProxy queue(nullptr, "Q");
  out.connect_to(&queue);
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> call_over{false};
  // Holds the push inside the tap until `release`, so the removal is certain to meet a call under
  // way. `call_over` is set as the tap's last act.
  out.set_tap([&](data const&) {
    inside.store(true);
    while (!release.load())
      std::this_thread::yield();
    call_over.store(true);
  });
  std::thread pusher([&] { out.push(data(1)); });
  ASSERT_TRUE(wait_until([&] { return inside.load(); })) << "the push never reached the tap";

  std::atomic<bool> removed{false};
  std::atomic<bool> over_when_removed{false};
  // `call_over` is copied as soon as `set_tap` returns and before `removed` is raised, so whoever
  // sees `removed` also finds the copy made.
  std::thread remover([&] {
    out.set_tap({});
    over_when_removed.store(call_over.load());
    removed.store(true);
  });
  // The removal cannot end while the call holds on.
  EXPECT_FALSE(wait_until([&] { return removed.load(); }, std::chrono::milliseconds(50)));
  // Has to come before the joins: the pusher is held in the tap and the remover waits for it, so
  // joining first would hang.
  release.store(true);
  EXPECT_TRUE(wait_until([&] { return removed.load(); })) << "the removal never returned";
  pusher.join();
  remover.join();
  EXPECT_TRUE(over_when_removed.load());
  EXPECT_FALSE(out.has_tap());
}

}  // namespace
