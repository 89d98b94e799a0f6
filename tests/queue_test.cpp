// The input queue of a node: positions, windows, static values, lock-step back-pressure and its
// notices to the owner node.
#include <zelk/queueing-dataproxy.h>

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/nodedef.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::DataSink;
using zelk::DataSource;
using zelk::QueueingDataProxy;
using zelk::RuntimeError;
using zelk_test::dump_of;
using zelk_test::ProbeDispatcher;
using zelk_test::ProbeNode;
using zelk_test::Producer;
using zelk_test::text_of_error;
using zelk_test::wait_until;

int as_int(data const& value) {
  return value.cast<int>();
}

std::vector<int> as_ints(std::vector<data> const& values) {
  std::vector<int> result;
  for (auto const& value : values)
    result.push_back(as_int(value));
  return result;
}

// Pushes the half-open range, so 0 to 5 gives the values 0 to 4. `push` waits while a lock-step
// queue is full, so a caller with no consumer on another thread must stay within the capacity, or
// close the queue first, or the test hangs.
void push_ints(QueueingDataProxy& queue, int from, int to) {
  for (int v = from; v < to; ++v)
    queue.push(data(v));
}

// --- positions and windows --------------------------------------------------------------------

TEST(QueueWorkedExample, LookBackTwoLookAheadOne) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_look_window(2, 1);
  auto text = [](data const& v) { return v.cast<std::string>(); };

  q.push(data("alpha"));
  EXPECT_FALSE(q.is_source_ready()) << "the current value needs its look-ahead";
  q.push(data("beta"));
  EXPECT_TRUE(q.is_source_ready());
  EXPECT_EQ(text(q.last()), "alpha");
  q.push(data("gamma"));
  q.push(data("delta"));

  // One row per pop: the value it returned (always the oldest held), then the state after it.
  struct Step {
    // `cursor` is the absolute index of the current value, counted from the first push, and `size`
    // includes the history still held. As long as pops only move the cursor, `pop` returns the
    // same oldest value again: alpha comes back three times while the current value goes from beta
    // to delta.
    char const* popped;
    std::size_t cursor;
    std::size_t size;
    char const* front;
    char const* current;
  };
  Step const steps[] = {
      {"alpha", 1, 4, "alpha", "beta"},
      {"alpha", 2, 4, "alpha", "gamma"},
      // Cursor 2 has reached the look-back: this pop removes alpha.
      {"alpha", 3, 3, "beta", "delta"},
  };
  for (auto const& step : steps) {
    SCOPED_TRACE(step.cursor);
    EXPECT_EQ(text(q.pop()), step.popped);
    EXPECT_EQ(q.cursor(), step.cursor);
    EXPECT_EQ(q.size(), step.size);
    // The start is clamped to the history that exists, since a window reaching before the first
    // value fails: at cursor 1 it is -1, from cursor 2 on it is -2. The cast to int comes before
    // the minus sign because negating a `std::size_t` would wrap.
    EXPECT_EQ(text(q.window(-static_cast<int>(std::min<std::size_t>(q.cursor(), 2)), 1).front()),
              step.front);
    // `last` means the current value, not the newest pushed one: delta is in the queue from the
    // start but appears here only after the third pop.
    EXPECT_EQ(text(q.last()), step.current);
  }
  // Cursor 3: the queue holds beta, gamma, delta and the current value sits at position 2.
  EXPECT_EQ(text(q.relative(-1)), "gamma");
  EXPECT_EQ(text(q.relative(-2)), "beta");
  // The end is exclusive, so -2 to 1 covers the offsets -2, -1 and 0. The extra parentheses around
  // both arguments keep the preprocessor from splitting them at the commas inside the braces.
  EXPECT_EQ((std::vector<std::string>{"beta", "gamma", "delta"}), ([&] {
              std::vector<std::string> r;
              for (auto const& v : q.window(-2, 1))
                r.push_back(text(v));
              return r;
            }()));
}

TEST(QueueWorkedExample, AfterOnePopNeighboursAreReachable) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_look_window(2, 1);
  for (char const* v : {"alpha", "beta", "gamma", "delta"})
    q.push(data(v));
  q.pop();
  EXPECT_EQ(q.cursor(), 1u);
  EXPECT_EQ(q.size(), 4u) << "nothing leaves while the cursor is inside the look-back";
  EXPECT_EQ(q.relative(-1).cast<std::string>(), "alpha");
  EXPECT_EQ(q.relative(1).cast<std::string>(), "gamma");
}

// A queue with look-back 1 and look-ahead 2 that has received 0..4 and been popped twice:
// cursor 2, the queue holds the indices 1..4 (index 0 left the look-back window).
class QueueAtCursorTwo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capacity is 1 + 2 + 2 = 5, exactly the five values pushed. The first pop only moves the
    // cursor, since index 0 is still within the look-back of 1; the second removes it, which
    // leaves four values.
    q.set_look_window(1, 2);
    push_ints(q, 0, 5);
    q.pop();
    q.pop();
    ASSERT_EQ(q.cursor(), 2u);
    ASSERT_EQ(q.size(), 4u);
  }
  QueueingDataProxy q{nullptr, "IN"};
};

struct IndexCase {
  std::size_t index;
  int value;  // -1: `at` fails with `error`
  bool available;
  char const* error;
};

// At cursor 2 the indices that `at` serves run from 2 - 1 = 1 to 2 + 2 = 4, both included. Index 0
// falls below the first bound and 5 above the second; in the messages `count` is the index asked
// for.
TEST_F(QueueAtCursorTwo, ReadsByAbsoluteIndex) {
  IndexCase const cases[] = {
      {0, -1, false,
       "QueueingDataProxy: Requested data #0 beyond look-back window: count=0, cursor=2, "
       "queue-size=4, look-ahead=2, look-back=1"},
      {1, 1, true, ""},
      {2, 2, true, ""},
      {3, 3, true, ""},
      // The last value of the look-ahead: served by `at`, but the availability bound is exclusive.
      {4, 4, false, ""},
      {5, -1, false,
       "QueueingDataProxy: Requested data #5 beyond look-ahead window: count=5, cursor=2, "
       "queue-size=4, look-ahead=2, look-back=1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(q.is_available_at(c.index), c.available);
    if (c.value >= 0) {
      EXPECT_EQ(as_int(q.at(c.index)), c.value);
    } else {
      EXPECT_EQ(text_of_error([&] { q.at(c.index); }), c.error);
    }
  }
}

struct OffsetCase {
  int offset;
  int value;  // -1: fails with `error`
  char const* error;
};

TEST_F(QueueAtCursorTwo, ReadsByOffset) {
  OffsetCase const cases[] = {
      {-2, -1, "QueueingDataProxy: Requested data (offset=-2) beyond look-back window"},
      {-1, 1, ""},
      {0, 2, ""},
      {1, 3, ""},
      {2, 4, ""},
      {3, -1, "QueueingDataProxy: Requested data (offset=3) beyond look-ahead window"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.offset);
    if (c.value >= 0) {
      EXPECT_EQ(as_int(q.relative(c.offset)), c.value);
    } else {
      EXPECT_EQ(text_of_error([&] { q.relative(c.offset); }), c.error);
    }
  }
  EXPECT_EQ(as_int(q.last()), 2);
}

struct WindowCase {
  int start;
  int end;
  std::vector<int> values;  // empty: fails with `error`
  char const* error;
};

// A window covers start up to but not including end: -1 to 2 reads the offsets -1, 0 and 1, hence
// the values 1, 2 and 3. The value 4 at offset 2 is held too, but is reached with `relative(2)`
// instead.
TEST_F(QueueAtCursorTwo, ReadsWindows) {
  WindowCase const cases[] = {
      {0, 0, {}, "QueueingDataProxy: Invalid window index"},
      {1, 0, {}, "QueueingDataProxy: Invalid window index"},
      {-2, 0, {}, "QueueingDataProxy: Requested data beyond than look-back window"},
      {-1, 1, {1, 2}, ""},
      {-1, 2, {1, 2, 3}, ""},
      // The end may equal the look-ahead, so a window reaches offset look-ahead - 1 at most.
      {0, 2, {2, 3}, ""},
      {0, 3, {}, "QueueingDataProxy: Requested data beyond look-ahead window"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
    if (!c.values.empty()) {
      EXPECT_EQ(as_ints(q.window(c.start, c.end)), c.values);
    } else {
      EXPECT_EQ(text_of_error([&] { q.window(c.start, c.end); }), c.error);
    }
  }
}

TEST(QueueReads, NotReadyMessagesNameIndexCursorAndSize) {
  QueueingDataProxy q(nullptr, "IN");
  EXPECT_EQ(text_of_error([&] { q.relative(0); }),
            "QueueingDataProxy: Requested data not ready: count=0, _cursor=0, queue-size=0");
  // The wider look-ahead makes index 1 a permitted request. With a look-ahead of 0 it would fail
  // as out of range; now it fails because the value has not arrived yet.
  q.set_look_window(0, 2);
  q.push(data(7));
  EXPECT_EQ(text_of_error([&] { q.at(1); }),
            "QueueingDataProxy: Requested data not ready: count=1, _cursor=0, queue-size=1");
  EXPECT_FALSE(q.is_available_at(1));
  EXPECT_EQ(text_of_error([&] { q.window(0, 2); }), "QueueingDataProxy: Requested data not ready");
}

TEST(QueueReads, NoHistoryBeforeTheFirstPop) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_look_window(1, 0);
  q.push(data(1));
  EXPECT_EQ(text_of_error([&] { q.relative(-1); }),
            "QueueingDataProxy: Requested data (offset=-1) beyond look-back window");
  EXPECT_EQ(text_of_error([&] { q.window(-1, 1); }),
            "QueueingDataProxy: Requested data beyond than look-back window");
}

TEST(QueueReads, FailedReadsLeaveTheQueueUnchanged) {
  QueueingDataProxy q(nullptr, "IN");
  push_ints(q, 0, 2);
  std::string const before = dump_of(q);
  EXPECT_THROW(q.at(5), RuntimeError);
  EXPECT_THROW(q.relative(3), RuntimeError);
  EXPECT_THROW(q.window(0, 0), RuntimeError);
  EXPECT_EQ(dump_of(q), before);
  // The dump does not print the cursor, so it is checked separately.
  EXPECT_EQ(q.cursor(), 0u);
}

TEST(QueuePop, EmptyQueueRefuses) {
  QueueingDataProxy q(nullptr, "IN");
  // On an empty queue `pop` throws and leaves the cursor at 0, so a failed pop does not shift the
  // index that the next value gets.
  EXPECT_EQ(text_of_error([&] { q.pop(); }), "QueueingDataProxy: Tried to remove from empty queue");
  EXPECT_EQ(q.cursor(), 0u);
}

// The input is ready when cursor + look-ahead is below the number of values pushed. With
// look-ahead 1, four pushes and two pops give 2 + 1 < 4, which is ready; after a third pop 3 + 1
// is no longer below 4. History does not count: after two pushes and two pops with look-back 2 the
// queue still holds both values and is not ready.
TEST(QueueReadiness, SourceReadyNeedsTheCurrentValueAndItsLookAhead) {
  struct Case {
    long look_back, look_ahead;
    int pushes, pops;
    bool ready;
  };
  Case const cases[] = {
      {0, 0, 0, 0, false}, {0, 0, 1, 0, true},  {0, 2, 2, 0, false}, {0, 2, 3, 0, true},
      {2, 0, 2, 1, true},  {2, 0, 2, 2, false}, {2, 1, 4, 2, true},  {2, 1, 4, 3, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.look_back << "/" << c.look_ahead << " pushes "
                                      << c.pushes << " pops " << c.pops);
    QueueingDataProxy q(nullptr, "IN");
    q.set_look_window(c.look_back, c.look_ahead);
    push_ints(q, 0, c.pushes);
    for (int k = 0; k < c.pops; ++k)
      q.pop();
    EXPECT_EQ(q.is_source_ready(), c.ready);
  }
}

// --- static and unwired states ----------------------------------------------------------------

TEST(QueueStatic, EveryReadAnswersWithTheStaticValue) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_static(data(std::string("3")));
  EXPECT_TRUE(q.is_static());
  EXPECT_TRUE(q.is_connected());
  EXPECT_TRUE(q.is_source_ready());
  EXPECT_FALSE(q.is_sink_ready());
  EXPECT_TRUE(q.is_available_at(12345));
  // The initializer list makes all five calls before the loop starts, `pop` included. None of
  // these indices and offsets would be readable on an empty queue without the static value.
  for (data const& v : {q.at(99), q.relative(-7), q.relative(5), q.last(), q.pop()}) {
    EXPECT_EQ(v.cast<std::string>(), "3");
  }
  EXPECT_EQ(q.cursor(), 0u) << "a static pop consumes nothing";
  EXPECT_EQ(text_of_error([&] { q.window(0, 1); }),
            "QueueingDataProxy: Requested windowed data for static data-proxy");
}

TEST(QueueStatic, EmptyValueConnectsWithoutMakingStatic) {
  QueueingDataProxy q(nullptr, "IN");
  // A default-constructed `data` carries no value to answer reads with, so the input counts as
  // connected but not as static, and it is not ready.
  q.set_static(data());
  EXPECT_TRUE(q.is_connected());
  EXPECT_FALSE(q.is_static());
  EXPECT_FALSE(q.is_source_ready());
}

TEST(QueueStatic, ConnectingASourceEndsTheStaticState) {
  QueueingDataProxy q(nullptr, "IN");
  zelk::ForwardingDataProxy upstream(nullptr, "OUTPUT");
  q.set_static(data(1));
  q.connect_from(&upstream);
  EXPECT_FALSE(q.is_static());
  EXPECT_TRUE(q.is_connected());
  EXPECT_EQ(q.get_upstream(), &upstream);
  EXPECT_FALSE(q.is_source_ready());
}

TEST(QueueStatic, FailedConnectKeepsTheOldSourceAndFlags) {
  QueueingDataProxy q(nullptr, "IN");
  zelk::ForwardingDataProxy first(nullptr, "A");
  zelk::ForwardingDataProxy second(nullptr, "B");
  q.connect_from(&first);
  q.set_static(data(5));
  // `connect_from` has to check for an existing source before it clears the static flag. In the
  // other order the failed call would leave an input with neither its static value nor its new
  // source.
  EXPECT_EQ(text_of_error([&] { q.connect_from(&second); }),
            "DataSink IN is already connected from DataSource A.");
  EXPECT_EQ(q.get_upstream(), &first);
  EXPECT_TRUE(q.is_static());
}

TEST(QueueUnwired, HoldsOnlyWhatIsPushedDirectly) {
  QueueingDataProxy q(nullptr, "IN");
  EXPECT_FALSE(q.is_connected());
  EXPECT_FALSE(q.is_static());
  EXPECT_FALSE(q.is_source_ready());
  EXPECT_TRUE(q.is_sink_ready());
  q.push(data(4));
  EXPECT_TRUE(q.is_source_ready());
  EXPECT_EQ(as_int(q.last()), 4);
}

// --- capacity, drop-front, dump ---------------------------------------------------------------

// The bound is two beyond the windows, or the capacity asked for when that is larger.
TEST(QueueCapacity, TwoBeyondTheWindowsOrWhatWasAskedFor) {
  // The capacity is the larger of look-back + look-ahead + extra + 2 and the request: 2 + 1 + 4 +
  // 2 = 9 wins over 8 but loses to 12. `requested_capacity` keeps the number asked for even when
  // the result differs.
  struct Case {
    long look_back, look_ahead;
    std::size_t extra, requested, capacity;
  };
  // Negative extents count as none.
  Case const cases[] = {{0, 0, 0, 0, 2},   {1, 0, 0, 0, 3},  {0, 3, 0, 0, 5},   {2, 1, 4, 0, 9},
                        {-3, -1, 0, 0, 2}, {-2, 2, 0, 0, 4}, {0, 0, 0, 16, 16}, {0, 0, 0, 1, 2},
                        {2, 1, 4, 8, 9},   {2, 1, 4, 12, 12}};
  for (auto const& c : cases) {
    QueueingDataProxy q(nullptr, "IN");
    q.set_look_window(c.look_back, c.look_ahead);
    q.set_extra_window(c.extra);
    q.set_capacity(c.requested);
    EXPECT_EQ(q.requested_capacity(), c.requested);
    EXPECT_EQ(q.current_capacity(), c.capacity);
    for (std::size_t k = 0; k < c.capacity; ++k) {
      // The fatal check comes before each push because a push to a full queue would wait here
      // forever: no other thread takes values.
      ASSERT_TRUE(q.is_sink_ready()) << "value " << k;
      q.push(data(0));
    }
    EXPECT_FALSE(q.is_sink_ready());
  }
}

// A deeper queue changes how far the producer may run ahead, not what the consumer reads.
TEST(QueueCapacity, ADeepQueueKeepsTheLockStepReads) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_look_window(1, 1);
  q.set_capacity(8);
  push_ints(q, 0, 8);
  EXPECT_FALSE(q.is_sink_ready());
  EXPECT_EQ(as_int(q.last()), 0);
  EXPECT_EQ(as_int(q.relative(1)), 1);
  q.pop();
  q.pop();
  EXPECT_EQ(q.cursor(), 2u);
  EXPECT_EQ(as_int(q.relative(-1)), 1);
  EXPECT_EQ(as_int(q.last()), 2);
  EXPECT_EQ(as_int(q.relative(1)), 3);
  // One value left the look-back: room for exactly one more.
  EXPECT_TRUE(q.is_sink_ready());
  q.push(data(8));
  EXPECT_FALSE(q.is_sink_ready());
}

// A window changed while values are held keeps every absolute index on its value: a smaller
// look-back drops the values that leave it, a larger one fills up as values are read.
TEST(QueueWindows, ChangingTheLookBackMidStreamKeepsEveryIndexOnItsValue) {
  {
    QueueingDataProxy q(nullptr, "IN");
    q.set_extra_window(10);  // room for every value pushed here, so no push waits
    q.set_look_window(2, 0);
    push_ints(q, 0, 6);
    for (int i = 0; i < 3; ++i)
      q.pop();
    // After three pops with look-back 2 the queue holds 1 to 5 at cursor 3. Without a look-back, 1
    // and 2 must go at once, or the next `pop`, which returns the oldest value held, would give 1
    // and not 3.
    q.set_look_window(0, 0);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(as_int(q.last()), 3);
    EXPECT_EQ(as_int(q.at(3)), 3);
    EXPECT_EQ(as_int(q.pop()), 3);
    EXPECT_EQ(as_int(q.last()), 4);
  }
  {
    QueueingDataProxy q(nullptr, "IN");
    q.set_extra_window(10);
    push_ints(q, 0, 6);
    for (int i = 0; i < 3; ++i)
      q.pop();
    // With no look-back the three pops have already removed 0, 1 and 2, and a larger window cannot
    // bring them back. The cursor is 3 but no history is held, so offset -1 is refused although
    // the look-back would allow it.
    q.set_look_window(2, 0);
    EXPECT_EQ(as_int(q.last()), 3);
    EXPECT_EQ(text_of_error([&] { q.relative(-1); }),
              "QueueingDataProxy: Requested data (offset=-1) beyond look-back window");
    EXPECT_FALSE(q.is_available_at(2));
    push_ints(q, 6, 8);
    // Removal depends on the history held, not on the cursor alone: at cursor 3 with look-back 2
    // this pop returns 3 but keeps it, since it becomes the first value of the new history.
    EXPECT_EQ(as_int(q.pop()), 3);
    EXPECT_EQ(as_int(q.last()), 4);
    EXPECT_EQ(as_int(q.relative(-1)), 3);
    q.pop();
    EXPECT_EQ(as_ints(q.window(-2, 0)), (std::vector<int>{3, 4}));
    EXPECT_EQ(as_int(q.last()), 5);
    // The look-back is full now: the next read moves the front.
    q.pop();
    EXPECT_EQ(as_ints(q.window(-2, 0)), (std::vector<int>{4, 5}));
    EXPECT_EQ(as_int(q.last()), 6);
    EXPECT_EQ(q.size(), 4u);
  }
}

// A value that counts its live copies.
struct Counted : zelk::object, zelk_test::LifeCounter {
  int n = 0;
};

// The queue holds a value while it is in the queue's reach (look-back, current, look-ahead) and
// lets go of it when it leaves, however often the queue's storage has wrapped round.
TEST(QueueStorage, ValuesAreReleasedWhenTheyLeaveAndKeepTheirOrderAcrossWrapping) {
  // The counter is shared by everything that derives from `LifeCounter`, so the test compares with
  // the count at its start and not with zero.
  int const before = zelk_test::LifeCounter::live().load();
  {
    QueueingDataProxy q(nullptr, "IN");
    q.set_look_window(2, 0);
    int next = 0;
    int taken = 0;
    for (int round = 0; round < 50; ++round) {
      // The capacity is 2 + 0 + 2 = 4. Two pushes against one pop fill the queue in the second
      // round; after one round without a push, each round adds one value and removes one, so fifty
      // rounds move the contents through the storage many times.
      for (int k = 0; k < 2 && q.is_sink_ready(); ++k) {
        // This local is itself counted as live, and so is the temporary from the cast below; both
        // are gone when the count is compared with the queue's size.
        Counted value;
        value.n = next++;
        q.push(data(value));
      }
      ASSERT_EQ(q.last().cast<Counted>().n, taken++);
      q.pop();
      // Alive: exactly the values the queue holds (the look-back of two and those not yet read).
      EXPECT_EQ(zelk_test::LifeCounter::live().load() - before, static_cast<int>(q.size()));
    }
    EXPECT_LE(q.size(), q.current_capacity());
    q.clear();
    EXPECT_EQ(zelk_test::LifeCounter::live().load(), before);
  }
  EXPECT_EQ(zelk_test::LifeCounter::live().load(), before);
}

// A bound beyond what the ring makes room for at once: the ring grows as values come and keeps
// every one of them in order.
TEST(QueueStorage, ABoundBeyondAFewThousandValuesGrowsAsValuesCome) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_extra_window(10000);
  push_ints(q, 0, 9000);
  ASSERT_EQ(q.size(), 9000u);
  for (int k = 0; k < 9000; ++k) {
    ASSERT_EQ(as_int(q.last()), k);
    q.pop();
  }
}

TEST(QueueCapacity, ADeepNonSynchronousQueueDropsOnlyBeyondItsBound) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_synchronous(false);
  q.set_capacity(4);
  push_ints(q, 0, 6);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.dropped_count(), 2u);
  EXPECT_EQ(as_int(q.last()), 2);
}

TEST(QueueCapacity, NonSynchronousQueueDropsTheFrontValue) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_synchronous(false);
  push_ints(q, 1, 3);
  EXPECT_TRUE(q.is_sink_ready()) << "a drop-front queue never makes its producer wait";
  // The queue is full with 1 and 2, so 3 pushes out 1 and 4 pushes out 2. The cursor stays at 0
  // while the front goes, so index 0 now names the value 3: in this mode an absolute index is not
  // tied to one value.
  q.push(data(3));
  q.push(data(4));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.cursor(), 0u);
  EXPECT_EQ(as_int(q.at(0)), 3);
  EXPECT_EQ(as_int(q.last()), 3);
}

TEST(QueueDump, PrintsLookAheadBeforeLookBack) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_look_window(3, 5);
  EXPECT_EQ(q.get_look_window(), (std::pair<long, long>(3, 5)));
  EXPECT_EQ(dump_of(q),
            "queue-size=0, look_window=(5, 3), extra-window=0, is-static=0, is-connected=0, "
            "is-synchronous=1, is-source-ready=0, is-sink-ready=1");
}

TEST(QueueDump, SinkReadinessIsTheBareCapacityTest) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_static(data(1));
  q.set_synchronous(false);
  q.set_extra_window(2);
  // `is_sink_ready` answers false for a static input, but the dump reports 1, as it only compares
  // the size 0 with the capacity.
  EXPECT_EQ(dump_of(q),
            "queue-size=0, look_window=(0, 0), extra-window=2, is-static=1, is-connected=1, "
            "is-synchronous=0, is-source-ready=1, is-sink-ready=1");
}

// --- windows, delay and notices ---------------------------------------------------------------

TEST(QueueNotices, ChangedWindowRealignsOwnerWakesProducerAndTriggers) {
  ProbeNode owner("C");
  ProbeNode producer("P");
  QueueingDataProxy q(&owner, "IN");
  zelk::ForwardingDataProxy upstream(&producer, "OUT");
  q.connect_from(&upstream);

  q.set_look_window(0, 0);
  EXPECT_EQ(owner.updates.load(), 0) << "unchanged windows do nothing";
  EXPECT_EQ(producer.vacancies.load(), 0);
  EXPECT_FALSE(q.is_triggered());

  q.set_look_window(1, 2);
  EXPECT_EQ(owner.updates.load(), 1);
  EXPECT_EQ(producer.vacancies.load(), 1);
  EXPECT_TRUE(q.is_triggered());

  q.set_extra_window(3);
  EXPECT_EQ(producer.vacancies.load(), 2);
}

TEST(QueueNotices, DelayAddsToTheWindowsAndGoesDownstream) {
  ProbeNode owner("C");
  QueueingDataProxy q(&owner, "IN");
  QueueingDataProxy below(nullptr, "NEXT");
  q.connect_to(&below);
  q.set_look_window(2, 3);
  q.set_delay(4);
  // The queue's own delay is 2 + 3 + 4 = 9, but `below` receives only the 4: the windows of an
  // input do not add to the delay passed on. The two owner updates come from the window change and
  // the new delay, one each.
  EXPECT_EQ(q.get_delay(), 9u);
  EXPECT_EQ(owner.updates.load(), 2);
  EXPECT_EQ(below.get_delay(), 4u);
  q.set_delay(4);
  EXPECT_EQ(owner.updates.load(), 3) << "the delay is passed on even when it did not change";
}

TEST(QueueNotices, ArrivalsAndVacancies) {
  ProbeNode owner("C");
  ProbeNode producer("P");
  QueueingDataProxy q(&owner, "IN");
  push_ints(q, 0, 2);
  EXPECT_EQ(owner.arrivals.load(), 2);

  q.notify_send_data();
  EXPECT_EQ(owner.vacancies.load(), 1) << "an owner node takes the vacancy notice itself";

  zelk::ForwardingDataProxy upstream(&producer, "OUT");
  QueueingDataProxy orphan(nullptr, "IN");
  orphan.connect_from(&upstream);
  orphan.notify_send_data();
  EXPECT_EQ(producer.vacancies.load(), 1) << "without an owner the upstream is told";

  QueueingDataProxy alone(nullptr, "IN");
  EXPECT_NO_THROW(alone.notify_send_data());
}

// A producer that found the queue full may decline its step and wait for room: the pop that
// makes room, or a close, tells it (through a network boundary too). A producer that did not
// ask, or that pushed after asking, gets no notice, so the lock-step path pays none.
TEST(QueueNotices, RoomIsReportedToAProducerThatFoundTheQueueFull) {
  ProbeNode consumer("C");
  ProbeNode producer("P");
  ProbeNode boundary_owner("N");
  zelk::ForwardingDataProxy output(&producer, "OUT");
  zelk::ForwardingDataProxy boundary(&boundary_owner, "IN");
  // The notice travels upstream from the queue through `boundary` and `output` to the producer
  // that owns the output. Both proxies on the way tell their owners, which is why `boundary_owner`
  // counts one too.
  output.connect_to(&boundary);
  boundary.connect_from(&output);
  QueueingDataProxy q(&consumer, "IN");
  q.connect_from(&boundary);

  push_ints(q, 0, 2);
  q.pop();
  EXPECT_EQ(producer.vacancies.load(), 0) << "nobody asked";

  q.push(data(2));
  // This call is more than a query: its false answer registers that the producer wants room, and
  // the next pop reports to it and clears the request. Without the call the notice expected below
  // would not be sent.
  EXPECT_FALSE(q.is_sink_ready());
  q.pop();
  EXPECT_EQ(producer.vacancies.load(), 1) << "the producer behind the boundary is told";
  EXPECT_EQ(boundary_owner.vacancies.load(), 1);
  q.pop();
  EXPECT_EQ(producer.vacancies.load(), 1) << "one notice per question";

  push_ints(q, 3, 5);
  EXPECT_FALSE(q.is_sink_ready());
  q.close();
  EXPECT_EQ(producer.vacancies.load(), 2) << "a closed queue takes values at once";
}

// Windows of any size are only very large windows: the sums saturate instead of wrapping, so the
// queue never fills, the input is never ready, and nothing is undefined.
TEST(QueueWindows, HugeWindowsSaturate) {
  long const huge = std::numeric_limits<long>::max();
  std::size_t const most = std::numeric_limits<std::size_t>::max();
  struct Case {
    long look_back, look_ahead;
    std::size_t extra;
  };
  // Where `long` and `std::size_t` both have 64 bits, twice the largest `long` is 2^64 - 2. Adding
  // the fixed 2 would wrap to a capacity of 0, and the queue would count as full from the start.
  Case const cases[] = {{huge, huge, 0}, {huge, 0, 0}, {0, huge, most}, {huge, huge, most}};
  // A capacity that wrapped would show up differently in the two modes: as a push that waits in
  // lock-step, and as lost values in drop-front.
  for (bool synchronous : {true, false}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.look_back << ", " << c.look_ahead << ", " << c.extra
                                        << (synchronous ? ", lock-step" : ", drop-front"));
      QueueingDataProxy q(nullptr, "IN");
      q.set_synchronous(synchronous);
      q.set_look_window(c.look_back, c.look_ahead);
      q.set_extra_window(c.extra);
      push_ints(q, 0, 10);
      EXPECT_EQ(q.size(), 10u) << "nothing is dropped below the capacity";
      EXPECT_TRUE(q.is_sink_ready());
      EXPECT_EQ(q.get_delay(),
                static_cast<std::size_t>(c.look_back) + static_cast<std::size_t>(c.look_ahead));
      q.set_delay(most);
      EXPECT_EQ(q.get_delay(), most);
      EXPECT_EQ(q.is_source_ready(), c.look_ahead == 0);
      EXPECT_EQ(as_int(q.at(0)), 0);
      EXPECT_FALSE(q.is_available_at(10));
    }
  }
}

// --- clear, close, quit -----------------------------------------------------------------------

TEST(QueueClear, ForgetsValuesAndFlagsButKeepsConfiguration) {
  QueueingDataProxy q(nullptr, "IN");
  q.set_look_window(1, 1);
  q.set_extra_window(1);
  push_ints(q, 0, 3);
  q.pop();
  q.close();
  q.request_quit();
  q.clear();

  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.cursor(), 0u);
  EXPECT_FALSE(q.is_sink_closed());
  EXPECT_EQ(q.get_look_window(), (std::pair<long, long>(1, 1)));
  // Fresh again: fills up to its limit (1 + 1 + 1 + 2) and then would wait.
  push_ints(q, 0, 5);
  // The false answer also shows that the close and quit flags are gone, since either of them would
  // make `is_sink_ready` true.
  EXPECT_FALSE(q.is_sink_ready());

  // A static value belongs to the configuration, so `clear` leaves it in place.
  QueueingDataProxy s(nullptr, "K");
  s.set_static(data(9));
  s.clear();
  EXPECT_TRUE(s.is_static());
  EXPECT_EQ(as_int(s.last()), 9);
}

TEST(QueueClose, ClosedOrQuitQueueNeverMakesAPushWait) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "close");
    QueueingDataProxy q(nullptr, "IN");
    push_ints(q, 0, 2);
    EXPECT_FALSE(q.is_sink_ready());
    if (quit) {
      q.request_quit();
    } else {
      q.close();
    }
    EXPECT_TRUE(q.is_sink_ready());
    // Quit lifts the capacity limit just as close does but does not mark the queue as closed, so a
    // consumer cannot learn of a quit from `is_source_closed`.
    EXPECT_EQ(q.is_sink_closed(), !quit);
    EXPECT_EQ(q.is_source_closed(), !quit);
    push_ints(q, 2, 5);  // would hang if the push waited
    EXPECT_EQ(q.size(), 5u) << "the queue grows past its limit";
  }
}

// What releases a producer blocked on a full lock-step queue, and what the queue holds then.
struct ReleaseCase {
  char const* name;
  std::function<void(QueueingDataProxy&)> release;
  // The queue holds 0 and 1 when the producer tries to add 2. Only the pop case loses the 0; the
  // other releases raise the bound from 2 to 3 or lift it, so nothing is taken out.
  std::vector<int> held;  // the values queued once the producer has appended its value
};

class QueueRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(QueueRelease, BlockedProducerAppendsOnceReleased) {
  QueueingDataProxy q(nullptr, "IN");
  ProbeDispatcher probe;
  push_ints(q, 0, 2);
  {
    Producer producer(probe, q, [&] { q.push(data(2)); });
    // Waiting for the registration makes sure that the producer has reached its wait; a release
    // issued earlier would let the push through without blocking and test nothing.
    ASSERT_TRUE(wait_until([&] { return probe.watched_queue() == &q; }))
        << "the producer never blocked on the full queue";
    EXPECT_FALSE(producer.done());
    EXPECT_FALSE(q.is_triggered());

    GetParam().release(q);
    ASSERT_TRUE(wait_until([&] { return producer.done(); })) << "the producer stayed blocked";
  }
  EXPECT_EQ(probe.watched_queue(), nullptr) << "the producer unregisters after its wait";
  std::vector<int> held;
  // With look-back 0 each pop removes the value it returns, so the loop ends. `pop` does not
  // insist on the look-ahead, so the look_window case is drained to the last value too.
  while (q.size() > 0)
    held.push_back(as_int(q.pop()));
  EXPECT_EQ(held, GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    Releasers, QueueRelease,
    ::testing::Values(
        ReleaseCase{"pop", [](QueueingDataProxy& q) { q.pop(); }, {1, 2}},
        ReleaseCase{"close", [](QueueingDataProxy& q) { q.close(); }, {0, 1, 2}},
        ReleaseCase{"request_quit", [](QueueingDataProxy& q) { q.request_quit(); }, {0, 1, 2}},
        ReleaseCase{"extra_window", [](QueueingDataProxy& q) { q.set_extra_window(1); }, {0, 1, 2}},
        ReleaseCase{"capacity", [](QueueingDataProxy& q) { q.set_capacity(3); }, {0, 1, 2}},
        ReleaseCase{
            "look_window", [](QueueingDataProxy& q) { q.set_look_window(0, 1); }, {0, 1, 2}}),
    [](::testing::TestParamInfo<ReleaseCase> const& info) { return info.param.name; });

TEST(QueueRelease, SpuriousTriggerDoesNotLetTheProducerPastAFullQueue) {
  QueueingDataProxy q(nullptr, "IN");
  ProbeDispatcher probe;
  push_ints(q, 0, 2);
  Producer producer(probe, q, [&] { q.push(data(2)); });
  ASSERT_TRUE(wait_until([&] { return probe.watched_queue() == &q; }));
  q.trigger(true);  // wakes the producer, but there is still no room
  // The producer was registered before the trigger as well, so registration alone proves nothing.
  // The cleared trigger shows that it woke up, took the signal and found the queue still full.
  ASSERT_TRUE(wait_until([&] { return probe.watched_queue() == &q && !q.is_triggered(); }))
      << "the producer must go back to waiting";
  EXPECT_FALSE(producer.done());
  EXPECT_EQ(q.size(), 2u);
  q.pop();
  ASSERT_TRUE(wait_until([&] { return producer.done(); }));
  EXPECT_EQ(q.size(), 2u);
}

// Lock-step streaming: every value arrives once, in order, while other threads keep asking the
// queue's readiness and dump without its mutex.
TEST(QueueConcurrency, LockStepStreamKeepsOrderUnderConcurrentQueries) {
  constexpr int kValues = 2000;
  QueueingDataProxy q(nullptr, "IN");
  q.set_look_window(1, 1);
  ProbeDispatcher probe;
  std::atomic<bool> stop{false};

  std::thread observer([&] {
    std::ostringstream sink;
    while (!stop.load()) {
      (void)q.is_sink_ready();
      (void)q.is_source_ready();
      (void)q.is_triggered();
      q.dump(sink);
      // Emptied after each dump, or the text would grow for as long as the stream runs.
      sink.str("");
    }
  });
  std::vector<int> seen;
  {
    Producer producer(probe, q, [&] { push_ints(q, 0, kValues); });
    // The last value, 1999, never gets a look-ahead and so never becomes ready; the loop stops
    // after 0 to 1998.
    while (static_cast<int>(seen.size()) < kValues - 1) {
      ASSERT_TRUE(wait_until([&] { return q.is_source_ready(); }, std::chrono::seconds(20)))
          << "stalled after " << seen.size() << " values";
      seen.push_back(as_int(q.last()));
      if (q.cursor() > 0) {
        EXPECT_EQ(as_int(q.relative(-1)), seen.back() - 1);
      }
      // Readiness already covers the look-ahead, so this read needs no wait of its own.
      EXPECT_EQ(as_int(q.relative(1)), seen.back() + 1);
      q.pop();
    }
    ASSERT_TRUE(wait_until([&] { return producer.done(); }));
  }
  stop.store(true);
  observer.join();
  for (int k = 0; k < kValues - 1; ++k)
    ASSERT_EQ(seen[k], k);
}

}  // namespace
