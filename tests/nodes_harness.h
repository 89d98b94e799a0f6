// Helpers for the tests of the builtin nodes: one definition run by hand in a real `Node`, a
// network built from a function and executed on a helper thread with a deadline, and a few small
// host definitions (a recorder, a counting source, a start latch, a failing node).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zelk/zelk-lib.h>

#include "test_support.h"

namespace nodes_test {

using zelk::data;

// Runs one definition in a real node driven by hand: a lock-step dispatcher (so each firing
// consumes one value from every synchronous input), inputs pushed from the test thread, every
// value that reaches an output collected by a `FunctionalDataSink`.
class Harness {
 public:
  explicit Harness(zelk::NodeDef* def)
      : node_(new zelk::Node(def, new zelk::dispatch::TriggeredOneShot)) {}

  // Binds an input to a fixed value (before `start`).
  Harness& bind(std::string const& name, data const& value) {
    *node_ << zelk::Input(name, value);
    return *this;
  }
  Harness& bind(std::string const& name, char const* text) {
    *node_ << zelk::Input(name, text);
    return *this;
  }

  // Collects what reaches `output` (connect before `start`).
  std::vector<data>& collect(std::string const& output) {
    std::vector<data>& values = outputs_[output];
    sinks_.emplace_back(
        new zelk::FunctionalDataSink([&values](data const& v) { values.push_back(v); }));
    *sinks_.back() << (*node_)[output];
    return values;
  }

  // A run begins: count 0, empty queues.
  void start() { node_->initialize(); }
  void finish() { node_->finalize(); }

  void push(std::string const& input, data const& value) { node_->get_input(input)->push(value); }
  bool fire() { return node_->try_process(); }

  zelk::Node& node() { return *node_; }
  std::vector<data>& values(std::string const& output) { return outputs_[output]; }

 private:
  // Declared before the node: the sinks outlive the outputs that point at them.
  std::map<std::string, std::vector<data>> outputs_;
  std::vector<std::unique_ptr<zelk::FunctionalDataSink>> sinks_;
  std::unique_ptr<zelk::Node> node_;
};

// A network definition whose build hook is a function.
class FunctionNet : public zelk::NetworkDef {
 public:
  explicit FunctionNet(std::function<void(zelk::Network&)> build)
      : NetworkDef("TestNet"), build_(std::move(build)) {}
  void build(zelk::Network& network, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    build_(network);
  }

 private:
  std::function<void(zelk::Network&)> build_;
};

// Executes a network on a helper thread. `wait` gives it a deadline; a destructor that finds
// the execution still running stops it, so a failing test never hangs the suite.
class Execution {
 public:
  explicit Execution(zelk::Network& network)
      : network_(network), thread_([this] {
          try {
            network_.execute();
          } catch (std::exception const& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = e.what();
            failed_ = true;
          }
          done_.store(true);
        }) {}
  Execution(Execution const&) = delete;
  Execution& operator=(Execution const&) = delete;
  ~Execution() {
    if (!done_.load())
      network_.stop();
    thread_.join();
  }

  // Whether `execute` returned before the deadline.
  bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    return zelk_test::wait_until([this] { return done_.load(); }, timeout);
  }
  bool done() const { return done_.load(); }
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  zelk::Network& network_;
  std::mutex mutex_;  // guards error_ and failed_
  std::string error_;
  bool failed_ = false;
  // Atomic: set by the helper thread, read by the test thread.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Records every value it receives; readable from the test thread while the network runs.
class Recorder : public zelk::node::SubscribeData {
 public:
  void receive(data const& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
    size_.store(values_.size());
  }
  void reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
    size_.store(0);
  }
  std::size_t size() const { return size_.load(); }
  std::vector<data> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;  // guards values_
  std::vector<data> values_;
  // Atomic: polled by the test thread without the mutex.
  std::atomic<std::size_t> size_{0};
};

// A source that pushes the `int` values 0 to n - 1 on "OUTPUT", then reports that it is done.
class CountingSource : public zelk::NodeDef {
 public:
  explicit CountingSource(int n) : NodeDef("CountingSource"), n_(n) {
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    if (count >= static_cast<std::size_t>(n_))
      return false;
    out["OUTPUT"].push(data(static_cast<int>(count)));
    return true;
  }
  void reset() override {}

 private:
  int n_;
};

// Raises a flag when it fires: definitions are reset before any dispatcher runs, so once it has
// fired the host may feed the run. Without inputs and outputs; meant for a `OneShot`.
class StartLatch : public zelk::NodeDef {
 public:
  explicit StartLatch(std::atomic<bool>& started) : NodeDef("StartLatch"), started_(started) {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    started_.store(true);
    return true;
  }
  void reset() override {}

 private:
  std::atomic<bool>& started_;
};

// A gate a test opens once; waits on it have a deadline.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    condition_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable condition_;
  bool open_ = false;
};

// Fails with "boom" once its gate opens. Without inputs and outputs; meant for a `OneShot`.
class FailWhenOpened : public zelk::NodeDef {
 public:
  explicit FailWhenOpened(Gate& gate) : NodeDef("Fail"), gate_(gate) {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    gate_.wait();
    throw std::runtime_error("boom");
  }
  void reset() override {}

 private:
  Gate& gate_;
};

// The held values of a list of `data` of type T.
template <typename T>
std::vector<T> held(std::vector<data> const& values) {
  std::vector<T> list;
  for (auto const& v : values)
    list.push_back(v.cast<T>());
  return list;
}

}  // namespace nodes_test
