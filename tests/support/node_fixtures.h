// Fixtures shared by the zelk tests that build nodes and networks by hand: the text of a thrown
// error, an owner node that counts the notices of its proxies, a producer thread with a probe
// dispatcher, a network definition built by a function and a few small definitions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/network.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

namespace zelk_test {

// The message of the `RuntimeError` that `action` throws, or "(no error)".
inline std::string text_of_error(std::function<void()> const& action) {
  try {
    action();
  } catch (zelk::RuntimeError const& error) {
    return error.what();
  }
  return "(no error)";
}

// What `proxy.dump(os)` writes.
template <typename Proxy>
std::string dump_of(Proxy const& proxy) {
  std::ostringstream os;
  proxy.dump(os);
  return os.str();
}

// A definition named "Probe" that never processes.
class EmptyDef : public zelk::NodeDef {
 public:
  EmptyDef() : NodeDef("Probe") {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
  void reset() override {}
};

// An owner node that only counts the notices its proxies send it.
class ProbeNode : public zelk::BaseNode {
 public:
  explicit ProbeNode(std::string const& name)
      : BaseNode(new EmptyDef, nullptr, name, zelk::_input_dataproxy_factory,
                 zelk::_output_dataproxy_factory) {}
  zelk::DataSource& operator[](std::string const& name) override { return *get_output(name); }
  void initialize() override {}
  void finalize() override {}
  void dump_graph(std::ostream&, bool) const override {}
  bool try_process() override { return false; }
  std::string get_identifier() const override { return "Probe:" + name(); }
  zelk::NetworkStructure dump_structure() const override { return {}; }
  std::vector<zelk::NetworkStructure> dump_structures() const override { return {}; }
  void update_look_windows() override { ++updates; }
  void notify_data_arrival() override { ++arrivals; }
  void notify_queue_vacancy() override { ++vacancies; }

  std::atomic<int> updates{0};
  std::atomic<int> arrivals{0};
  std::atomic<int> vacancies{0};
};

// A dispatcher installed as the current one of a producer thread: a push that has to wait
// registers its proxy here, which tells the test that the producer really is blocked.
class ProbeDispatcher : public zelk::dispatch::BaseDispatcher {
 public:
  ProbeDispatcher() : BaseDispatcher("probe") {}
  bool is_synchronous() const override { return true; }
};

// Runs `body` on its own thread with `probe` as the current dispatcher. The destructor asks
// `sink` to quit (in case a failed assertion left the producer blocked) and joins.
class Producer {
 public:
  Producer(ProbeDispatcher& probe, zelk::DataSink& sink, std::function<void()> body)
      : sink_(sink), thread_([this, &probe, body = std::move(body)] {
          zelk::dispatch::_dispatcher = &probe;
          body();
          zelk::dispatch::_dispatcher = nullptr;
          done_.store(true);
        }) {}
  Producer(Producer const&) = delete;
  Producer& operator=(Producer const&) = delete;
  ~Producer() {
    if (!done_.load())
      sink_.request_quit();
    thread_.join();
  }
  bool done() const { return done_.load(); }

 private:
  zelk::DataSink& sink_;
  // Atomic: set by the producer thread, read by the test thread.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A quit waker that counts its wake-ups.
class CountingWaker : public zelk::dispatch::QuitWaker {
 public:
  void wake_for_quit() override { ++wakes; }
  std::atomic<int> wakes{0};
};

using BuildHook = std::function<void(zelk::Network&, zelk::DataSourceMap&, zelk::DataSinkMap&)>;

// A network definition whose build hook is a function; an empty hook builds nothing.
class Built : public zelk::NetworkDef {
 public:
  using Hook = BuildHook;
  explicit Built(Hook hook, std::string const& name = "Built")
      : NetworkDef(name), hook_(std::move(hook)) {}
  void build(zelk::Network& network, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    if (hook_)
      hook_(network, in, out);
  }

 private:
  Hook hook_;
};

// Passes each `int` value on plus one.
class AddOne : public zelk::NodeDef {
 public:
  AddOne() : NodeDef("AddOne") {
    *this << zelk::Terminal::in("INPUT", "");
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    out["OUTPUT"].push(zelk::data(in["INPUT"].last().as<int>() + 1));
    return true;
  }
  void reset() override {}
};

// Emits the `int` values 0, 1, ..., n-1 all in one firing.
class Burst : public zelk::NodeDef {
 public:
  explicit Burst(int n) : NodeDef("Burst"), n_(n) { *this >> zelk::Terminal::out("OUTPUT", ""); }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    for (int i = 0; i < n_; ++i)
      out["OUTPUT"].push(zelk::data(i));
    return true;
  }
  void reset() override {}

 private:
  int n_;
};

// Emits the `int` values 0, 1, 2, ..., one per firing, for ever (under a `Repeat` dispatcher
// only a stop ends the run).
class Ticker : public zelk::NodeDef {
 public:
  Ticker() : NodeDef("Ticker") { *this >> zelk::Terminal::out("OUTPUT", ""); }
  bool operator()(std::size_t count, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    out["OUTPUT"].push(zelk::data(static_cast<int>(count)));
    return true;
  }
  void reset() override {}
};

// Takes every value on its input; each step takes `work` (the stage's own work, so that a
// producer outruns it), the input may be non-synchronous and may ask for room (`capacity`).
class WorkSink : public zelk::NodeDef {
 public:
  explicit WorkSink(std::chrono::microseconds work = std::chrono::microseconds(0),
                    bool async = false, std::size_t capacity = 0)
      : NodeDef("Sink"), work_(work) {
    *this << zelk::Terminal::in("INPUT", "").async(async).capacity(capacity);
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    if (work_.count() > 0)
      std::this_thread::sleep_for(work_);
    return true;
  }
  void reset() override {}

 private:
  std::chrono::microseconds work_;
};

}  // namespace zelk_test
