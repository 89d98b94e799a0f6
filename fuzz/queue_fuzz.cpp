// Fuzzes a QueueingDataProxy on one thread with random sequences of its operations (push, pop,
// at, relative, window, set_look_window, set_extra_window, set_static, connect_from, close,
// request_quit, clear, set_synchronous, trigger and the readiness queries) against a small model
// of the queue's index arithmetic: the absolute index of every value, the cursor, the window
// checks, the capacity, the flags and the exact error texts. A push that would have to wait (a
// full lock-step queue that is neither closed nor quitting) is not made; the model only checks
// that the queue reports itself not ready for it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/data.h>
#include <zelk/error.h>
#include <zelk/queueing-dataproxy.h>

#include "fuzz_check.h"

namespace {

using zelk::data;

// What the queue must hold and answer; values are identified by the int they carry.
struct Model {
  // The value at position k has the absolute index front + k, which is how the reads below
  // translate between the two.
  std::deque<int> queue;
  long look_ahead = 0;
  long look_back = 0;
  std::size_t extra = 0;
  // Absolute index that offsets and windows are measured from. A pop advances it by one, and only
  // clear sets it back to 0. It never falls below front, so the unsigned difference of the two
  // cannot wrap.
  std::size_t cursor = 0;
  // Absolute index of the front value: moved by pops and by a look-back that shrinks.
  std::size_t front = 0;
  std::size_t delay = 0;
  bool is_static = false;
  bool connected = false;
  bool has_source = false;
  int static_id = -1;  // -1: the stored static value is empty
  bool synchronous = true;
  bool closed = false;
  bool quit = false;
  bool triggered = false;

  // A negative window extent counts as none.
  static std::size_t ext(long extent) { return extent > 0 ? static_cast<std::size_t>(extent) : 0; }
  std::size_t back() const { return ext(look_back); }
  std::size_t ahead() const { return ext(look_ahead); }
  // With look_ahead 2, look_back 1 and extra 0 the capacity is 2 + 1 + 0 + 2 = 5.
  std::size_t capacity() const { return ahead() + back() + extra + 2; }
  std::size_t first() const { return front; }
  std::size_t current_position() const { return cursor - front; }
  // The value at the cursor and the whole look-ahead must be queued. With cursor 3, front 2 and
  // look_ahead 2 that takes 1 + 2 + 1 = 4 values.
  bool source_ready() const {
    return is_static || queue.size() >= current_position() + ahead() + 1;
  }
  // The static test comes first: a static queue is not ready for a push even when it is closed or
  // quitting.
  bool sink_ready() const {
    if (is_static)
      return false;
    if (quit || closed || !synchronous)
      return true;
    return queue.size() < capacity();
  }
  // Leaves is_static out, unlike sink_ready, so the fuzzer also pushes into a static queue as long
  // as there is room.
  bool push_would_wait() const {
    return synchronous && !quit && !closed && queue.size() >= capacity();
  }
};

// The answer of a read: a value id (-1 for an empty value) or an error text.
struct Answer {
  bool ok = true;
  int id = -1;
  std::string error;

  // Only the field that matters for the outcome is compared: the id of a value, or the text of an
  // error.
  bool operator==(Answer const& o) const {
    return ok == o.ok && (ok ? id == o.id : error == o.error);
  }
};

std::ostream& operator<<(std::ostream& os, Answer const& a) {
  if (a.ok)
    return os << "value " << a.id;
  return os << "error \"" << a.error << "\"";
}

Answer value_of(data const& v) {
  Answer a;
  // An empty value keeps the default id -1, which matches static_id and cannot collide with a
  // pushed id, since those count up from 0.
  if (v.is_empty())
    return a;
  if (!v.is_type<int>())
    zelk_fuzz::mismatch(__FILE__, __LINE__, "a read returned a value of another type");
  a.id = v.cast<int>();
  return a;
}

Answer failure(std::string const& text) {
  Answer a;
  a.ok = false;
  a.error = text;
  return a;
}

// Only a RuntimeError becomes an answer to compare. Another exception type escapes the fuzz target
// and ends the run as a crash.
template <typename F>
Answer attempt(F&& read) {
  try {
    return value_of(read());
  } catch (zelk::RuntimeError const& e) {
    return failure(e.what());
  }
}

// ---- the model's reads ----------------------------------------------------------------------

Answer model_at(Model const& m, std::size_t i) {
  if (m.is_static)
    return Answer{true, m.static_id, {}};
  std::size_t const lb = m.back();
  auto window_error = [&](char const* side) {
    std::ostringstream os;
    os << "QueueingDataProxy: Requested data #" << i << " beyond " << side << " window"
       << ": count=" << i << ", cursor=" << m.cursor << ", queue-size=" << m.queue.size()
       << ", look-ahead=" << m.look_ahead << ", look-back=" << m.look_back;
    return failure(os.str());
  };
  // Testing cursor >= lb first keeps the unsigned subtraction from wrapping near the start. With
  // cursor 5 and a look-back of 2, index 2 fails because 2 < 3. The second half refuses indices
  // whose values have already left the queue, even if the look-back has since grown.
  if ((m.cursor >= lb && i < m.cursor - lb) || i < m.front)
    return window_error("look-back");
  if (i > m.cursor + m.ahead())
    return window_error("look-ahead");
  std::size_t const position = i - m.first();
  // The index lies inside the window but its value has not been pushed yet, which has an error
  // text of its own.
  if (position >= m.queue.size()) {
    std::ostringstream os;
    os << "QueueingDataProxy: Requested data not ready: count=" << i << ", _cursor=" << m.cursor
       << ", queue-size=" << m.queue.size();
    return failure(os.str());
  }
  return Answer{true, m.queue[position], {}};
}

Answer model_relative(Model const& m, int offset) {
  if (m.is_static)
    return Answer{true, m.static_id, {}};
  // Widened so that negating INT_MIN, which pick_offset supplies, does not overflow.
  long long const o = offset;
  auto window_error = [&](char const* side) {
    std::ostringstream os;
    os << "QueueingDataProxy: Requested data (offset=" << offset << ") beyond " << side
       << " window";
    return failure(os.str());
  };
  if (o > 0) {
    if (o > m.look_ahead)
      return window_error("look-ahead");
    return model_at(m, m.cursor + static_cast<std::size_t>(o));
  }
  if (o == 0)
    return model_at(m, m.cursor);
  // The second test covers a look-back that reaches past the oldest index: with cursor 1, front 0
  // and look_back 3, offset -2 gives -1. Without it the unsigned subtraction below would wrap.
  if (-o > m.look_back || static_cast<long long>(m.cursor) + o < static_cast<long long>(m.front))
    return window_error("look-back");
  return model_at(m, m.cursor - static_cast<std::size_t>(-o));
}

// A window answers with its ids, or with one error text.
struct WindowAnswer {
  bool ok = true;
  std::vector<int> ids;
  std::string error;
  bool operator==(WindowAnswer const& o) const {
    return ok == o.ok && (ok ? ids == o.ids : error == o.error);
  }
};

std::ostream& operator<<(std::ostream& os, WindowAnswer const& w) {
  if (!w.ok)
    return os << "error \"" << w.error << "\"";
  os << "values";
  for (int id : w.ids)
    os << ' ' << id;
  return os;
}

WindowAnswer window_failure(char const* text) {
  WindowAnswer w;
  w.ok = false;
  w.error = text;
  return w;
}

// The range from s up to but excluding e is relative to the cursor. The order of the checks is
// part of the model: each has its own text, and the first that fails decides the answer.
WindowAnswer model_window(Model const& m, int s, int e) {
  if (m.is_static)
    return window_failure("QueueingDataProxy: Requested windowed data for static data-proxy");
  if (s >= e)
    return window_failure("QueueingDataProxy: Invalid window index");
  long long const p = static_cast<long long>(m.current_position());
  // Measured against the distance from front to cursor, not against look_back: with cursor 3 and
  // front 2, s = -2 fails whatever the look-back is.
  if (s < 0 && -static_cast<long long>(s) > p)
    return window_failure("QueueingDataProxy: Requested data beyond than look-back window");
  if (e > 0 && e > m.look_ahead)
    return window_failure("QueueingDataProxy: Requested data beyond look-ahead window");
  long long const from = p + s;
  long long const to = p + e;  // exclusive
  // Needed even for a range that ends at the cursor, because pops that keep their value for the
  // look-back can move the cursor past the end of the queue.
  if (from < 0 || to > static_cast<long long>(m.queue.size()))
    return window_failure("QueueingDataProxy: Requested data not ready");
  WindowAnswer w;
  for (long long k = from; k < to; ++k)
    w.ids.push_back(m.queue[static_cast<std::size_t>(k)]);
  return w;
}

bool model_available(Model const& m, std::size_t i) {
  if (m.is_static)
    return true;
  std::size_t const lb = m.back();
  if ((m.cursor >= lb && i < m.cursor - lb) || i < m.front)
    return false;
  // The upper bound is exclusive here and inclusive in model_at. With cursor 4 and look_ahead 2,
  // index 5 can be available, while index 6 is not reported so although at() may return it.
  if (i >= m.cursor + m.ahead())
    return false;
  return i - m.first() < m.queue.size();
}

// The last field compares size with capacity only, so for a static, closed, quitting or
// non-synchronous queue it can differ from sink_ready.
std::string model_dump(Model const& m) {
  std::ostringstream os;
  os << "queue-size=" << m.queue.size() << ", look_window=(" << m.look_ahead << ", " << m.look_back
     << ")"
     << ", extra-window=" << m.extra << ", is-static=" << m.is_static
     << ", is-connected=" << m.connected << ", is-synchronous=" << m.synchronous
     << ", is-source-ready=" << m.source_ready()
     << ", is-sink-ready=" << (m.queue.size() < m.capacity());
  return os.str();
}

// ---- the state both sides must agree on after every operation -------------------------------

void check_state(zelk::QueueingDataProxy const& q, Model const& m, std::string const& ctx) {
  ZELK_FUZZ_EQ(q.size(), m.queue.size(), ctx);
  ZELK_FUZZ_EQ(q.cursor(), m.cursor, ctx);
  ZELK_FUZZ_EQ(q.is_source_ready(), m.source_ready(), ctx);
  ZELK_FUZZ_EQ(q.is_sink_ready(), m.sink_ready(), ctx);
  ZELK_FUZZ_EQ(q.is_sink_closed(), m.closed, ctx);
  ZELK_FUZZ_EQ(q.is_source_closed(), m.closed, ctx);
  ZELK_FUZZ_EQ(q.is_static(), m.is_static, ctx);
  ZELK_FUZZ_EQ(q.is_connected(), m.connected, ctx);
  ZELK_FUZZ_EQ(q.is_synchronous(), m.synchronous, ctx);
  ZELK_FUZZ_EQ(q.is_triggered(), m.triggered, ctx);
  // Negative extents count as none here: look_back -2, look_ahead 3 and delay 4 give 7. The window
  // pair checked next returns them as they were set, look-back first.
  ZELK_FUZZ_EQ(q.get_delay(), m.ahead() + m.back() + m.delay, ctx);
  auto const window = q.get_look_window();
  ZELK_FUZZ_EQ(window.first, m.look_back, ctx);
  ZELK_FUZZ_EQ(window.second, m.look_ahead, ctx);
  std::ostringstream dump;
  q.dump(dump);
  ZELK_FUZZ_EQ(dump.str(), model_dump(m), ctx);
}

// An index near the interesting ones (the window edges), or now and then an extreme one.
std::size_t pick_index(FuzzedDataProvider& in, Model const& m) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in.ConsumeIntegral<std::size_t>();
    case 1:
      return SIZE_MAX;
    default: {
      // The spread of -7 to 9 reaches past both edges of the largest window the fuzzer sets, which
      // is 5 each way. Results below zero become index 0.
      long long const i = static_cast<long long>(m.cursor) + in.ConsumeIntegralInRange<int>(-7, 9);
      return i < 0 ? 0 : static_cast<std::size_t>(i);
    }
  }
}

int pick_offset(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return INT_MIN;
    case 1:
      return INT_MAX;
    case 2:
      return in.ConsumeIntegral<int>();
    default:
      return in.ConsumeIntegralInRange<int>(-7, 9);
  }
}

enum Op {
  kPush,
  kPop,
  kAt,
  kRelative,
  kLast,
  kWindow,
  kAvailable,
  kSetLookWindow,
  kSetExtraWindow,
  kSetDelay,
  kSetStatic,
  kConnect,
  kClose,
  kQuit,
  kClear,
  kSynchronous,
  kTrigger,
  // Sets the range the operation is drawn from, so a new operation goes above it. It also needs
  // its own case in the switch, since the default branch performs the trigger.
  kOpCount
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  zelk::QueueingDataProxy q(nullptr, "Q");
  zelk::QueueingDataProxy upstream(nullptr, "UP");
  Model m;
  int next_id = 0;
  check_state(q, m, "fresh queue");

  for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
    int const op = in.ConsumeIntegralInRange<int>(0, kOpCount - 1);
    std::ostringstream ctx;
    ctx << "step " << step << " op " << op;
    switch (op) {
      case kPush: {
        if (m.push_would_wait())
          break;  // a lock-step producer would wait here; the model checked is_sink_ready
        int const id = next_id++;
        q.push(data(id));
        // front stays as it is when a value is dropped, so the remaining values each move down one
        // absolute index. At most one value goes per push, and none while quitting, when the queue
        // may grow past its capacity.
        if (!m.quit && m.queue.size() >= m.capacity() && !m.synchronous)
          m.queue.pop_front();  // a full non-synchronous queue drops its oldest value
        m.queue.push_back(id);
        m.triggered = false;
        break;
      }
      case kPop: {
        Answer const got = attempt([&] { return q.pop(); });
        Answer want;
        // A static pop consumes nothing: queue, cursor and trigger flag stay as they were.
        if (m.is_static) {
          want = Answer{true, m.static_id, {}};
        } else if (m.queue.empty()) {
          want = failure("QueueingDataProxy: Tried to remove from empty queue");
        } else {
          want = Answer{true, m.queue.front(), {}};
          // The front value leaves only once the cursor is a full look-back beyond it. With
          // look_back 2, the pops at cursor 0 and 1 remove nothing, and the pop at cursor 2
          // removes index 0.
          if (m.cursor - m.front >= m.back()) {
            m.queue.pop_front();
            ++m.front;
          }
          ++m.cursor;
          m.triggered = true;
        }
        ZELK_FUZZ_EQ(got, want, ctx.str() + " pop");
        break;
      }
      case kAt: {
        std::size_t const i = pick_index(in, m);
        ZELK_FUZZ_EQ(attempt([&] { return q.at(i); }), model_at(m, i),
                     ctx.str() + " at(" + std::to_string(i) + ")");
        break;
      }
      case kRelative: {
        int const o = pick_offset(in);
        ZELK_FUZZ_EQ(attempt([&] { return q.relative(o); }), model_relative(m, o),
                     ctx.str() + " relative(" + std::to_string(o) + ")");
        break;
      }
      case kLast:
        ZELK_FUZZ_EQ(attempt([&] { return q.last(); }), model_relative(m, 0), ctx.str() + " last");
        break;
      case kWindow: {
        int const s = pick_offset(in);
        int const e = pick_offset(in);
        WindowAnswer got;
        try {
          for (data const& v : q.window(s, e))
            got.ids.push_back(value_of(v).id);
        } catch (zelk::RuntimeError const& error) {
          // Replaces the whole answer, so ids collected before the exception do not count.
          got = window_failure(error.what());
        }
        ZELK_FUZZ_EQ(got, model_window(m, s, e),
                     ctx.str() + " window(" + std::to_string(s) + ", " + std::to_string(e) + ")");
        break;
      }
      case kAvailable: {
        std::size_t const i = pick_index(in, m);
        ZELK_FUZZ_EQ(q.is_available_at(i), model_available(m, i),
                     ctx.str() + " is_available_at(" + std::to_string(i) + ")");
        break;
      }
      case kSetLookWindow: {
        long const back = in.ConsumeIntegralInRange<long>(-2, 5);
        long const ahead = in.ConsumeIntegralInRange<long>(-2, 5);
        q.set_look_window(back, ahead);
        // Setting the same window again changes nothing and does not trigger, whereas
        // set_extra_window below triggers each time.
        if (back != m.look_back || ahead != m.look_ahead) {
          m.look_back = back;
          m.look_ahead = ahead;
          // The values that left a smaller look-back go at once.
          while (m.cursor > m.front + m.back() && !m.queue.empty()) {
            // With cursor 5, front 1 and a look-back reduced to 2, indices 1 and 2 go and front
            // ends at 3.
            m.queue.pop_front();
            ++m.front;
          }
          m.triggered = true;
        }
        break;
      }
      case kSetExtraWindow: {
        std::size_t const extra = in.ConsumeIntegralInRange<std::size_t>(0, 4);
        q.set_extra_window(extra);
        m.extra = extra;
        m.triggered = true;
        break;
      }
      case kSetDelay: {
        std::size_t const delay = in.ConsumeIntegralInRange<std::size_t>(0, 6);
        q.set_delay(delay);
        m.delay = delay;
        break;
      }
      case kSetStatic: {
        bool const empty = in.ConsumeBool();
        // Starts far above the pushed ids, of which there are at most 256, so a static value
        // cannot be mistaken for a queued one.
        int const id = 1000000 + step;
        q.set_static(empty ? data() : data(id));
        m.static_id = empty ? -1 : id;
        m.connected = true;
        // An empty value marks the queue connected but not static, so reads go back to the queued
        // values.
        m.is_static = !empty;
        break;
      }
      case kConnect: {
        std::string got;
        try {
          q.connect_from(&upstream);
        } catch (zelk::RuntimeError const& e) {
          got = e.what();
        }
        std::string want;
        // A static value does not count as a source, so connecting after set_static succeeds and
        // ends the static state. A refused second connection leaves the model untouched.
        if (m.has_source) {
          want = "DataSink Q is already connected from DataSource UP.";
        } else {
          m.has_source = true;
          m.is_static = false;
          m.connected = true;
        }
        ZELK_FUZZ_EQ(got, want, ctx.str() + " connect_from");
        break;
      }
      case kClose:
        q.close();
        m.closed = true;
        break;
      case kQuit:
        q.request_quit();
        m.quit = true;
        break;
      case kClear:
        // Reopens the queue and restarts the indices at 0. Windows, delay, static value,
        // connection, synchronous mode and trigger flag survive, and check_state confirms it.
        q.clear();
        m.queue.clear();
        m.cursor = 0;
        m.front = 0;
        m.closed = false;
        m.quit = false;
        break;
      case kSynchronous: {
        bool const sync = in.ConsumeBool();
        q.set_synchronous(sync);
        m.synchronous = sync;
        break;
      }
      default: {
        bool const b = in.ConsumeBool();
        q.trigger(b);
        m.triggered = b;
        break;
      }
    }
    // Runs after a skipped push as well, which is where the queue's refusal to be ready for it is
    // checked.
    check_state(q, m, ctx.str());
  }
  return 0;
}
