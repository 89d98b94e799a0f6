// The Python objects that stand for parts of a network. The outermost network is owned by a
// `Root`; every node, nested network, source and bridge object holds the root's shared pointer,
// so a network lives while any Python object refers to a part of it.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <zelk/network.h>
#include <zelk/stop-signals.h>

namespace zelk_python {

namespace py = pybind11;

// Winds a run started with `start` down on a thread of its own, so that the run ends (its
// threads joined, its collectors finished) when its nodes are done, whether or not the script is
// waiting for it: a script may iterate over a collector on the thread that started the run.
// `wait` and `wait_for` then wait for that thread's outcome. Called with the GIL released.
class Winder {
 public:
  Winder() = default;
  Winder(Winder const&) = delete;
  Winder& operator=(Winder const&) = delete;
  ~Winder();
  // Before the run starts: with `guard_signals` a Ctrl-C from now until the run is finished
  // stops the run and raises KeyboardInterrupt in Python's main thread once it has been wound
  // down (the script may be iterating over a collector there, where Python's own handler would
  // wait for the next value to raise it). `disarm` takes the guard back when the start failed.
  void arm(zelk::Network& network, bool guard_signals);
  void disarm();
  // Starts the thread that waits for the end of `network`'s run, which has been started.
  void watch(zelk::Network& network);
  // Whether a watched run has not been finished yet.
  bool active();
  // Waits until the run has been wound down or `deadline` passes; whether it has.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // After `wait_until` returned true: joins the thread and rethrows the run's error, to the first
  // of several callers only.
  void finish();

 private:
  // Guards `thread_`, which Python threads test and join, with or without the GIL. Taken
  // before `mutex_` where both are held.
  std::mutex thread_mutex_;
  std::thread thread_;
  // Alive from `watch` to `finish`; guarded by `thread_mutex_`.
  std::unique_ptr<zelk::StopOnSignals> guard_;
  std::mutex mutex_;  // guards ended_, error_ and interrupted_
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::exception_ptr error_;
  // A Ctrl-C stopped the run: Python's interrupt is set once the run has been wound down.
  bool interrupted_ = false;
  // The guard's notice of a Ctrl-C (on the guard's thread).
  void on_interrupt();
};

// Owns the outermost network. The network is destroyed without the GIL: a run still under way
// is stopped and wound down there, and its Python nodes need the GIL to finish their steps.
struct Root {
  explicit Root(std::unique_ptr<zelk::Network> made) : network(std::move(made)) {}
  Root(Root const&) = delete;
  Root& operator=(Root const&) = delete;
  ~Root();
  // Stops a run under way and waits until it has been wound down; its error goes nowhere.
  void wind_down();
  std::unique_ptr<zelk::Network> network;
  Winder winder;
};

// Makes the root of `network`. The root is destroyed when its last Python object goes; when that
// happens inside a Python step (on a dispatcher thread of the root's own run, which winding the
// run down would wait for), the run is asked to stop and the root is kept by the module until
// the next `start` or `execute`, or the interpreter's exit, which wind it down and destroy it.
std::shared_ptr<Root> make_root(std::unique_ptr<zelk::Network> network);

// A node or a nested network of a root.
struct NodeRef {
  std::shared_ptr<Root> root;
  // Not owned: the network of `root` owns it.
  zelk::BaseNode* node = nullptr;
};

// A network: the outermost one (`node` is the root's network) or a nested one.
struct NetworkRef : NodeRef {
  zelk::Network& network() const { return static_cast<zelk::Network&>(*node); }
};

// The producing end of a connection: a node's output, a nested network's output seen from
// outside, or a network's input seen from inside.
struct SourceRef {
  std::shared_ptr<Root> root;
  // Not owned.
  zelk::DataSource* source = nullptr;
  // "node.TERMINAL", for messages and repr.
  std::string text;
};

void bind_pynode(py::module_& module);
// The parameters, settings and change callbacks of `Network` (python/src/settings.cpp).
void bind_settings(py::module_& module, py::class_<NetworkRef, NodeRef>& network);
// At the interpreter's exit: change callbacks are no longer called nor released.
void stop_change_callbacks();
void bind_bridges(py::module_& module);
// `Network.serve` and `zelk.Studio` (python/src/studio.cpp, when zelk-studio is built), and the
// end of every studio still serving, at the interpreter's exit.
void bind_studio(py::module_& module, py::class_<NetworkRef, NodeRef>& network);
void stop_studios();
// Turns a Python NodeDef instance into a definition for one node (the caller owns it).
zelk::NodeDef* make_python_definition(py::object instance);

}  // namespace zelk_python
