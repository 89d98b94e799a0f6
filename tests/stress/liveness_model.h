// The small-scope liveness search: its cases and the sequential model of what each case must do.
//
// A case is a network of at most four nodes in one of a few layouts (chains, fan-out, fan-in, a
// diamond, a loop closed through the builtin `Delay`), with one node under test whose dispatcher
// kind, behaviour and input kind vary while every other node keeps a standard configuration: a
// counting source on `Repeat`, a pass-through (`NOP`) and recorders on `TriggeredOneShot`. The
// sources of the source layouts are themselves the node under test, under every dispatcher kind.
//
// The model runs the network one action at a time (a step, or the delivery of one value into one
// queue) by the engine's rules until nothing can act, and says what every recorder receives and
// whether the run ends by itself (nothing can act: everything finished, waits, or is blocked for
// good) or goes on until `stop()` (some node steps forever). The networks are deterministic
// (bounded Kahn networks): which node acts first changes nothing in the result, so one order
// stands for all. Two things are not decided by the rules, and the model says so:
// - a `OneShot` node with inputs gets its one chance when its thread starts, before or after its
//   inputs arrived: the model gives both outcomes (it never steps, or it steps once, and then
//   exactly as the rules say). No other dispatcher kind leaves anything to timing;
// - a run cut short by `stop()` or by an error holds, in each recorder, a prefix of what the same
//   network delivers with unbounded queues (a stop releases blocked producers, so a stopped run
//   may get further than the bounded run would), with the failing node stopping at its fault.
// The model has no threads and does not depend on the library.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelk_liveness {

// ---- the cases ----------------------------------------------------------------------------------

// Where the node under test sits. The first nine put a processing node "n" between a standard
// source "s" (and "s2") and the recorders; the others make the source "s" the node under test.
enum class Layout {
  Chain3,       // s -> n -> k
  Chain4Head,   // s -> n -> p -> k
  Chain4Tail,   // s -> p -> n -> k
  FanOut2,      // s -> n -> {k1, k2}
  FanIn,        // s, s2 -> n -> k
  Diamond,      // s -> {n, p} -> j
  DiamondJoin,  // s -> {n, p}, p -> n, n -> k: the node under test joins the two paths
  Twin,         // s -> n twice (both inputs), n -> k: a fan-out straight into a fan-in
  Feedback,     // s -> n -> k, n -> d (Delay 1) -> n
  SrcChain2,    // s -> k
  SrcChain3,    // s -> p -> k
  SrcFanOut2,   // s -> {k1, k2}
  SrcFanOut3,   // s -> {k1, k2, k3}
  SrcFanIn,     // s, s2 -> j
  SrcDiamond,   // s -> {p1, p2} -> j
  SrcTwin,      // s -> j twice (both inputs)
  kCount
};

enum class Disp {
  OneShot,
  Repeat,
  TriggeredRepeat,
  TriggeredMultiShot,
  TriggeredOneShot,
  Offline,
  kCount
};

enum class Behaviour {
  Steps,              // steps whenever it is asked and can
  DeclinesWhileFull,  // returns false while its output cannot take a value
  DeclinesAlways,     // always returns false
  Burst,              // pushes kBurst values in each step
  Throws,             // throws at step `throw_step()`
  Slow,               // each step takes about a millisecond
  kCount
};

enum class Kind { Counter, Probe, Pass, Record, Join, Delay };

// Steps of every counting source (a `OneShot` source pushes them all in its one step).
constexpr std::size_t kSteps = 10;
constexpr std::size_t kBurst = 3;
constexpr std::size_t kThrowStep = 2;
// The values of the second source start here, so a mix-up of the two inputs shows.
constexpr long kSecondOffset = 100;
// What a recorder holds for an empty value, and the second half of a one-input record.
constexpr long kEmpty = LONG_MIN;
constexpr long kNone = LONG_MIN + 1;

inline bool is_lock_step(Disp d) {
  return d == Disp::TriggeredMultiShot || d == Disp::TriggeredOneShot || d == Disp::Offline;
}

inline bool is_source_layout(Layout l) {
  return l >= Layout::SrcChain2;
}

inline char const* layout_name(Layout l) {
  switch (l) {
    case Layout::Chain3:
      return "chain3";
    case Layout::Chain4Head:
      return "chain4-head";
    case Layout::Chain4Tail:
      return "chain4-tail";
    case Layout::FanOut2:
      return "fanout2";
    case Layout::FanIn:
      return "fanin";
    case Layout::Diamond:
      return "diamond";
    case Layout::DiamondJoin:
      return "diamond-join";
    case Layout::Twin:
      return "twin";
    case Layout::Feedback:
      return "feedback";
    case Layout::SrcChain2:
      return "src-chain2";
    case Layout::SrcChain3:
      return "src-chain3";
    case Layout::SrcFanOut2:
      return "src-fanout2";
    case Layout::SrcFanOut3:
      return "src-fanout3";
    case Layout::SrcFanIn:
      return "src-fanin";
    case Layout::SrcDiamond:
      return "src-diamond";
    case Layout::SrcTwin:
      return "src-twin";
    default:
      return "?";
  }
}

inline char const* disp_name(Disp d) {
  switch (d) {
    case Disp::OneShot:
      return "OneShot";
    case Disp::Repeat:
      return "Repeat";
    case Disp::TriggeredRepeat:
      return "TriggeredRepeat";
    case Disp::TriggeredMultiShot:
      return "TriggeredMultiShot";
    case Disp::TriggeredOneShot:
      return "TriggeredOneShot";
    case Disp::Offline:
      return "Offline";
    default:
      return "?";
  }
}

inline char const* behaviour_name(Behaviour b) {
  switch (b) {
    case Behaviour::Steps:
      return "steps";
    case Behaviour::DeclinesWhileFull:
      return "declines-while-full";
    case Behaviour::DeclinesAlways:
      return "declines-always";
    case Behaviour::Burst:
      return "burst";
    case Behaviour::Throws:
      return "throws";
    case Behaviour::Slow:
      return "slow";
    default:
      return "?";
  }
}

// One node of a case's network. `feeds` names, for each input terminal in terminal order, the
// index of the node whose output feeds it.
struct NodeDesc {
  std::string name;
  Kind kind;
  Disp disp;
  std::vector<int> feeds;
  // Counters: the first value.
  long offset = 0;
  bool under_test = false;
};

struct Case {
  Layout layout = Layout::Chain3;
  Disp disp = Disp::TriggeredOneShot;
  Behaviour behaviour = Behaviour::Steps;
  // The last input of the node under test is non-synchronous (of a node with one input, its
  // only input); sources have no inputs.
  bool async = false;
  // The node under test opens the look window (window, window) on its inputs on its first call.
  // A non-synchronous input gets it when the network is built: one that dropped values before a
  // larger window opened might never hold the look-ahead, a matter of timing.
  long window = 0;

  std::string name() const {
    std::string n =
        std::string(layout_name(layout)) + "/" + disp_name(disp) + "/" + behaviour_name(behaviour);
    if (!is_source_layout(layout))
      n += std::string("/") + (async ? "async" : "sync") + "-w" + std::to_string(window);
    return n;
  }

  std::size_t throw_step() const { return disp == Disp::OneShot ? 0 : kThrowStep; }

  std::string under_test_name() const { return is_source_layout(layout) ? "s" : "n"; }

  // The first error a run reaches when the node under test throws.
  std::string expected_error() const {
    std::string const def = is_source_layout(layout) ? "Counter" : "Probe";
    return "Exception in " + def + "(" + under_test_name() + "): fault at step " +
           std::to_string(throw_step());
  }

  std::vector<NodeDesc> graph() const {
    Disp const src = Disp::Repeat;
    Disp const std_disp = Disp::TriggeredOneShot;
    NodeDesc const s{"s", Kind::Counter, src, {}, 0, false};
    NodeDesc const s2{"s2", Kind::Counter, src, {}, kSecondOffset, false};
    NodeDesc const ts{"s", Kind::Counter, disp, {}, 0, true};
    auto n = [&](std::vector<int> feeds) {
      return NodeDesc{"n", Kind::Probe, disp, std::move(feeds), 0, true};
    };
    auto node = [&](char const* name, Kind kind, std::vector<int> feeds) {
      return NodeDesc{name, kind, std_disp, std::move(feeds), 0, false};
    };
    switch (layout) {
      case Layout::Chain3:
        return {s, n({0}), node("k", Kind::Record, {1})};
      case Layout::Chain4Head:
        return {s, n({0}), node("p", Kind::Pass, {1}), node("k", Kind::Record, {2})};
      case Layout::Chain4Tail:
        return {s, node("p", Kind::Pass, {0}), n({1}), node("k", Kind::Record, {2})};
      case Layout::FanOut2:
        return {s, n({0}), node("k1", Kind::Record, {1}), node("k2", Kind::Record, {1})};
      case Layout::FanIn:
        return {s, s2, n({0, 1}), node("k", Kind::Record, {2})};
      case Layout::Diamond:
        return {s, n({0}), node("p", Kind::Pass, {0}), node("j", Kind::Join, {1, 2})};
      case Layout::DiamondJoin:
        return {s, node("p", Kind::Pass, {0}), n({0, 1}), node("k", Kind::Record, {2})};
      case Layout::Twin:
        return {s, n({0, 0}), node("k", Kind::Record, {1})};
      case Layout::Feedback:
        return {s, n({0, 3}), node("k", Kind::Record, {1}), node("d", Kind::Delay, {1})};
      case Layout::SrcChain2:
        return {ts, node("k", Kind::Record, {0})};
      case Layout::SrcChain3:
        return {ts, node("p", Kind::Pass, {0}), node("k", Kind::Record, {1})};
      case Layout::SrcFanOut2:
        return {ts, node("k1", Kind::Record, {0}), node("k2", Kind::Record, {0})};
      case Layout::SrcFanOut3:
        return {ts, node("k1", Kind::Record, {0}), node("k2", Kind::Record, {0}),
                node("k3", Kind::Record, {0})};
      case Layout::SrcFanIn:
        return {ts, s2, node("j", Kind::Join, {0, 1})};
      case Layout::SrcDiamond:
        return {ts, node("p1", Kind::Pass, {0}), node("p2", Kind::Pass, {0}),
                node("j", Kind::Join, {1, 2})};
      case Layout::SrcTwin:
        return {ts, node("j", Kind::Join, {0, 0})};
      default:
        return {};
    }
  }
};

// Every case, in a fixed order: the processing layouts with every dispatcher kind, behaviour and
// input kind (synchronous or not, window 0 or 2), then the source layouts with every dispatcher
// kind and behaviour.
inline std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (int l = 0; l < static_cast<int>(Layout::kCount); ++l) {
    Layout const layout = static_cast<Layout>(l);
    for (int d = 0; d < static_cast<int>(Disp::kCount); ++d) {
      for (int b = 0; b < static_cast<int>(Behaviour::kCount); ++b) {
        Case c;
        c.layout = layout;
        c.disp = static_cast<Disp>(d);
        c.behaviour = static_cast<Behaviour>(b);
        if (is_source_layout(layout)) {
          cases.push_back(c);
          continue;
        }
        for (bool async : {false, true}) {
          for (long window : {0L, 2L}) {
            c.async = async;
            c.window = window;
            cases.push_back(c);
          }
        }
      }
    }
  }
  return cases;
}

// Counting sources: how many steps they take and how many values each step pushes.
inline std::size_t counter_steps(Disp d) {
  return d == Disp::OneShot ? 1 : kSteps;
}

inline std::size_t counter_values_per_step(Disp d, Behaviour b) {
  return (d == Disp::OneShot ? kSteps : 1) * (b == Behaviour::Burst ? kBurst : 1);
}

// ---- the model ----------------------------------------------------------------------------------

// One record: the value a one-input recorder got (second is kNone), or the pair a join got.
using Item = std::pair<long, long>;
using Sinks = std::map<std::string, std::vector<Item>>;

inline std::string describe(Item const& item) {
  auto one = [](long v) { return v == kEmpty ? std::string("(empty)") : std::to_string(v); };
  if (item.second == kNone)
    return one(item.first);
  return "(" + one(item.first) + "," + one(item.second) + ")";
}

// One way a run may end.
struct Outcome {
  // Ends by itself; otherwise only `stop()` ends it.
  bool ends = true;
  // The first error the run reports ("" for none).
  std::string error;
  // What each recorder holds when the run ended by itself without an error.
  Sinks exact;
  // A run cut short by `stop()` or by the error: each recorder holds a prefix of this. Cut at
  // kModelItems values when the stream goes on for ever (`bound_cut`).
  Sinks bound;
  bool bound_cut = false;
  // Which variant of a race this is ("" when the rules decide).
  std::string variant;
};

inline std::string describe(std::vector<Item> const& items, std::size_t limit = 12) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i)
    text += (i == 0 ? "" : " ") + describe(items[i]);
  if (items.size() > limit)
    text += " ... (" + std::to_string(items.size()) + " values)";
  return text;
}

// At most this many values per recorder are modelled for a stream that never ends.
constexpr std::size_t kModelItems = 5000;

inline std::string describe(Outcome const& o) {
  std::string text = o.variant.empty() ? std::string("by the rules") : o.variant;
  text += o.ends ? ": ends by itself" : ": goes on until stop()";
  if (!o.error.empty())
    text += ", error \"" + o.error + "\"";
  for (auto const& s : o.exact)
    text += "\n    " + s.first + ": [" + describe(s.second) + "]";
  text += "\n    at most:";
  for (auto const& s : o.bound)
    text += "\n    " + s.first + ": [" + describe(s.second) + "]" + (o.bound_cut ? " ..." : "");
  return text;
}

// The windows the inputs of the node under test hold when a run starts (a window opened in one
// run stays for the next), in terminal order.
using StartWindows = std::vector<std::pair<long, long>>;

class Simulation {
 public:
  enum class Chance { Missed, Taken };

  Simulation(Case const& c, StartWindows const& start, bool unbounded, Chance chance)
      : case_(c), unbounded_(unbounded), chance_(chance) {
    std::vector<NodeDesc> const descs = c.graph();
    for (NodeDesc const& desc : descs) {
      Node n;
      n.desc = desc;
      nodes_.push_back(n);
    }
    for (std::size_t i = 0; i < descs.size(); ++i) {
      for (std::size_t port = 0; port < descs[i].feeds.size(); ++port) {
        Queue q;
        q.producer = descs[i].feeds[port];
        q.consumer = static_cast<int>(i);
        bool const last = port + 1 == descs[i].feeds.size();
        q.sync = !(descs[i].under_test && c.async && last);
        if (descs[i].under_test && port < start.size()) {
          q.lb = start[port].first;
          q.la = start[port].second;
        }
        queues_.push_back(q);
        int const id = static_cast<int>(queues_.size()) - 1;
        nodes_[i].in.push_back(id);
        nodes_[static_cast<std::size_t>(q.producer)].out.push_back(id);
      }
    }
    propagate();
    // A `OneShot` node with inputs whose chance came before its inputs did never steps.
    for (Node& n : nodes_)
      if (n.desc.disp == Disp::OneShot && !n.in.empty() && chance_ == Chance::Missed)
        n.chance_used = true;
  }

  void run() {
    for (;;) {
      bool acted = false;
      for (Node& n : nodes_) {
        if (halted_)
          break;
        if (act(n))
          acted = true;
      }
      if (halted_ || !acted) {
        ends_ = true;
        break;
      }
      if (runs_for_ever()) {
        ends_ = false;
        break;
      }
    }
    for (Node const& n : nodes_)
      if (n.desc.kind == Kind::Record || n.desc.kind == Kind::Join)
        sinks_[n.desc.name] = n.record;
  }

  bool ends() const { return ends_; }
  std::string const& error() const { return error_; }
  Sinks const& sinks() const { return sinks_; }

 private:
  struct Queue {
    int producer = -1;
    int consumer = -1;
    bool sync = true;
    long lb = 0;
    long la = 0;
    std::size_t extra = 0;
    std::size_t delay = 0;
    std::deque<long> held;
    // Absolute indices of the current value and of the front value.
    std::size_t cursor = 0;
    std::size_t first = 0;
  };

  struct Node {
    NodeDesc desc;
    std::vector<int> in;
    std::vector<int> out;
    std::size_t count = 0;
    // Asked once (the node under test opens its window then).
    bool called = false;
    bool chance_used = false;
    // `TriggeredRepeat`: an event has come.
    bool started = false;
    // Threw (in the unbounded run it just stops).
    bool dead = false;
    // A step in progress: the values it still has to push, one at a time, to every consumer.
    bool busy = false;
    std::vector<long> pending;
    std::size_t next = 0;
    std::vector<char> delivered;
    std::vector<Item> record;
  };

  static std::size_t extent(long v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

  std::size_t capacity(Queue const& q) const { return extent(q.lb) + extent(q.la) + q.extra + 2; }
  bool room(Queue const& q) const { return unbounded_ || !q.sync || q.held.size() < capacity(q); }
  // The current value and the whole look-ahead are there.
  static bool ready(Queue const& q) {
    return q.held.size() >= (q.cursor - q.first) + extent(q.la) + 1;
  }
  bool inputs_ready(Node const& n) const {
    for (int id : n.in)
      if (!ready(queues_[static_cast<std::size_t>(id)]))
        return false;
    return true;
  }
  bool outputs_have_room(Node const& n) const {
    for (int id : n.out)
      if (!room(queues_[static_cast<std::size_t>(id)]))
        return false;
    return true;
  }
  bool lock_step(Node const& n) const { return is_lock_step(n.desc.disp); }

  bool runs_for_ever() const {
    for (Node const& n : nodes_)
      if (n.count > 4 * kModelItems || n.record.size() >= kModelItems)
        return true;
    return false;
  }

  // Each input's lag is its window plus the delay handed down to it; a node widens every input
  // to its largest lag and hands that lag on. Two rounds in node order reach every input of these
  // networks (the loop's windows never open: see Feedback).
  void propagate() {
    for (int round = 0; round < 2; ++round) {
      for (Node const& n : nodes_) {
        std::size_t lag = 0;
        for (int id : n.in) {
          Queue const& q = queues_[static_cast<std::size_t>(id)];
          lag = std::max(lag, extent(q.lb) + extent(q.la) + q.delay);
        }
        for (int id : n.in) {
          Queue& q = queues_[static_cast<std::size_t>(id)];
          q.extra = lag - (extent(q.lb) + extent(q.la) + q.delay);
        }
        for (int id : n.out)
          queues_[static_cast<std::size_t>(id)].delay = lag;
      }
    }
  }

  void set_window(Queue& q, long back, long ahead) {
    if (q.lb == back && q.la == ahead)
      return;
    q.lb = back;
    q.la = ahead;
    // A window change is an event for the producer.
    nodes_[static_cast<std::size_t>(q.producer)].started = true;
    propagate();
  }

  void push(Queue& q, long v) {
    if (!q.sync && !unbounded_ && q.held.size() >= capacity(q))
      q.held.pop_front();
    q.held.push_back(v);
    nodes_[static_cast<std::size_t>(q.consumer)].started = true;
  }

  void pop(Queue& q) {
    if (q.cursor - q.first >= extent(q.lb)) {
      q.held.pop_front();
      ++q.first;
    }
    ++q.cursor;
    // Room made is an event for the producer.
    nodes_[static_cast<std::size_t>(q.producer)].started = true;
  }

  // The value input `port` gives at this step: a synchronous input under a lock-step dispatcher
  // its current value; a synchronous input under another dispatcher the value at position
  // `count` (nothing is consumed); a non-synchronous input its front value.
  long read(Node const& n, std::size_t port) const {
    Queue const& q = queues_[static_cast<std::size_t>(n.in[port])];
    if (q.sync && lock_step(n))
      return q.held[q.cursor - q.first];
    if (q.sync)
      return q.held[n.count - q.first];
    return q.held.front();
  }

  void finish_step(Node& n) {
    n.busy = false;
    n.pending.clear();
    n.next = 0;
    if (lock_step(n)) {
      for (int id : n.in) {
        Queue& q = queues_[static_cast<std::size_t>(id)];
        if (q.sync)
          pop(q);
      }
    }
    ++n.count;
  }

  // Pushes the current value of a step in progress into every consumer that has room.
  bool deliver(Node& n) {
    bool progress = false;
    long const v = n.pending[n.next];
    bool all = true;
    for (std::size_t k = 0; k < n.out.size(); ++k) {
      if (n.delivered[k])
        continue;
      Queue& q = queues_[static_cast<std::size_t>(n.out[k])];
      if (room(q)) {
        push(q, v);
        n.delivered[k] = 1;
        progress = true;
      } else {
        all = false;
      }
    }
    if (all) {
      progress = true;
      ++n.next;
      std::fill(n.delivered.begin(), n.delivered.end(), 0);
      if (n.next == n.pending.size())
        finish_step(n);
    }
    return progress;
  }

  enum class Decision { Step, Decline, Throw };

  Decision decide(Node const& n) const {
    Behaviour const b = n.desc.under_test ? case_.behaviour : Behaviour::Steps;
    if (n.desc.kind == Kind::Counter) {
      if (b == Behaviour::DeclinesAlways || n.count >= counter_steps(n.desc.disp))
        return Decision::Decline;
    } else if (n.desc.kind == Kind::Probe) {
      // A synchronous input that is never consumed shows positions 0 to its look-ahead only.
      for (int id : n.in)
        if (queues_[static_cast<std::size_t>(id)].sync && !lock_step(n) &&
            n.count > static_cast<std::size_t>(case_.window))
          return Decision::Decline;
      if (b == Behaviour::DeclinesAlways)
        return Decision::Decline;
    }
    if (b == Behaviour::DeclinesWhileFull && !outputs_have_room(n))
      return Decision::Decline;
    if (b == Behaviour::Throws && n.count == case_.throw_step())
      return Decision::Throw;
    return Decision::Step;
  }

  std::vector<long> values(Node const& n) const {
    Behaviour const b = n.desc.under_test ? case_.behaviour : Behaviour::Steps;
    std::vector<long> v;
    switch (n.desc.kind) {
      case Kind::Counter: {
        std::size_t const per = counter_values_per_step(n.desc.disp, b);
        for (std::size_t j = 0; j < per; ++j)
          v.push_back(n.desc.offset + static_cast<long>(n.count * per + j));
        break;
      }
      case Kind::Probe: {
        bool any = false;
        long base = 0;
        for (std::size_t port = 0; port < n.in.size(); ++port) {
          if (!queues_[static_cast<std::size_t>(n.in[port])].sync)
            continue;
          long x = read(n, port);
          if (x == kEmpty)
            x = 0;
          base = any ? base * 1000 + x : x;
          any = true;
        }
        if (!any)
          base = static_cast<long>(n.count);
        std::size_t const per = b == Behaviour::Burst ? kBurst : 1;
        for (std::size_t j = 0; j < per; ++j)
          v.push_back(base * 10 + static_cast<long>(j));
        break;
      }
      case Kind::Pass:
        v.push_back(read(n, 0));
        break;
      case Kind::Delay: {
        Queue const& q = queues_[static_cast<std::size_t>(n.in[0])];
        v.push_back(n.count < 1 ? kEmpty : q.held[n.count - 1 - q.first]);
        break;
      }
      default:
        break;
    }
    return v;
  }

  bool act(Node& n) {
    if (n.dead)
      return false;
    if (n.busy)
      return deliver(n);
    Disp const d = n.desc.disp;
    if (d == Disp::OneShot && n.chance_used)
      return false;
    if (d == Disp::TriggeredRepeat && !n.started)
      return false;
    // The definition is called only when every input holds its current value and look-ahead.
    if (!n.in.empty() && !inputs_ready(n))
      return false;
    bool changed = false;
    // A source's one chance comes at once. For a node with inputs, this is the variant in which
    // the chance finds them ready: the window opened on the call releases a blocked producer,
    // which may fill the queue before the node tests it.
    if (d == Disp::OneShot && n.in.empty()) {
      n.chance_used = true;
      changed = true;
    }
    if (!n.called) {
      n.called = true;
      changed = true;
      if (n.desc.kind == Kind::Probe && case_.window > 0) {
        for (int id : n.in)
          set_window(queues_[static_cast<std::size_t>(id)], case_.window, case_.window);
      } else if (n.desc.kind == Kind::Delay) {
        set_window(queues_[static_cast<std::size_t>(n.in[0])], 1, 0);
      }
      if (!n.in.empty() && !inputs_ready(n))
        return changed;
    }
    if (d == Disp::OneShot && !n.chance_used) {
      n.chance_used = true;
      changed = true;
    }
    switch (decide(n)) {
      case Decision::Decline:
        return changed;
      case Decision::Throw:
        if (unbounded_) {
          n.dead = true;
        } else {
          error_ = case_.expected_error();
          halted_ = true;
        }
        return true;
      case Decision::Step:
        break;
    }
    if (n.desc.kind == Kind::Record || n.desc.kind == Kind::Join) {
      n.record.push_back(Item{read(n, 0), n.desc.kind == Kind::Join ? read(n, 1) : kNone});
      finish_step(n);
      return true;
    }
    n.pending = values(n);
    n.next = 0;
    n.delivered.assign(n.out.size(), 0);
    n.busy = true;
    return true;
  }

  Case case_;
  bool unbounded_;
  Chance chance_;
  std::vector<Node> nodes_;
  std::vector<Queue> queues_;
  bool halted_ = false;
  bool ends_ = true;
  std::string error_;
  Sinks sinks_;
};

// Every way the run of `c` may end, starting from the windows `start`.
inline std::vector<Outcome> model(Case const& c, StartWindows const& start) {
  std::vector<Simulation::Chance> chances{Simulation::Chance::Taken};
  bool const racy = c.disp == Disp::OneShot && !is_source_layout(c.layout);
  if (racy)
    chances.insert(chances.begin(), Simulation::Chance::Missed);
  std::vector<Outcome> outcomes;
  for (Simulation::Chance chance : chances) {
    Simulation bounded(c, start, false, chance);
    bounded.run();
    Simulation unbounded(c, start, true, chance);
    unbounded.run();
    Outcome o;
    o.ends = bounded.ends();
    o.error = bounded.error();
    o.exact = bounded.sinks();
    o.bound = unbounded.sinks();
    o.bound_cut = !unbounded.ends();
    if (racy)
      o.variant = chance == Simulation::Chance::Missed ? "its one chance came before its input"
                                                       : "its one chance found its input";
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

}  // namespace zelk_liveness
