// Seeded random networks for the stress tests, with a sequential reference model of what every
// sink must receive, and a harness that builds, feeds and executes them with a deadline.
//
// The generated networks are designed so that the model stays simple:
// - every source (`PublishData`) emits the same number of values, pushed by host threads;
// - every node combines its inputs index-aligned: output i is made from input i of each input;
// - `Delay` by d > 0 emits d empty values and then its input, shortened by d at the end;
//   `Delay` by d < 0 drops the first -d values; its output is -d values shorter;
// - a node with several inputs only combines streams of the same length, so no value is left
//   over in a queue at the end and no producer is blocked when the network becomes idle;
// - numbers are whole numbers 0..19 of various arithmetic types, so every comparison and every
//   conversion is exact, whatever comparison kind a node selects on its first firing;
// - empty values (from positive delays) and owned pointers (`Token*`) only travel through nodes
//   that pass values on unchanged (NOP, IF's branches, Delay, host pass-through, sinks).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zelk/zelk-lib.h>

#include "test_support.h"

namespace zelk_stress {

// ---- values -------------------------------------------------------------------------------------

// A host object owned by the values that carry it; counts its lifetimes so a test can show that
// every one is deleted exactly once, stopped runs and errors included.
struct Token {
  explicit Token(long token_id) : id(token_id) { made().fetch_add(1); }
  Token(Token const&) = delete;
  Token& operator=(Token const&) = delete;
  static std::atomic<long>& made() {
    static std::atomic<long> n{0};
    return n;
  }
  long id;
  zelk_test::LifeCounter life;
};

// A value as the model sees it.
struct Value {
  enum Tag : char { Empty, Number, Boolean, Pointer };
  Tag tag = Empty;
  // For numbers: the held type as its raw name ('i' int, 'l' long, ...).
  char type = 0;
  long v = 0;

  bool operator==(Value const& o) const { return tag == o.tag && type == o.type && v == o.v; }
};

inline std::string describe(Value const& v) {
  std::ostringstream os;
  switch (v.tag) {
    case Value::Empty:
      os << "(empty)";
      break;
    case Value::Number:
      os << v.v << ':' << v.type;
      break;
    case Value::Boolean:
      os << (v.v ? "true" : "false");
      break;
    case Value::Pointer:
      os << "token#" << v.v;
      break;
  }
  return os.str();
}

inline char const kNumberTypes[] = {'i', 'l', 'j', 's', 't', 'm', 'f', 'd'};

inline zelk::data to_data(Value const& v) {
  switch (v.tag) {
    case Value::Empty:
      return zelk::data();
    case Value::Boolean:
      return zelk::data(v.v != 0);
    case Value::Pointer:
      return zelk::data(new Token(v.v));
    case Value::Number:
      break;
  }
  switch (v.type) {
    case 'i':
      return zelk::data(static_cast<int>(v.v));
    case 'l':
      return zelk::data(static_cast<long>(v.v));
    case 'j':
      return zelk::data(static_cast<unsigned int>(v.v));
    case 's':
      return zelk::data(static_cast<short>(v.v));
    case 't':
      return zelk::data(static_cast<unsigned short>(v.v));
    case 'm':
      return zelk::data(static_cast<unsigned long>(v.v));
    case 'f':
      return zelk::data(static_cast<float>(v.v));
    default:
      return zelk::data(static_cast<double>(v.v));
  }
}

// What a received handle holds, in the model's terms; an unexpected type yields a tag the model
// never produces, so it always mismatches.
inline Value from_data(zelk::data const& d) {
  Value v;
  if (d.is_empty())
    return v;
  if (d.is_type<bool>())
    return Value{Value::Boolean, 0, d.cast<bool>() ? 1L : 0L};
  if (d.is_type<Token*>())
    return Value{Value::Pointer, 0, d.cast<Token*>()->id};
  v.tag = Value::Number;
  if (d.is_type<int>()) {
    v.type = 'i';
  } else if (d.is_type<long>()) {
    v.type = 'l';
  } else if (d.is_type<unsigned int>()) {
    v.type = 'j';
  } else if (d.is_type<short>()) {
    v.type = 's';
  } else if (d.is_type<unsigned short>()) {
    v.type = 't';
  } else if (d.is_type<unsigned long>()) {
    v.type = 'm';
  } else if (d.is_type<float>()) {
    v.type = 'f';
  } else if (d.is_type<double>()) {
    v.type = 'd';
  } else {
    v.type = '?';
    return v;
  }
  v.v = d.as<long>();
  return v;
}

// ---- host node definitions ----------------------------------------------------------------------

// (A + B) mod 20 as `long`.
class AddMod : public zelk::NodeDef {
 public:
  AddMod() : NodeDef("AddMod") {
    *this << zelk::Terminal::in("A", "") << zelk::Terminal::in("B", "");
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    long const a = in["A"].at(count).as<long>();
    long const b = in["B"].at(count).as<long>();
    out["OUTPUT"].push(zelk::data((a + b) % 20));
    return true;
  }
  void reset() override {}
};

// (INPUT + 1) mod 20 as `long`.
class Inc : public zelk::NodeDef {
 public:
  Inc() : NodeDef("Inc") {
    *this << zelk::Terminal::in("INPUT", "");
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    out["OUTPUT"].push(zelk::data((in["INPUT"].at(count).as<long>() + 1) % 20));
    return true;
  }
  void reset() override {}
};

// What a faulty node throws.
enum class Fault { StdRuntime, ZelkRuntime, LogicError, Int, Foreign, kCount };

struct ForeignError {
  int code;
};

// Passes its input on unchanged; when armed, throws on one chosen firing.
class Faulty : public zelk::NodeDef {
 public:
  Faulty() : NodeDef("Faulty") {
    *this << zelk::Terminal::in("INPUT", "");
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    zelk::data const v = in["INPUT"].at(count);
    if (armed && count == fire_at) {
      switch (fault) {
        case Fault::StdRuntime:
          throw std::runtime_error("fault at " + std::to_string(count));
        case Fault::ZelkRuntime:
          throw zelk::RuntimeError("zelk fault at " + std::to_string(count));
        case Fault::LogicError:
          throw std::logic_error("logic fault at " + std::to_string(count));
        case Fault::Int:
          throw 42;
        default:
          throw ForeignError{7};
      }
    }
    out["OUTPUT"].push(v);
    return true;
  }
  void reset() override {}

  // The text the caller of `execute` must see when this node's fault fires.
  std::string expected_error(std::string const& node_name) const {
    std::string text;
    switch (fault) {
      case Fault::StdRuntime:
        text = "fault at " + std::to_string(fire_at);
        break;
      case Fault::ZelkRuntime:
        text = "zelk fault at " + std::to_string(fire_at);
        break;
      case Fault::LogicError:
        text = "logic fault at " + std::to_string(fire_at);
        break;
      default:
        text = "unknown exception";
        break;
    }
    return "Exception in Faulty(" + node_name + "): " + text;
  }

  // Written by the host between runs (before the threads start), read by the firing.
  bool armed = false;
  std::size_t fire_at = 0;
  Fault fault = Fault::StdRuntime;
};

// Records every value it receives. `receive` runs on the node's dispatcher thread; the host reads
// the record after `execute` has returned (the join orders the two). `received` may be watched
// while the run goes on.
class Recorder : public zelk::node::SubscribeData {
 public:
  void receive(zelk::data const& value) override {
    got.push_back(value);
    received.fetch_add(1);
  }
  // Every run starts with an empty record.
  void reset() override { clear(); }
  void clear() {
    got.clear();
    received.store(0);
  }

  std::vector<zelk::data> got;
  // Atomic: watched by the host thread while the run goes on.
  std::atomic<std::size_t> received{0};
};

// ---- the description of a network ---------------------------------------------------------------

enum class Op { Source, Nop, If, And, Or, Compare, Delay, AddMod, Inc, Faulty, Sub, Sink };
enum class Kind { Number, Boolean, Pointer, Any };
enum class Cmp { Greater, GreaterEqual, Smaller, SmallerEqual, Equal, kCount };
enum class Disp { Repeat, TriggeredMultiShot, TriggeredOneShot, Offline };

struct Blueprint {
  Op op = Op::Nop;
  // Delay: the shift; Compare: the `Cmp`; Source: unused.
  int param = 0;
  // Top level: the ids of the nodes whose outputs feed this one, in terminal order. Inside a
  // nested chain: unused (each link is fed by the previous one).
  std::vector<int> in;
  Disp disp = Disp::TriggeredOneShot;
  // Sub: the unary chain inside the nested network.
  std::vector<Blueprint> chain;
  // Filled in by the model: the output's length, and for Faulty the input's length.
  std::size_t length = 0;
  std::size_t input_length = 0;
  std::string name;
};

struct Description {
  std::uint64_t seed = 0;
  std::size_t values_per_source = 0;
  int feeders = 1;
  std::vector<Blueprint> nodes;
  // Per source node (indexed like `nodes`; empty for other nodes).
  std::vector<std::vector<Value>> source_values;
  // Per node: the reference output (filled in by the model).
  std::vector<std::vector<Value>> expected;
  int node_count = 0;
};

inline int count_nodes(Blueprint const& s) {
  int n = s.op == Op::Sub ? 0 : 1;
  for (Blueprint const& c : s.chain)
    n += count_nodes(c);
  return n;
}

struct Limits {
  int min_nodes = 4;
  int max_nodes = 64;
  std::size_t max_values = 60;
  // Chance in percent of a Faulty pass-through per operator node.
  int faulty_percent = 8;
};

// Generates the description for `seed`.
class Generator {
 public:
  Generator(std::uint64_t seed, Limits const& limits) : rng_(seed), limits_(limits) {
    d_.seed = seed;
  }

  Description make() {
    int const budget = uniform(limits_.min_nodes, limits_.max_nodes);
    d_.values_per_source =
        chance(8) ? 0 : static_cast<std::size_t>(uniform(1, static_cast<int>(limits_.max_values)));
    d_.feeders = uniform(1, 3);
    int const sources = uniform(1, std::max(1, std::min(4, budget / 5)));
    for (int i = 0; i < sources; ++i)
      add_source();
    // Operators until only room for the sinks is left.
    int attempts = 0;
    while (used_ + unconsumed() + 1 < budget && attempts++ < 1000)
      add_operator(budget);
    for (std::size_t i = 0; i < d_.nodes.size(); ++i)
      if (has_output(d_.nodes[i]) && consumers_[i] == 0)
        add_sink(static_cast<int>(i));
    // A few more sinks on random streams (fan-out to the host).
    while (used_ < budget && chance(50))
      add_sink(pick_stream([](Kind) { return true; }));
    d_.node_count = used_;
    return std::move(d_);
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(0, 99) < percent; }

  static bool has_output(Blueprint const& s) { return s.op != Op::Sink; }

  int unconsumed() const {
    int n = 0;
    for (std::size_t i = 0; i < d_.nodes.size(); ++i)
      if (has_output(d_.nodes[i]) && consumers_[i] == 0)
        ++n;
    return n;
  }

  int push(Blueprint s) {
    used_ += count_nodes(s);
    for (int i : s.in)
      ++consumers_[static_cast<std::size_t>(i)];
    d_.nodes.push_back(std::move(s));
    consumers_.push_back(0);
    shortfall_.push_back(0);
    kinds_.push_back(Kind::Any);
    return static_cast<int>(d_.nodes.size()) - 1;
  }

  void add_source() {
    Blueprint s;
    s.op = Op::Source;
    s.disp = chance(50) ? Disp::Repeat : Disp::TriggeredMultiShot;
    int const id = push(s);
    int const k = uniform(0, 9);
    Kind const kind = k < 6 ? Kind::Number : k < 8 ? Kind::Boolean : Kind::Pointer;
    char const type = kNumberTypes[uniform(0, 7)];
    std::vector<Value> values;
    for (std::size_t i = 0; i < d_.values_per_source; ++i) {
      Value v;
      if (kind == Kind::Number) {
        v = Value{Value::Number, type, uniform(0, 19)};
      } else if (kind == Kind::Boolean) {
        v = Value{Value::Boolean, 0, uniform(0, 1)};
      } else {
        v = Value{Value::Pointer, 0,
                  static_cast<long>(d_.seed % 1000) * 1000000 + id * 10000 + static_cast<long>(i)};
      }
      values.push_back(v);
    }
    d_.source_values.resize(d_.nodes.size());
    d_.source_values[static_cast<std::size_t>(id)] = std::move(values);
    kinds_[static_cast<std::size_t>(id)] = kind;
  }

  // A random stream whose kind passes `accept`, or -1.
  template <typename F>
  int pick_stream(F&& accept, int shortfall = -1) {
    std::vector<int> candidates;
    for (std::size_t i = 0; i < d_.nodes.size(); ++i)
      if (has_output(d_.nodes[i]) && accept(kinds_[i]) &&
          (shortfall < 0 || shortfall_[i] == shortfall))
        candidates.push_back(static_cast<int>(i));
    if (candidates.empty())
      return -1;
    // Prefer recent streams, so chains grow deep as well as wide.
    int const n = static_cast<int>(candidates.size());
    int const lo = chance(60) ? std::max(0, n - 4) : 0;
    return candidates[static_cast<std::size_t>(uniform(lo, n - 1))];
  }

  Disp processing_dispatcher() {
    switch (uniform(0, 2)) {
      case 0:
        return Disp::TriggeredOneShot;
      case 1:
        return Disp::Offline;
      default:
        return Disp::TriggeredMultiShot;
    }
  }

  static bool numeric(Kind k) { return k == Kind::Number; }
  static bool truthy(Kind k) { return k == Kind::Number || k == Kind::Boolean; }

  // A unary link for a chain inside a nested network, fed by a stream of `kind`.
  Blueprint unary_link(Kind kind, int depth, int& room) {
    Blueprint s;
    s.disp = processing_dispatcher();
    int const pick = uniform(0, 9);
    if (pick < 2) {
      s.op = Op::Nop;
    } else if (pick < 5) {
      s.op = Op::Delay;
      s.param = uniform(-3, 3);
    } else if (pick < 7 && numeric(kind)) {
      s.op = Op::Inc;
    } else if (pick < 8) {
      s.op = Op::Faulty;
    } else if (depth < 2 && room >= 2) {
      s.op = Op::Sub;
      int inner = uniform(1, std::min(3, room - 1));
      Kind k = kind;
      for (int i = 0; i < inner && room > 0; ++i) {
        --room;
        s.chain.push_back(unary_link(k, depth + 1, room));
        k = output_kind(s.chain.back(), k);
      }
      return s;
    } else {
      s.op = Op::Nop;
    }
    return s;
  }

  static Kind output_kind(Blueprint const& s, Kind in) {
    switch (s.op) {
      case Op::Delay:
        return s.param > 0 ? Kind::Any : in;
      case Op::Inc:
        return Kind::Number;
      case Op::Sub: {
        Kind k = in;
        for (Blueprint const& c : s.chain)
          k = output_kind(c, k);
        return k;
      }
      default:
        return in;
    }
  }

  static int output_shortfall(Blueprint const& s, int in) {
    switch (s.op) {
      case Op::Delay:
        return s.param < 0 ? in - s.param : in;
      case Op::Sub: {
        int n = in;
        for (Blueprint const& c : s.chain)
          n = output_shortfall(c, n);
        return n;
      }
      default:
        return in;
    }
  }

  void add_operator(int budget) {
    Blueprint s;
    s.disp = processing_dispatcher();
    int const pick = uniform(0, 99);
    auto const any = [](Kind) { return true; };
    Kind kind = Kind::Any;
    int shortfall = 0;
    if (chance(limits_.faulty_percent)) {
      s.op = Op::Faulty;
    } else if (pick < 16) {
      s.op = Op::Nop;
    } else if (pick < 32) {
      s.op = Op::Delay;
      s.param = uniform(-3, 3);
    } else if (pick < 46) {
      s.op = Op::If;
    } else if (pick < 54) {
      s.op = Op::And;
    } else if (pick < 62) {
      s.op = Op::Or;
    } else if (pick < 76) {
      s.op = Op::Compare;
      s.param = uniform(0, static_cast<int>(Cmp::kCount) - 1);
    } else if (pick < 86) {
      s.op = Op::AddMod;
    } else {
      s.op = Op::Sub;
    }

    switch (s.op) {
      case Op::Nop:
      case Op::Delay:
      case Op::Faulty: {
        int const a = pick_stream(any);
        s.in = {a};
        kind = output_kind(s, kinds_[static_cast<std::size_t>(a)]);
        shortfall = output_shortfall(s, shortfall_[static_cast<std::size_t>(a)]);
        break;
      }
      case Op::Sub: {
        int room = std::min(5, budget - used_ - unconsumed() - 1);
        if (room < 1)
          return;
        int const a = pick_stream(any);
        s.in = {a};
        Kind k = kinds_[static_cast<std::size_t>(a)];
        int const links = uniform(1, std::min(3, room));
        for (int i = 0; i < links && room > 0; ++i) {
          --room;
          s.chain.push_back(unary_link(k, 1, room));
          k = output_kind(s.chain.back(), k);
        }
        kind = k;
        shortfall = output_shortfall(s, shortfall_[static_cast<std::size_t>(a)]);
        break;
      }
      case Op::If: {
        int const c = pick_stream(truthy);
        if (c < 0)
          return;
        int const n = shortfall_[static_cast<std::size_t>(c)];
        int const t = pick_stream(any, n);
        int const e = pick_stream(any, n);
        s.in = {c, t, e};
        Kind const kt = kinds_[static_cast<std::size_t>(t)];
        kind = kt == kinds_[static_cast<std::size_t>(e)] ? kt : Kind::Any;
        shortfall = n;
        break;
      }
      case Op::And:
      case Op::Or: {
        int const a = pick_stream(truthy);
        if (a < 0)
          return;
        int const n = shortfall_[static_cast<std::size_t>(a)];
        s.in = {a, pick_stream(truthy, n)};
        if (chance(40))
          s.in.push_back(pick_stream(truthy, n));
        kind = Kind::Boolean;
        shortfall = n;
        break;
      }
      case Op::Compare:
      case Op::AddMod: {
        int const a = pick_stream(numeric);
        if (a < 0)
          return;
        int const n = shortfall_[static_cast<std::size_t>(a)];
        s.in = {a, pick_stream(numeric, n)};
        kind = s.op == Op::Compare ? Kind::Boolean : Kind::Number;
        shortfall = n;
        break;
      }
      default:
        return;
    }
    int const id = push(std::move(s));
    kinds_[static_cast<std::size_t>(id)] = kind;
    shortfall_[static_cast<std::size_t>(id)] = shortfall;
  }

  void add_sink(int stream) {
    Blueprint s;
    s.op = Op::Sink;
    s.disp = processing_dispatcher();
    s.in = {stream};
    push(std::move(s));
  }

  std::mt19937_64 rng_;
  Limits limits_;
  Description d_;
  int used_ = 0;
  std::vector<int> consumers_;
  std::vector<int> shortfall_;
  std::vector<Kind> kinds_;
};

// ---- the reference model ------------------------------------------------------------------------

inline bool truth(Value const& v) {
  return v.v != 0;
}

inline bool compare(Cmp c, long a, long b) {
  switch (c) {
    case Cmp::Greater:
      return a > b;
    case Cmp::GreaterEqual:
      return a >= b;
    case Cmp::Smaller:
      return a < b;
    case Cmp::SmallerEqual:
      return a <= b;
    default:
      return a == b;
  }
}

inline std::size_t shortest(std::vector<std::vector<Value> const*> const& ins) {
  std::size_t n = SIZE_MAX;
  for (auto const* s : ins)
    n = std::min(n, s->size());
  return ins.empty() ? 0 : n;
}

// The output of a unary link (NOP, Delay, Inc, Faulty, Sub); fills in the link's lengths.
inline std::vector<Value> apply_unary(Blueprint& s, std::vector<Value> const& in) {
  std::vector<Value> out;
  s.input_length = in.size();
  switch (s.op) {
    case Op::Delay: {
      if (s.param >= 0) {
        std::size_t const d = static_cast<std::size_t>(s.param);
        for (std::size_t i = 0; i < in.size(); ++i)
          out.push_back(i < d ? Value{} : in[i - d]);
      } else {
        std::size_t const d = static_cast<std::size_t>(-s.param);
        for (std::size_t i = d; i < in.size(); ++i)
          out.push_back(in[i]);
      }
      break;
    }
    case Op::Inc:
      for (Value const& v : in)
        out.push_back(Value{Value::Number, 'l', (v.v + 1) % 20});
      break;
    case Op::Sub: {
      out = in;
      for (Blueprint& c : s.chain)
        out = apply_unary(c, out);
      break;
    }
    default:  // NOP, Faulty
      out = in;
      break;
  }
  s.length = out.size();
  return out;
}

// Computes the reference output of every node, in creation order (every node's inputs come
// earlier).
inline void run_model(Description& d) {
  d.expected.assign(d.nodes.size(), {});
  for (std::size_t id = 0; id < d.nodes.size(); ++id) {
    Blueprint& s = d.nodes[id];
    std::vector<std::vector<Value> const*> ins;
    for (int i : s.in)
      ins.push_back(&d.expected[static_cast<std::size_t>(i)]);
    std::vector<Value> out;
    std::size_t const n = shortest(ins);
    switch (s.op) {
      case Op::Source:
        out = d.source_values[id];
        break;
      case Op::If:
        for (std::size_t i = 0; i < n; ++i)
          out.push_back(truth((*ins[0])[i]) ? (*ins[1])[i] : (*ins[2])[i]);
        break;
      case Op::And:
      case Op::Or:
        for (std::size_t i = 0; i < n; ++i) {
          bool r = s.op == Op::And;
          for (auto const* in : ins)
            r = s.op == Op::And ? (r && truth((*in)[i])) : (r || truth((*in)[i]));
          out.push_back(Value{Value::Boolean, 0, r ? 1L : 0L});
        }
        break;
      case Op::Compare:
        for (std::size_t i = 0; i < n; ++i)
          out.push_back(
              Value{Value::Boolean, 0,
                    compare(static_cast<Cmp>(s.param), (*ins[0])[i].v, (*ins[1])[i].v) ? 1L : 0L});
        break;
      case Op::AddMod:
        for (std::size_t i = 0; i < n; ++i)
          out.push_back(Value{Value::Number, 'l', ((*ins[0])[i].v + (*ins[1])[i].v) % 20});
        break;
      case Op::Sink:
        out = *ins[0];
        s.input_length = out.size();
        break;
      default:
        out = apply_unary(s, *ins[0]);
        break;
    }
    s.length = out.size();
    d.expected[id] = std::move(out);
  }
}

// ---- building -----------------------------------------------------------------------------------

// The host-side handles of a built network.
struct Handles {
  std::vector<zelk::node::PublishData*> sources;  // per node id, null for non-sources
  std::vector<zelk::Node*> source_nodes;
  std::vector<Recorder*> recorders;  // per node id, null for non-sinks
  struct FaultyNode {
    Faulty* def;
    std::string name;
    std::size_t input_length;
  };
  std::vector<FaultyNode> faulty;
};

inline zelk::dispatch::BaseDispatcher* make_dispatcher(Disp d, std::string const& name) {
  switch (d) {
    case Disp::Repeat:
      return new zelk::dispatch::Repeat(name);
    case Disp::TriggeredMultiShot:
      return new zelk::dispatch::TriggeredMultiShot(name);
    case Disp::Offline:
      return new zelk::dispatch::OfflineDispatcher(name);
    default:
      return new zelk::dispatch::TriggeredOneShot(name);
  }
}

inline zelk::NodeDef* make_definition(Blueprint const& s) {
  switch (s.op) {
    case Op::Nop:
      return new zelk::node::NOP();
    case Op::If:
      return new zelk::node::IF();
    case Op::And:
      return new zelk::node::AND();
    case Op::Or:
      return new zelk::node::OR();
    case Op::Delay:
      return new zelk::node::Delay();
    case Op::AddMod:
      return new AddMod();
    case Op::Inc:
      return new Inc();
    case Op::Faulty:
      return new Faulty();
    case Op::Compare:
      switch (static_cast<Cmp>(s.param)) {
        case Cmp::Greater:
          return new zelk::node::Greater();
        case Cmp::GreaterEqual:
          return new zelk::node::GreaterEqual();
        case Cmp::Smaller:
          return new zelk::node::Smaller();
        case Cmp::SmallerEqual:
          return new zelk::node::SmallerEqual();
        default:
          return new zelk::node::Equal();
      }
    default:
      return nullptr;
  }
}

inline std::vector<std::string> terminal_names(Blueprint const& s) {
  switch (s.op) {
    case Op::If:
      return {"COND", "THEN", "ELSE"};
    case Op::And:
    case Op::Or:
      return {"INPUT1", "INPUT2", "INPUT3"};
    case Op::Compare:
      return {"INPUT1", "INPUT2"};
    case Op::AddMod:
      return {"A", "B"};
    default:
      return {"INPUT"};
  }
}

class ChainDef;

// Creates the node for a unary link fed by `source` inside `net`; returns its output.
zelk::DataSource& build_link(zelk::Network& net, Blueprint const& s, zelk::DataSource& source,
                             Handles& h);

// A nested network holding a unary chain between its input "IN" and its output "OUT".
class ChainDef : public zelk::NetworkDef {
 public:
  ChainDef(Blueprint const& blueprint, Handles& handles)
      : NetworkDef("Chain"), blueprint_(blueprint), h_(handles) {
    *this << zelk::Terminal::in("IN", "");
    *this >> zelk::Terminal::out("OUT", "");
  }
  void build(zelk::Network& net, zelk::DataSourceMap& inputs, zelk::DataSinkMap& outputs) override {
    zelk::DataSource* last = &inputs["IN"];
    for (Blueprint const& link : blueprint_.chain)
      last = &build_link(net, link, *last, h_);
    outputs["OUT"] << *last;
  }

 private:
  Blueprint const& blueprint_;
  Handles& h_;
};

inline zelk::DataSource& build_link(zelk::Network& net, Blueprint const& s,
                                    zelk::DataSource& source, Handles& h) {
  if (s.op == Op::Sub) {
    zelk::Network* sub = net.create_network(new ChainDef(s, h), nullptr, s.name);
    *sub << zelk::Input("IN", source);
    return (*sub)["OUT"];
  }
  zelk::NodeDef* def = make_definition(s);
  zelk::Node* node = net.create_node(def, make_dispatcher(s.disp, s.name), s.name);
  *node << zelk::Input("INPUT", source);
  if (s.op == Op::Delay)
    *node << zelk::Input("DELAY", s.param);
  if (s.op == Op::Faulty)
    h.faulty.push_back({static_cast<Faulty*>(def), s.name, s.input_length});
  return (*node)["OUTPUT"];
}

inline void name_links(Blueprint& s, std::string const& prefix) {
  s.name = prefix;
  for (std::size_t i = 0; i < s.chain.size(); ++i)
    name_links(s.chain[i], prefix + "_" + std::to_string(i));
}

// The outermost network of a description.
class TopDef : public zelk::NetworkDef {
 public:
  TopDef(Description const& d, Handles& h) : NetworkDef("Stress"), d_(d), h_(h) {}

  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    std::vector<zelk::DataSource*> outputs(d_.nodes.size(), nullptr);
    h_.sources.assign(d_.nodes.size(), nullptr);
    h_.source_nodes.assign(d_.nodes.size(), nullptr);
    h_.recorders.assign(d_.nodes.size(), nullptr);
    for (std::size_t id = 0; id < d_.nodes.size(); ++id) {
      Blueprint const& s = d_.nodes[id];
      auto input = [&](std::size_t k) -> zelk::DataSource& {
        return *outputs[static_cast<std::size_t>(s.in[k])];
      };
      switch (s.op) {
        case Op::Source: {
          auto* def = new zelk::node::PublishData();
          zelk::Node* node = net.create_node(def, make_dispatcher(s.disp, s.name), s.name);
          h_.sources[id] = def;
          h_.source_nodes[id] = node;
          outputs[id] = &(*node)["OUTPUT"];
          break;
        }
        case Op::Sink: {
          auto* def = new Recorder();
          zelk::Node* node = net.create_node(def, make_dispatcher(s.disp, s.name), s.name);
          *node << zelk::Input("INPUT", input(0));
          h_.recorders[id] = def;
          break;
        }
        case Op::Nop:
        case Op::Delay:
        case Op::Inc:
        case Op::Faulty:
        case Op::Sub:
          outputs[id] = &build_link(net, s, input(0), h_);
          break;
        default: {
          zelk::Node* node =
              net.create_node(make_definition(s), make_dispatcher(s.disp, s.name), s.name);
          std::vector<std::string> const terminals = terminal_names(s);
          for (std::size_t k = 0; k < s.in.size(); ++k)
            *node << zelk::Input(terminals[k], input(k));
          outputs[id] = &(*node)["OUTPUT"];
          break;
        }
      }
    }
  }

 private:
  Description const& d_;
  Handles& h_;
};

// A description with its model computed and its network built.
struct Instance {
  Description d;
  Handles h;
  std::unique_ptr<zelk::Network> net;
};

inline std::unique_ptr<Instance> instantiate(Description d) {
  auto inst = std::make_unique<Instance>();
  inst->d = std::move(d);
  for (std::size_t i = 0; i < inst->d.nodes.size(); ++i)
    name_links(inst->d.nodes[i], "n" + std::to_string(i));
  run_model(inst->d);
  inst->net = std::make_unique<zelk::Network>(new TopDef(inst->d, inst->h), "stress");
  return inst;
}

inline std::string summary(Description const& d) {
  std::ostringstream os;
  os << "seed " << d.seed << ": " << d.node_count << " nodes, " << d.values_per_source
     << " values per source, " << d.feeders << " feeder thread(s)";
  return os.str();
}

// ---- feeding and executing ----------------------------------------------------------------------

// Host threads that push every source's values (interleaved across the sources a thread owns)
// and then close the sources, unless told to leave one open.
class Feeders {
 public:
  // `pause` between pushes stretches a run (signals, stops); `open_source` is a node id whose
  // source is never closed, or -1.
  //
  // Every run resets the sources, dropping what was pushed before; with `await_start` each thread
  // first waits until the dispatchers of its sources run (they then wait inside the sources'
  // firings for the first value), for a host that calls `execute` in one piece.
  void start(Instance& inst, std::chrono::microseconds pause = std::chrono::microseconds(0),
             int open_source = -1, bool await_start = false) {
    std::vector<std::vector<std::size_t>> owned(static_cast<std::size_t>(inst.d.feeders));
    std::size_t next = 0;
    for (std::size_t id = 0; id < inst.d.nodes.size(); ++id)
      if (inst.h.sources[id] != nullptr)
        owned[next++ % owned.size()].push_back(id);
    for (std::size_t t = 0; t < owned.size(); ++t) {
      threads_.emplace_back([&inst, ids = owned[t], pause, open_source, t, await_start] {
        if (await_start) {
          // A failed wait shows up as missing values.
          zelk_test::wait_until([&] {
            for (std::size_t id : ids)
              if (inst.h.source_nodes[id]->get_dispatcher()->get_status() !=
                  zelk::dispatch::BaseDispatcher::Running)
                return false;
            return true;
          });
        }
        std::mt19937 rng(static_cast<unsigned>(inst.d.seed + t));
        // The sources that still have values to push, with how many each has pushed.
        std::vector<std::pair<std::size_t, std::size_t>> active;
        if (inst.d.values_per_source > 0)
          for (std::size_t id : ids)
            active.emplace_back(id, 0);
        while (!active.empty()) {
          std::size_t const k =
              std::uniform_int_distribution<std::size_t>(0, active.size() - 1)(rng);
          std::size_t const id = active[k].first;
          inst.h.sources[id]->push(to_data(inst.d.source_values[id][active[k].second++]));
          if (active[k].second == inst.d.values_per_source)
            active.erase(active.begin() + static_cast<std::ptrdiff_t>(k));
          if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
          else if (rng() % 8 == 0)
            std::this_thread::yield();
        }
        for (std::size_t id : ids)
          if (static_cast<int>(id) != open_source)
            inst.h.sources[id]->close();
      });
    }
  }
  void join() {
    for (std::thread& t : threads_)
      t.join();
    threads_.clear();
  }
  ~Feeders() { join(); }

 private:
  std::vector<std::thread> threads_;
};

// How one execution ended.
struct RunReport {
  bool error = false;
  std::string what;
  // The run did not end by itself within the deadline and needed a stop.
  bool hung = false;
};

// The number of threads of this process, from the kernel's view.
inline int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0)
      return std::atoi(line.c_str() + 8);
  return -1;
}

// Runs one execution of `net` on a helper thread: `execute_prepare`, then `during` on the calling
// thread (it starts feeders, a stopper, or waits for something and stops the run), then
// `execute_finish`. Waits for the end with a deadline; a run that does not end by itself is
// reported, stopped and, if even that does not help, ends the process with a message rather
// than hang the suite.
//
// With `whole`, the helper thread calls `execute` itself and `during` runs at once; whoever
// feeds the network then waits until the run has started (see Feeders).
inline RunReport execute_with_deadline(zelk::Network& net, std::function<void()> const& during,
                                       std::chrono::seconds deadline, std::string const& what,
                                       bool whole = false) {
  std::mutex m;
  std::condition_variable cv;
  bool prepared = false;
  bool done = false;
  RunReport report;
  auto record = [&](std::exception_ptr e) {
    report.error = true;
    try {
      std::rethrow_exception(e);
    } catch (std::exception const& x) {
      report.what = x.what();
    } catch (...) {
      report.what = "(an exception of a type not derived from std::exception)";
    }
  };
  std::thread runner([&] {
    bool ok = true;
    auto announce = [&] {
      {
        std::lock_guard<std::mutex> lock(m);
        prepared = true;
      }
      cv.notify_all();
    };
    if (whole) {
      announce();
      try {
        net.execute();
      } catch (...) {
        record(std::current_exception());
      }
    } else {
      try {
        net.execute_prepare();
      } catch (...) {
        record(std::current_exception());
        ok = false;
      }
      announce();
      if (ok) {
        try {
          net.execute_finish();
        } catch (...) {
          record(std::current_exception());
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, deadline, [&] { return prepared; })) {
      std::fprintf(stderr, "FATAL: execute_prepare did not return within %lds (%s)\n",
                   static_cast<long>(deadline.count()), what.c_str());
      std::abort();
    }
  }
  if (during)
    during();
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, deadline, [&] { return done; })) {
    report.hung = true;
    std::fprintf(stderr, "execute did not return within %lds (%s); status:\n",
                 static_cast<long>(deadline.count()), what.c_str());
    std::ostringstream status;
    net.scheduler().dump_status(status);
    std::fprintf(stderr, "%s\n", status.str().c_str());
    lock.unlock();
    net.stop();
    lock.lock();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
      std::fprintf(stderr, "FATAL: execute did not return after stop() either (%s)\n",
                   what.c_str());
      std::abort();
    }
  }
  lock.unlock();
  runner.join();
  return report;
}

// ---- checking -----------------------------------------------------------------------------------

// Compares what every sink received with the model. With `prefix_only` (a run cut short by a
// stop or an error) each sink must hold a prefix of its reference: in order, nothing duplicated,
// nothing foreign. Returns the number of mismatching sinks and appends their details to `log`.
inline int check_sinks(Instance& inst, bool prefix_only, std::size_t& values, std::string& log) {
  int bad = 0;
  for (std::size_t id = 0; id < inst.d.nodes.size(); ++id) {
    Recorder* r = inst.h.recorders[id];
    if (r == nullptr)
      continue;
    std::vector<Value> const& want = inst.d.expected[id];
    std::size_t const n = r->got.size();
    values += n;
    std::string problem;
    if (n > want.size() || (!prefix_only && n != want.size())) {
      problem = "received " + std::to_string(n) + " values, expected " +
                (prefix_only ? "at most " : "") + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < std::min(n, want.size()) && problem.empty(); ++i) {
      Value const got = from_data(r->got[i]);
      if (!(got == want[i]))
        problem = "value #" + std::to_string(i) + " is " + describe(got) + ", expected " +
                  describe(want[i]);
    }
    if (r->received.load() != n)
      problem += " (counter " + std::to_string(r->received.load()) + " disagrees)";
    if (!problem.empty()) {
      ++bad;
      log += "  sink " + inst.d.nodes[id].name + " (fed by n" +
             std::to_string(inst.d.nodes[id].in[0]) + "): " + problem + "\n";
    }
    r->clear();
  }
  return bad;
}

// True when every sink has received its whole reference (the run may go on).
inline bool all_delivered(Instance const& inst) {
  for (std::size_t id = 0; id < inst.d.nodes.size(); ++id)
    if (Recorder const* r = inst.h.recorders[id])
      if (r->received.load() != inst.d.expected[id].size())
        return false;
  return true;
}

}  // namespace zelk_stress
