// The engine side of the liveness search: the host definitions of a case's network, its
// construction, one execution on a helper thread watched for progress, a stop at a seeded moment,
// and the check of what the run did against the sequential model (liveness_model.h).
//
// An execution that does not end by itself within a deadline where the model says it must is
// reported as a hang; it is then stopped, which must end it within a second. One that not even a
// second stop ends is abandoned: its thread is detached and its network kept alive for ever, and
// every later case reports that it could not run (the process allows one execution at a time).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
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

#include "liveness_model.h"

#if defined(__SANITIZE_THREAD__)
#define ZELK_LIVENESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELK_LIVENESS_TSAN 1
#endif
#endif
#ifndef ZELK_LIVENESS_TSAN
#define ZELK_LIVENESS_TSAN 0
#endif

namespace zelk_liveness {

using Clock = std::chrono::steady_clock;

// ---- time limits --------------------------------------------------------------------------------

struct Timing {
  // A run that should end by itself (or reach the values it must deliver before its stop) and
  // has not after this long hangs. A run of these networks takes a few milliseconds.
  std::chrono::milliseconds deadline;
  // What a stop may take before it counts as lost (and a second stop is tried).
  std::chrono::milliseconds grace;
  // The bound on the time from the return of `stop()` to the return of `execute()`: 100 ms and
  // some slack for a loaded machine; ThreadSanitizer slows every join and wake-up several times
  // over, so its bound is looser.
  double stop_bound_ms;
};

inline Timing timing() {
  if (ZELK_LIVENESS_TSAN)
    return Timing{std::chrono::milliseconds(30000), std::chrono::milliseconds(2000), 400.0};
  return Timing{std::chrono::milliseconds(10000), std::chrono::milliseconds(1000), 150.0};
}

// ---- what the test thread watches ---------------------------------------------------------------

// Shared by the definitions of one network and the test thread.
struct Watch {
  // Atomic: set on the executing thread by the first `reset` of a run (execute has begun and
  // cleared its stop flag), read by the test thread to time its stop.
  std::atomic<bool> begun{false};
};

// What one recorder received.
class ItemLog {
 public:
  void add(Item const& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    size_.store(items_.size());
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
    size_.store(0);
  }
  std::vector<Item> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::size_t size() const { return size_.load(); }

 private:
  mutable std::mutex mutex_;  // guards items_
  std::vector<Item> items_;
  // Atomic: polled by the test thread without the mutex.
  std::atomic<std::size_t> size_{0};
};

inline long to_long(zelk::data const& v) {
  if (v.is_empty())
    return kEmpty;
  if (!v.is_type<long>())
    throw std::logic_error("a value of an unexpected type");
  return v.cast<long>();
}

// ---- host definitions ---------------------------------------------------------------------------

// A counting source: `steps` steps of `per_step` values each (offset, offset + 1, ...), with the
// behaviour of the case when it is the node under test.
class Counter : public zelk::NodeDef {
 public:
  Counter(Watch& watch, Behaviour behaviour, std::size_t steps, std::size_t per_step, long offset,
          std::size_t throw_step)
      : NodeDef("Counter"),
        watch_(watch),
        behaviour_(behaviour),
        steps_(steps),
        per_step_(per_step),
        offset_(offset),
        throw_step_(throw_step) {
    *this >> zelk::Terminal::out("OUTPUT", "");
  }

  bool operator()(std::size_t count, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    zelk::DataSink& output = out["OUTPUT"];
    if (behaviour_ == Behaviour::DeclinesAlways || count >= steps_)
      return false;
    if (behaviour_ == Behaviour::DeclinesWhileFull && !output.is_sink_ready())
      return false;
    if (behaviour_ == Behaviour::Throws && count == throw_step_)
      throw std::runtime_error("fault at step " + std::to_string(count));
    if (behaviour_ == Behaviour::Slow)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t j = 0; j < per_step_; ++j)
      output.push(zelk::data(offset_ + static_cast<long>(count * per_step_ + j)));
    return true;
  }
  void reset() override { watch_.begun.store(true); }

 private:
  Watch& watch_;
  Behaviour behaviour_;
  std::size_t steps_;
  std::size_t per_step_;
  long offset_;
  std::size_t throw_step_;
};

// The processing node under test: inputs "IN" (and "IN2"), output "OUTPUT". On its first call of
// a run it opens its look window; a synchronous input it reads at position `count` (which a
// dispatcher that never consumes shows only up to the look-ahead: beyond it the node declines),
// a non-synchronous one by its current value, which only has to be a number (the front of a
// queue that drops its oldest values is a matter of timing). It pushes the synchronous values
// combined (or, without one, its step number) times ten plus the burst index.
class Probe : public zelk::NodeDef {
 public:
  Probe(Watch& watch, Case const& c, std::size_t inputs, std::vector<bool> consecutive)
      : NodeDef("Probe"),
        watch_(watch),
        behaviour_(c.behaviour),
        window_(c.window),
        lock_step_(is_lock_step(c.disp)),
        throw_step_(c.throw_step()),
        consecutive_(std::move(consecutive)) {
    for (std::size_t i = 0; i < inputs; ++i) {
      names_.push_back(i == 0 ? "IN" : "IN2");
      sync_.push_back(!(c.async && i + 1 == inputs));
      *this << zelk::Terminal::in(names_.back(), "").async(!sync_.back());
    }
    *this >> zelk::Terminal::out("OUTPUT", "");
  }

  bool operator()(std::size_t count, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    if (!opened_) {
      opened_ = true;
      if (window_ > 0)
        for (std::string const& name : names_)
          in[name].set_look_window(window_, window_);
      for (std::string const& name : names_)
        if (!in[name].is_source_ready())
          return false;
    }
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (sync_[i] && !lock_step_ && count > static_cast<std::size_t>(window_))
        return false;
    zelk::DataSink& output = out["OUTPUT"];
    if (behaviour_ == Behaviour::DeclinesAlways)
      return false;
    if (behaviour_ == Behaviour::DeclinesWhileFull && !output.is_sink_ready())
      return false;
    if (behaviour_ == Behaviour::Throws && count == throw_step_)
      throw std::runtime_error("fault at step " + std::to_string(count));
    bool any = false;
    long base = 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      zelk::DataSource& input = in[names_[i]];
      if (!sync_[i]) {
        long const v = to_long(input.last());
        (void)v;
        continue;
      }
      long x = to_long(input.at(count));
      if (lock_step_ && window_ > 0 && consecutive_[i])
        check_window(input, count, x);
      if (x == kEmpty)
        x = 0;
      base = any ? base * 1000 + x : x;
      any = true;
    }
    if (!any)
      base = static_cast<long>(count);
    if (behaviour_ == Behaviour::Slow)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::size_t const per = behaviour_ == Behaviour::Burst ? kBurst : 1;
    for (std::size_t j = 0; j < per; ++j)
      output.push(zelk::data(base * 10 + static_cast<long>(j)));
    return true;
  }
  void reset() override {
    opened_ = false;
    watch_.begun.store(true);
  }

 private:
  // A stream of consecutive numbers shows its neighbours in the window.
  static void check_window(zelk::DataSource& input, std::size_t count, long x) {
    long const ahead = to_long(input.relative(static_cast<int>(2)));
    long const back = count >= 2 ? to_long(input.relative(-2)) : x - 2;
    if (ahead != x + 2 || back != x - 2) {
      throw std::logic_error("the window around " + std::to_string(x) + " holds " +
                             std::to_string(back) + " and " + std::to_string(ahead));
    }
  }

  Watch& watch_;
  Behaviour behaviour_;
  long window_;
  bool lock_step_;
  std::size_t throw_step_;
  std::vector<bool> consecutive_;
  std::vector<std::string> names_;
  std::vector<bool> sync_;
  // Whether this run has opened the window; the owner's dispatcher thread only (and `reset` on the
  // host thread before the threads start).
  bool opened_ = false;
};

class Recorder : public zelk::node::SubscribeData {
 public:
  Recorder(Watch& watch, ItemLog& log) : watch_(watch), log_(log) {}
  void receive(zelk::data const& value) override { log_.add(Item{to_long(value), kNone}); }
  void reset() override {
    SubscribeData::reset();
    watch_.begun.store(true);
  }

 private:
  Watch& watch_;
  ItemLog& log_;
};

// Records the pair of its inputs "A" and "B".
class Join : public zelk::NodeDef {
 public:
  Join(Watch& watch, ItemLog& log) : NodeDef("Join"), watch_(watch), log_(log) {
    *this << zelk::Terminal::in("A", "") << zelk::Terminal::in("B", "");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap&) override {
    log_.add(Item{to_long(in["A"].last()), to_long(in["B"].last())});
    return true;
  }
  void reset() override { watch_.begun.store(true); }

 private:
  Watch& watch_;
  ItemLog& log_;
};

// ---- the network of a case ----------------------------------------------------------------------

inline zelk::dispatch::BaseDispatcher* make_dispatcher(Disp d, std::string const& name) {
  switch (d) {
    case Disp::OneShot:
      return new zelk::dispatch::OneShot(name);
    case Disp::Repeat:
      return new zelk::dispatch::Repeat(name);
    case Disp::TriggeredRepeat:
      return new zelk::dispatch::TriggeredRepeat(name);
    case Disp::TriggeredMultiShot:
      return new zelk::dispatch::TriggeredMultiShot(name);
    case Disp::Offline:
      return new zelk::dispatch::OfflineDispatcher(name);
    default:
      return new zelk::dispatch::TriggeredOneShot(name);
  }
}

inline std::string terminal_name(Kind kind, std::size_t port) {
  switch (kind) {
    case Kind::Probe:
      return port == 0 ? "IN" : "IN2";
    case Kind::Join:
      return port == 0 ? "A" : "B";
    default:
      return "INPUT";
  }
}

struct Instance {
  Case c;
  Watch watch;
  std::map<std::string, std::unique_ptr<ItemLog>> logs;
  zelk::Node* under_test = nullptr;
  std::unique_ptr<zelk::Network> net;
};

class CaseNet : public zelk::NetworkDef {
 public:
  explicit CaseNet(Instance& inst) : NetworkDef("Liveness"), inst_(inst) {}

  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    Case const& c = inst_.c;
    std::vector<NodeDesc> const descs = c.graph();
    std::vector<zelk::Node*> nodes;
    for (NodeDesc const& desc : descs) {
      Behaviour const b = desc.under_test ? c.behaviour : Behaviour::Steps;
      zelk::NodeDef* def = nullptr;
      switch (desc.kind) {
        case Kind::Counter:
          def = new Counter(inst_.watch, b, counter_steps(desc.disp),
                            counter_values_per_step(desc.disp, b), desc.offset, c.throw_step());
          break;
        case Kind::Probe: {
          // The inputs fed straight from a counter, or through a pass-through, carry consecutive
          // numbers; the loop's input does not.
          std::vector<bool> consecutive;
          for (int feed : desc.feeds)
            consecutive.push_back(descs[static_cast<std::size_t>(feed)].kind != Kind::Delay);
          def = new Probe(inst_.watch, c, desc.feeds.size(), consecutive);
          break;
        }
        case Kind::Pass:
          def = new zelk::node::NOP();
          break;
        case Kind::Delay:
          def = new zelk::node::Delay();
          break;
        case Kind::Record:
          def = new Recorder(inst_.watch, log(desc.name));
          break;
        case Kind::Join:
          def = new Join(inst_.watch, log(desc.name));
          break;
      }
      zelk::Node* node = net.create_node(def, make_dispatcher(desc.disp, desc.name), desc.name);
      nodes.push_back(node);
      if (desc.under_test)
        inst_.under_test = node;
    }
    for (std::size_t i = 0; i < descs.size(); ++i) {
      for (std::size_t port = 0; port < descs[i].feeds.size(); ++port) {
        zelk::Node* from = nodes[static_cast<std::size_t>(descs[i].feeds[port])];
        *nodes[i] << zelk::Input(terminal_name(descs[i].kind, port), (*from)["OUTPUT"]);
      }
      if (descs[i].kind == Kind::Delay)
        *nodes[i] << zelk::Input("DELAY", 1);
    }
    // The node under test's non-synchronous input holds its window from the start (see Case).
    if (c.async && c.window > 0 && inst_.under_test != nullptr) {
      std::string const last = inst_.under_test->get_input_names().back();
      static_cast<zelk::DataSink*>(inst_.under_test->get_input_proxy(last))
          ->set_look_window(c.window, c.window);
    }
  }

 private:
  ItemLog& log(std::string const& name) {
    auto& slot = inst_.logs[name];
    slot.reset(new ItemLog);
    return *slot;
  }

  Instance& inst_;
};

inline std::unique_ptr<Instance> build(Case const& c) {
  auto inst = std::make_unique<Instance>();
  inst->c = c;
  inst->net = std::make_unique<zelk::Network>(new CaseNet(*inst), "liveness");
  return inst;
}

// The windows the inputs of the node under test hold now (no run in progress).
inline StartWindows start_windows(Instance const& inst) {
  StartWindows windows;
  if (inst.under_test == nullptr)
    return windows;
  for (std::string const& name : inst.under_test->get_input_names()) {
    auto* source = static_cast<zelk::DataSource*>(inst.under_test->get_input_proxy(name));
    windows.push_back(source->get_look_window());
  }
  return windows;
}

// ---- one execution ------------------------------------------------------------------------------

// How one execution went, as the test thread saw it.
struct RunRecord {
  // `execute` returned before a stop was made.
  bool by_itself = false;
  // It did not end by itself before the deadline and was stopped.
  bool hung = false;
  // A run that only a stop ends never delivered what it must before the deadline.
  bool stalled = false;
  // The first stop did not end it within the grace time; a second one did (or not: wedged).
  bool stop_lost = false;
  bool wedged = false;
  bool error = false;
  std::string what;
  // From the return of `stop()` to the return of `execute()`; negative without a stop.
  double latency_ms = -1;
  double duration_ms = 0;
  Sinks sinks;
  // The status of the network when the hang was seen.
  std::string dump;
};

// State shared with the executing thread; kept alive by both sides, so an abandoned execution
// keeps its own.
struct Execution {
  // Atomic: set by the executing thread when `execute` has returned, polled by the test thread.
  std::atomic<bool> done{false};
  // Atomic: the steady-clock time `execute` returned, written before `done`.
  std::atomic<Clock::rep> ended{0};
  std::mutex mutex;  // guards failed and what
  bool failed = false;
  std::string what;
};

// What a run does apart from ending by itself.
struct RunPlan {
  // Stop at this moment after the run has begun (negative: no planned stop).
  std::chrono::microseconds stop_after{-1};
  // The model says only a stop ends it: stop it once every recorder holds this many values.
  bool until_stop = false;
  std::map<std::string, std::size_t> targets;
};

// Waits until `done()` holds or `timeout` passes; returns whether it held. `spin` yields instead
// of napping, for a wait whose end starts the clock of a stop.
inline bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds timeout,
                     bool spin = false) {
  auto const end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end)
      return false;
    if (spin)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline std::string status_of(zelk::Network& net) {
  std::ostringstream os;
  net.scheduler().dump_status(os);
  return os.str();
}

// Runs one execution of the instance's network according to `plan`. On `wedged` the caller must
// abandon the instance (the executing thread still uses it).
inline RunRecord execute_once(Instance& inst, RunPlan const& plan, Timing const& t) {
  RunRecord r;
  for (auto& log : inst.logs)
    log.second->clear();
  inst.watch.begun.store(false);
  auto exec = std::make_shared<Execution>();
  zelk::Network* const net = inst.net.get();
  std::thread runner([exec, net] {
    try {
      net->execute();
    } catch (std::exception const& e) {
      std::lock_guard<std::mutex> lock(exec->mutex);
      exec->failed = true;
      exec->what = e.what();
    }
    exec->ended.store(Clock::now().time_since_epoch().count());
    exec->done.store(true);
  });
  auto const started = Clock::now();
  auto done = [&] { return exec->done.load(); };
  auto stop_and_wait = [&] {
    net->stop();
    auto const stopped = Clock::now();
    if (!wait_for(done, t.grace)) {
      r.stop_lost = true;
      net->stop();
      if (!wait_for(done, t.grace)) {
        r.wedged = true;
        return;
      }
    }
    Clock::time_point const ended{Clock::duration(exec->ended.load())};
    r.latency_ms =
        std::max(0.0, std::chrono::duration<double, std::milli>(ended - stopped).count());
  };

  // A stop is timed from the moment execute has begun (a stop before that has no effect).
  bool const begun = wait_for([&] { return inst.watch.begun.load() || done(); }, t.deadline, true);
  if (!begun) {
    r.hung = true;
    r.dump = "execute did not begin";
    stop_and_wait();
  } else if (plan.stop_after.count() >= 0) {
    std::this_thread::sleep_until(Clock::now() + plan.stop_after);
    if (done())
      r.by_itself = true;
    else
      stop_and_wait();
  } else {
    for (;;) {
      if (done()) {
        r.by_itself = true;
        break;
      }
      if (plan.until_stop) {
        bool reached = true;
        for (auto const& target : plan.targets)
          if (inst.logs.at(target.first)->size() < target.second)
            reached = false;
        if (reached) {
          stop_and_wait();
          break;
        }
      }
      if (Clock::now() - started > t.deadline) {
        (plan.until_stop ? r.stalled : r.hung) = true;
        r.dump = status_of(*net);
        stop_and_wait();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
  if (r.wedged) {
    if (r.dump.empty())
      r.dump = status_of(*net);
    runner.detach();
    return r;
  }
  runner.join();
  r.duration_ms = std::chrono::duration<double, std::milli>(
                      Clock::time_point{Clock::duration(exec->ended.load())} - started)
                      .count();
  {
    std::lock_guard<std::mutex> lock(exec->mutex);
    r.error = exec->failed;
    r.what = exec->what;
  }
  for (auto const& log : inst.logs)
    r.sinks[log.first] = log.second->items();
  return r;
}

// ---- checks -------------------------------------------------------------------------------------

// "" when `got` holds exactly `want`; else what differs first.
inline std::string compare_exact(Sinks const& got, Sinks const& want) {
  for (auto const& w : want) {
    auto const g = got.find(w.first);
    std::vector<Item> const none;
    std::vector<Item> const& have = g == got.end() ? none : g->second;
    std::size_t const n = std::min(have.size(), w.second.size());
    for (std::size_t i = 0; i < n; ++i)
      if (have[i] != w.second[i])
        return w.first + ": value #" + std::to_string(i) + " is " + describe(have[i]) +
               ", expected " + describe(w.second[i]);
    if (have.size() != w.second.size())
      return w.first + ": received " + std::to_string(have.size()) + " values, expected " +
             std::to_string(w.second.size());
  }
  return "";
}

// "" when every recorder of `got` holds a prefix of its stream in `bound` (only the first
// kModelItems values are known when `cut`).
inline std::string compare_prefix(Sinks const& got, Sinks const& bound, bool cut) {
  for (auto const& g : got) {
    auto const w = bound.find(g.first);
    if (w == bound.end())
      return g.first + ": not in the model";
    std::size_t const n = std::min(g.second.size(), w->second.size());
    for (std::size_t i = 0; i < n; ++i)
      if (g.second[i] != w->second[i])
        return g.first + ": value #" + std::to_string(i) + " is " + describe(g.second[i]) +
               ", expected " + describe(w->second[i]);
    if (g.second.size() > w->second.size() && !cut)
      return g.first + ": received " + std::to_string(g.second.size()) + " values, at most " +
             std::to_string(w->second.size()) + " exist";
  }
  return "";
}

// The lines of a status dump that show why a network is not idle: for every dispatcher that is
// not idle, what it is doing.
inline std::string hang_signature(std::string const& dump) {
  std::istringstream in(dump);
  std::string line;
  std::vector<std::string> parts;
  struct Block {
    std::string node, status, flags;
    int inputs = 0, ready_inputs = 0, full_sinks = 0;
  };
  std::vector<Block> blocks;
  while (std::getline(in, line)) {
    if (line.rfind("dispatcher[", 0) == 0) {
      Block b;
      std::size_t const s = line.find("status=");
      std::size_t const open = line.find('(', s);
      b.status = line.substr(open + 1, line.find(')', open) - open - 1);
      std::size_t const f = line.find(", (");
      b.flags = line.substr(f + 3, line.find("), nodes") - f - 3);
      blocks.push_back(b);
    } else if (!blocks.empty() && line.rfind("  ", 0) == 0 && line.rfind("    ", 0) != 0 &&
               line.size() > 3 && line.back() == ':') {
      blocks.back().node = line.substr(2, line.size() - 3);
    } else if (!blocks.empty() && line.rfind("    i: ", 0) == 0) {
      ++blocks.back().inputs;
      if (line.find("is-source-ready=1") != std::string::npos)
        ++blocks.back().ready_inputs;
    } else if (!blocks.empty() && line.rfind("    o: ", 0) == 0) {
      for (std::size_t at = line.find("=not-ready"); at != std::string::npos;
           at = line.find("=not-ready", at + 1))
        ++blocks.back().full_sinks;
    }
  }
  for (Block const& b : blocks) {
    auto has = [&](char const* flag) { return b.flags.find(flag) != std::string::npos; };
    // The dump marks a blocked producer idle whatever its trigger says; the idle test does not.
    if (has("qu") && has("tr")) {
      parts.push_back(b.node + " is blocked on a full queue with an event pending");
    } else if (has("id")) {
      continue;
    } else if (b.status == "Running" && b.full_sinks >= 2) {
      parts.push_back(b.node + " waits in a fan-out over full queues");
    } else if (b.status == "Running" && b.ready_inputs == b.inputs) {
      parts.push_back(b.node + " is asked again and again while ready");
    } else {
      parts.push_back(b.node + " is " + b.status + " (" + b.flags + ")");
    }
  }
  std::string text;
  for (std::string const& p : parts)
    text += (text.empty() ? "" : "; ") + p;
  return text.empty() ? "every dispatcher looks idle" : text;
}

// A failure of one run: its class ("hang", "lost-values", ...) and what was seen.
struct Failure {
  std::string kind;
  std::string detail;
};

// Judges one run against the outcomes of the model; `values` counts the values compared.
inline std::vector<Failure> judge(std::vector<Outcome> const& outcomes, RunRecord const& r,
                                  Timing const& t, std::size_t& values) {
  std::vector<Failure> f;
  for (auto const& s : r.sinks)
    values += s.second.size();
  if (r.wedged) {
    f.push_back({"wedged", "not even a second stop ended it; " + hang_signature(r.dump)});
    return f;
  }
  bool const any_end =
      std::any_of(outcomes.begin(), outcomes.end(), [](Outcome const& o) { return o.ends; });
  std::string const got_error = r.error ? r.what : "";
  if (r.by_itself) {
    for (Outcome const& o : outcomes) {
      if (!o.ends || o.error != got_error)
        continue;
      if ((o.error.empty() ? compare_exact(r.sinks, o.exact)
                           : compare_prefix(r.sinks, o.bound, o.bound_cut))
              .empty())
        return f;
    }
    // Values of an outcome that goes on for ever, but the run ended by itself.
    Outcome const* forever = nullptr;
    for (Outcome const& o : outcomes)
      if (!o.ends && compare_prefix(r.sinks, o.bound, o.bound_cut).empty())
        forever = &o;
    if (!any_end || (forever != nullptr && got_error.empty())) {
      std::string const wrong =
          forever != nullptr ? "" : compare_prefix(r.sinks, outcomes.front().bound, true);
      f.push_back({"ended-early",
                   "ended by itself" + (got_error.empty() ? "" : " with \"" + got_error + "\"") +
                       "; only a stop should end it" + (wrong.empty() ? "" : "; " + wrong)});
      return f;
    }
    // Measured against an ending outcome with the same error: one whose values it holds a
    // prefix of (values were lost), else the first (they are wrong).
    Outcome const* o = nullptr;
    bool prefix = false;
    for (Outcome const& candidate : outcomes) {
      if (!candidate.ends || candidate.error != got_error)
        continue;
      bool const p = compare_prefix(r.sinks, candidate.exact, false).empty();
      if (o == nullptr || (p && !prefix)) {
        o = &candidate;
        prefix = p;
      }
    }
    if (o == nullptr) {
      std::string expected;
      for (Outcome const& candidate : outcomes)
        if (candidate.ends)
          expected += (expected.empty() ? "\"" : " or \"") + candidate.error + "\"";
      f.push_back({"error", "reported \"" + got_error + "\", expected " + expected});
      return f;
    }
    f.push_back({prefix ? "lost-values" : "wrong-values", compare_exact(r.sinks, o->exact)});
    return f;
  }

  // Stopped (as planned, or because it hung): prefixes of the unbounded streams, and an error
  // only if it is the expected one.
  if (r.hung)
    f.push_back({any_end ? "hang" : "stalled", hang_signature(r.dump)});
  if (r.stalled)
    f.push_back({"stalled", hang_signature(r.dump)});
  bool matched = false;
  std::string mismatch;
  for (Outcome const& o : outcomes) {
    if (!got_error.empty() && got_error != o.error)
      continue;
    std::string const why = compare_prefix(r.sinks, o.bound, o.bound_cut);
    if (why.empty()) {
      matched = true;
      break;
    }
    mismatch = why;
  }
  if (!matched) {
    if (mismatch.empty())
      f.push_back(
          {"error", "reported \"" + got_error + "\", expected \"" + outcomes.front().error + "\""});
    else
      f.push_back({"wrong-values", mismatch});
  }
  if (r.stop_lost)
    f.push_back({"stop-lost", "a second stop was needed"});
  else if (r.latency_ms > t.stop_bound_ms)
    f.push_back({"slow-stop", "stop took " + std::to_string(r.latency_ms) + " ms"});
  return f;
}

// ---- cases --------------------------------------------------------------------------------------

// What the search did, printed at the end.
struct Figures {
  long networks = 0;
  long runs = 0;
  long values = 0;
  long hangs = 0;
  long lost = 0;
  std::vector<double> latencies;
  // Per class, the failing cases (name and the first failure's detail), in the order found.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> failing;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  std::size_t const i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline std::string summary(Figures const& f) {
  char text[512];
  std::snprintf(text, sizeof text,
                "networks: %ld, runs: %ld, values checked: %ld, hangs: %ld, lost: %ld, stop "
                "latencies p50/p99/max: %.2f/%.2f/%.2f ms over %zu stops",
                f.networks, f.runs, f.values, f.hangs, f.lost, percentile(f.latencies, 0.5),
                percentile(f.latencies, 0.99), percentile(f.latencies, 1.0), f.latencies.size());
  return text;
}

// Set once an execution had to be abandoned: no other can run in this process.
inline bool& poisoned() {
  static bool p = false;
  return p;
}

inline std::uint64_t name_hash(std::string const& name) {
  std::uint64_t h = 1469598103934665603ull;
  for (char ch : name) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

// Runs one case: a run to its end (or, where the model says so, until a stop once values flow),
// then `stops` runs stopped at seeded moments. Returns the failures, each tagged with the run.
inline std::vector<Failure> run_case(Case const& c, std::uint64_t seed, int stops, Figures& fig,
                                     Timing const& t) {
  std::vector<Failure> failures;
  if (poisoned()) {
    failures.push_back({"not-run", "an earlier execution could not be ended"});
    fig.failing["not-run"].emplace_back(c.name(), failures.back().detail);
    return failures;
  }
  std::unique_ptr<Instance> inst = build(c);
  ++fig.networks;
  std::mt19937_64 rng(name_hash(c.name()) ^ seed);
  double reference_ms = 1.0;
  for (int run = 0; run <= stops; ++run) {
    std::vector<Outcome> const outcomes = model(c, start_windows(*inst));
    // The outcome that goes on for ever, if one may.
    Outcome const* forever = nullptr;
    for (Outcome const& o : outcomes)
      if (!o.ends)
        forever = &o;
    RunPlan plan;
    if (run == 0) {
      plan.until_stop = forever != nullptr;
      if (forever != nullptr)
        for (auto const& s : forever->bound)
          plan.targets[s.first] = std::min<std::size_t>(20, s.second.size());
    } else {
      // A quarter of the stops come at once, while the threads start; the others anywhere in
      // the time the first run took (a run that goes on for ever: its first two milliseconds).
      double const span_ms = forever != nullptr ? 2.0 : std::min(20.0, std::max(0.2, reference_ms));
      long const us = rng() % 4 == 0 ? 0
                                     : static_cast<long>(std::uniform_real_distribution<double>(
                                           0.0, span_ms * 1000.0)(rng));
      plan.stop_after = std::chrono::microseconds(us);
    }
    RunRecord const r = execute_once(*inst, plan, t);
    ++fig.runs;
    if (run == 0 && r.by_itself)
      reference_ms = r.duration_ms;
    if (r.latency_ms >= 0)
      fig.latencies.push_back(r.latency_ms);
    std::size_t values = 0;
    std::vector<Failure> const f = judge(outcomes, r, t, values);
    fig.values += static_cast<long>(values);
    std::string const tag = run == 0 ? "run to the end" : "stopped run";
    for (Failure const& one : f) {
      if (one.kind == "hang" || one.kind == "stalled" || one.kind == "wedged")
        ++fig.hangs;
      if (one.kind == "lost-values" || one.kind == "ended-early")
        ++fig.lost;
      failures.push_back({one.kind, tag + ": " + one.detail});
    }
    if (r.wedged) {
      poisoned() = true;
      // The executing thread still uses the network and its definitions.
      (void)inst.release();
      break;
    }
  }
  std::vector<std::string> seen;
  for (Failure const& one : failures) {
    if (std::find(seen.begin(), seen.end(), one.kind) != seen.end())
      continue;
    seen.push_back(one.kind);
    fig.failing[one.kind].emplace_back(c.name(), one.detail);
  }
  return failures;
}

}  // namespace zelk_liveness
