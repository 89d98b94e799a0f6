// The timeline trace: a small run's file parsed back (every step present, tracks named, times
// sane, complete events nested), the error and stop paths, a ring that overflows, the rings'
// shares of the run's memory budget, the environment switch, and trace files that cannot be
// written (a full device included).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>
#include <nlohmann/json.hpp>

#include "file_support.h"
#include "node_fixtures.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::Network;
using zelk::Node;
using zelk::NodeDef;
using zelk::Terminal;
using zelk::dispatch::OneShot;
using zelk::dispatch::Repeat;
using zelk::dispatch::TriggeredOneShot;
using zelk_test::AddOne;
using zelk_test::Built;
using zelk_test::Burst;
using zelk_test::TempDir;
using zelk_test::Ticker;
using zelk_test::WorkSink;

// Throws both when the file cannot be opened and, through the parser, when its text is not
// complete JSON, so a trace cut off halfway fails the calling test.
json read_json(std::string const& path) {
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("no trace file at " + path);
  return json::parse(in);
}

// Collects what the logger writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The handler captures `this`, so it must be taken out before the object dies; the handler
    // returned here is kept for the destructor to put back.
    previous_ = zelk::set_log_handler([this](zelk::LogLevel level, std::string const& message) {
      zelk::MutexLock lock(mutex_);
      // The prefix carries the level into the stored line, which lets the tests compare level and
      // text in one string.
      lines_.push_back((level == zelk::LogLevel::Warning ? "warning: " : "info: ") + message);
    });
  }
  ~LogCapture() { zelk::set_log_handler(previous_); }
  // Returns a copy made under the lock, so a test can index the result while another thread is
  // still logging.
  std::vector<std::string> lines() const {
    zelk::MutexLock lock(mutex_);
    return lines_;
  }

 private:
  zelk::LogHandler previous_;
  // Guards `lines_`: the handler may be called on any thread.
  mutable zelk::Mutex mutex_;
  std::vector<std::string> lines_ ZELK_GUARDED_BY(mutex_);
};

class FailSecond : public NodeDef {
 public:
  FailSecond() : NodeDef("FailSecond") { *this << Terminal::in("INPUT", ""); }
  bool operator()(std::size_t count, DataSourceMap&, DataSinkMap&) override {
    // The quotes in the text make the trace writer escape it; the error test compares the parsed
    // text with the one that was thrown.
    if (count == 1)
      throw std::runtime_error("second value \"quoted\"");
    return true;
  }
  void reset() override {}
};

// Burst(n) -> relay -> sink (whose step takes `work`): the burst blocks behind the sink.
std::unique_ptr<Network> chain(int n, std::chrono::microseconds work) {
  // The builder lambda captures `n` and `work` by value, so it does not depend on this call's
  // arguments when it runs. The node names given here come back in the trace as track names and in
  // queue names such as `relay.INPUT`.
  return std::unique_ptr<Network>(new Network(
      new Built([n, work](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* source = net.create_node(new Burst(n), new OneShot(), "source");
        Node* relay = net.create_node(new AddOne(), new TriggeredOneShot(), "relay");
        *relay << Input("INPUT", (*source)["OUTPUT"]);
        Node* sink = net.create_node(new WorkSink(work), new TriggeredOneShot(), "sink");
        *sink << Input("INPUT", (*relay)["OUTPUT"]);
      }),
      "traced"));
}

// A fatal assertion needs a function that returns void, and it leaves this helper alone: the
// calling test continues after a missed deadline.
void run(Network& network) {
  ASSERT_TRUE(zelk_test::within_deadline(network, [&] { network.execute(); }).in_time)
      << "the run did not end";
}

// The thread names by track, from the metadata events.
std::map<int, std::string> track_names(json const& trace) {
  std::map<int, std::string> names;
  for (json const& event : trace["traceEvents"]) {
    if (event["ph"] == "M" && event["name"] == "thread_name")
      names[event["tid"].get<int>()] = event["args"]["name"].get<std::string>();
  }
  return names;
}

// Checks that the complete events of every track nest: sorted by start (longer first on a tie),
// each one ends before the event it started in ends, or starts after it ended.
void expect_nested(json const& trace) {
  struct Span {
    double start;
    double end;
    std::string name;
  };
  // Spans are grouped by track because events on different threads may overlap freely; nesting is
  // required within one thread.
  std::map<int, std::vector<Span>> tracks;
  for (json const& event : trace["traceEvents"]) {
    if (event["ph"] != "X")
      continue;
    double const start = event["ts"].get<double>();
    double const duration = event["dur"].get<double>();
    EXPECT_GE(start, 0.0) << event.dump();
    EXPECT_GE(duration, 0.0) << event.dump();
    tracks[event["tid"].get<int>()].push_back(
        Span{start, start + duration, event["name"].get<std::string>()});
  }
  for (auto& track : tracks) {
    std::vector<Span>& spans = track.second;
    std::sort(spans.begin(), spans.end(), [](Span const& a, Span const& b) {
      // On equal starts the longer span must come first, as it is the enclosing one. With [0,10]
      // and [0,4], the longer goes on the stack and 4 <= 10 holds; the other order would report 10
      // > 4 as an overlap.
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    // A stack of the spans that enclose the current start, innermost last. For [0,10], [2,5],
    // [5,8], [9,12]: [5,8] pops [2,5] and fits in [0,10]; [9,12] pops [5,8] and then fails, since
    // 12 > 10.
    std::vector<Span> open;
    for (Span const& span : spans) {
      // With `<=`, a span that starts exactly where another ends follows it and is not taken as
      // nested in it.
      while (!open.empty() && open.back().end <= span.start)
        open.pop_back();
      if (!open.empty()) {
        EXPECT_LE(span.end, open.back().end)
            << "on track " << track.first << ", " << span.name << " overlaps " << open.back().name
            << " without nesting in it";
      }
      open.push_back(span);
    }
  }
}

TEST(Trace, ASmallRunIsWrittenWithEveryStepOnNamedTracks) {
  TempDir dir;
  std::string const path = dir.file("run.json");
  // The sink needs 1.5 ms for each of the 12 values, far longer than the relay takes to add one,
  // so the relay has to wait on the sink's queue and the trace gets `blocked` events to check.
  std::unique_ptr<Network> network = chain(12, std::chrono::microseconds(1500));
  ASSERT_TRUE(network->set_trace_file(path));
  EXPECT_EQ(network->trace_file(), path);
  run(*network);

  json const trace = read_json(path);
  ASSERT_TRUE(trace.contains("traceEvents"));
  std::map<int, std::string> const names = track_names(trace);
  std::set<std::string> named;
  // Names are compared as a set because the track numbers are not fixed by the test.
  for (auto const& entry : names)
    named.insert(entry.second);
  EXPECT_EQ(named, (std::set<std::string>{"source", "relay", "sink"}));

  // Every step of every node, each count once, on its node's own track.
  std::map<std::string, std::set<std::uint64_t>> steps;
  int blocked = 0;
  int quits = 0;
  for (json const& event : trace["traceEvents"]) {
    // The phase is tested first: `operator[]` on a const json requires the key to exist, and the
    // short circuit asks for `cat` on complete events alone.
    if (event["ph"] == "X" && event["cat"] == "step") {
      std::string const node = event["name"].get<std::string>();
      EXPECT_EQ(names.at(event["tid"].get<int>()), node);
      EXPECT_EQ(event["args"]["node"], node);
      // `insert` reports false for a count already in the set, so a step recorded twice for one
      // node fails here.
      EXPECT_TRUE(steps[node].insert(event["args"]["count"].get<std::uint64_t>()).second)
          << "a step twice: " << event.dump();
    }
    if (event["name"] == "blocked") {
      // On the pusher's track, naming the queue of its consumer.
      std::string const pusher = names.at(event["tid"].get<int>());
      // Each pusher has one consumer in this chain, so its track decides the queue name. The
      // source's waits are checked for that name but not counted, as the test relies on the
      // relay's waits alone.
      EXPECT_EQ(event["args"]["queue"], pusher == "source" ? "relay.INPUT" : "sink.INPUT");
      if (pusher == "relay")
        ++blocked;
    }
    if (event["name"] == "quit")
      ++quits;
  }
  zelk::NetworkMetrics const metrics = network->metrics();
  for (zelk::NodeMetrics const& node : metrics.nodes) {
    // Counts are distinct, so this size together with the smallest being 1 and the largest being
    // `steps` leaves no gap: 12 different numbers from 1 to 12 are all of them. It is fatal
    // because the dereferences below need a set that is not empty.
    ASSERT_EQ(steps[node.path].size(), node.steps) << node.path;
    if (node.steps > 0) {
      EXPECT_EQ(*steps[node.path].begin(), 1u);
      EXPECT_EQ(*steps[node.path].rbegin(), node.steps);
    }
  }
  EXPECT_EQ(steps["relay"].size(), 12u);
  EXPECT_GT(blocked, 0) << "the relay never blocked behind the slow sink";
  // One `quit` for each of the three nodes.
  EXPECT_EQ(quits, 3);
  // The checks for complete steps above hold only if no ring overflowed, which this confirms for
  // the default capacity.
  EXPECT_EQ(trace["otherData"]["overwritten_events"], 0);
  expect_nested(trace);
  // Nothing but the trace is left in the directory.
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"run.json"}));
}

TEST(Trace, TheErrorPathAndAStopBothWriteTheTrace) {
  TempDir dir;
  {
    std::string const path = dir.file("error.json");
    std::unique_ptr<Network> network(new Network(
        new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
          Node* source = net.create_node(new Burst(4), new OneShot(), "source");
          Node* fail = net.create_node(new FailSecond(), new TriggeredOneShot(), "fail");
          *fail << Input("INPUT", (*source)["OUTPUT"]);
        }),
        "failing"));
    ASSERT_TRUE(network->set_trace_file(path));
    // `execute` has ended with the exception by the time the text is returned, so the file can be
    // read right after.
    std::string const text = zelk_test::text_of_error([&] { network->execute(); });
    ASSERT_NE(text.find("second value"), std::string::npos) << text;
    json const trace = read_json(path);
    int errors = 0;
    for (json const& event : trace["traceEvents"]) {
      if (event["name"] == "error") {
        ++errors;
        EXPECT_EQ(event["args"]["node"], "fail");
        // The event must carry the same text the caller of `execute` sees, not a shortened or
        // differently worded one.
        EXPECT_EQ(event["args"]["text"].get<std::string>(), text);
      }
    }
    EXPECT_EQ(errors, 1);
    expect_nested(trace);
  }
  {
    std::string const path = dir.file("stop.json");
    std::unique_ptr<Network> network(
        new Network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                      // This source repeats without end, so the run finishes through `stop` and
                      // not by running out of input.
                      Node* source = net.create_node(new Ticker(), new Repeat(), "endless");
                      Node* relay = net.create_node(new AddOne(), new TriggeredOneShot(), "relay");
                      *relay << Input("INPUT", (*source)["OUTPUT"]);
                    }),
                    "stopped"));
    ASSERT_TRUE(network->set_trace_file(path));
    network->start();
    // Waiting for 100 relay steps makes sure that the stop arrives while values are flowing. The
    // result is asserted only after `stop` and `wait`, so that a failure does not leave the test
    // with the network still running.
    bool const flowing = zelk_test::wait_until([&] {
      zelk::NetworkMetrics const metrics = network->metrics();
      return metrics.node("relay")->steps >= 100;
    });
    network->stop();
    ASSERT_TRUE(zelk_test::within_deadline(*network, [&] { network->wait(); }).in_time);
    ASSERT_TRUE(flowing);
    // Read after `wait` has returned, since `stop` alone does not show that the run is over.
    json const trace = read_json(path);
    int quits = 0;
    for (json const& event : trace["traceEvents"]) {
      if (event["name"] == "quit")
        ++quits;
    }
    EXPECT_EQ(quits, 2);
    expect_nested(trace);
  }
}

TEST(Trace, AFullRingKeepsTheLatestEventsAndSaysHowManyItLost) {
  TempDir dir;
  std::string const path = dir.file("small.json");
  // 200 steps a node against rings of 8 events guarantee an overflow, and a sink without work
  // keeps the run short.
  std::unique_ptr<Network> network = chain(200, std::chrono::microseconds(0));
  network->set_trace_capacity(8);
  EXPECT_EQ(network->trace_capacity(), 8u);
  ASSERT_TRUE(network->set_trace_file(path));
  run(*network);
  json const trace = read_json(path);
  std::map<int, int> kept;
  std::uint64_t overwritten = 0;
  std::uint64_t relay_last = 0;
  std::map<int, std::string> const names = track_names(trace);
  for (json const& event : trace["traceEvents"]) {
    // Each overflow event reports the loss of one ring; their sum must match the total under
    // `otherData`.
    if (event["ph"] == "M" && event["name"] == "zelk_trace_overflow") {
      overwritten += event["args"]["overwritten"].get<std::uint64_t>();
      EXPECT_EQ(event["args"]["capacity"], 8);
    } else if (event["ph"] != "M") {
      // Metadata events are left out of the count, because the limit of 8 applies to recorded
      // events and not to names and overflow notes.
      ++kept[event["tid"].get<int>()];
      // The highest step count shows which end of the run survived. A ring that refused new events
      // once full could hold no relay step beyond the eighth.
      if (event["cat"] == "step" && event["name"] == "relay")
        relay_last = std::max(relay_last, event["args"]["count"].get<std::uint64_t>());
    }
  }
  for (auto const& track : kept)
    EXPECT_LE(track.second, 8) << names.at(track.first);
  EXPECT_GT(overwritten, 0u);
  EXPECT_EQ(trace["otherData"]["overwritten_events"].get<std::uint64_t>(), overwritten);
  EXPECT_EQ(trace["otherData"]["ring_capacity"], 8);
  // The ring keeps the end of the run.
  EXPECT_EQ(relay_last, 200u);
  // A capacity of zero is raised to one event.
  network->set_trace_capacity(0);
  EXPECT_EQ(network->trace_capacity(), 1u);
}

TEST(Trace, TheRingsOfARunShareItsMemoryBudget) {
  // The event size is asked from the library, so the expected values below follow it when the
  // event's layout changes.
  std::size_t const event = Network::trace_event_bytes();
  std::size_t const budget = Network::kDefaultTraceBudget;
  struct Case {
    std::size_t capacity, budget, threads, expected;
  };
  // The expected value is the smaller of the wanted capacity and the thread's share in whole
  // events, `budget / threads / event`, but at least 1. With `threads` equal to `budget` the share
  // is one byte, which rounds down to 0 events and is raised to 1. With 0 threads there is nothing
  // to divide, and the capacity stays as asked.
  Case const cases[] = {
      {16384, budget, 1, 16384},
      // The default rings fit the default budget up to a hundred threads or so.
      {16384, budget, budget / (16384 * event), 16384},
      {16384, budget, 3000, budget / 3000 / event},
      {16384, budget, 100000, budget / 100000 / event},
      // A ring is never empty, however small the budget's share.
      {16384, event, 2, 1},
      {16384, budget, budget, 1},
      {8, budget, 3000, 8},
      {8, budget, 0, 8},
  };
  for (Case const& c : cases) {
    std::size_t const got = Network::trace_ring_capacity(c.capacity, c.budget, c.threads);
    EXPECT_EQ(got, c.expected) << c.capacity << " events, " << c.budget << " bytes, " << c.threads
                               << " threads";
    // The rings together must fit the budget. Rows expecting 1 are left out, because raising an
    // empty share to one event may exceed it, and so is the row without threads.
    if (c.expected > 1 && c.threads > 0) {
      EXPECT_LE(got * c.threads * event, c.budget);
    }
  }

  std::unique_ptr<Network> network = chain(200, std::chrono::microseconds(0));
  EXPECT_EQ(network->trace_budget(), budget);
  // A budget of zero is raised to the size of one event.
  network->set_trace_budget(0);
  EXPECT_EQ(network->trace_budget(), event);
  // Three dispatcher threads, eight events each.
  network->set_trace_budget(3 * 8 * event + event - 1);
  TempDir dir;
  std::string const path = dir.file("shared.json");
  ASSERT_TRUE(network->set_trace_file(path));
  run(*network);
  json const trace = read_json(path);
  // The budget is one byte short of 25 events. Split over three threads it gives 8 whole events
  // each, as 24 fit and 27 would be needed for 9; the remainder is not used.
  EXPECT_EQ(trace["otherData"]["ring_capacity"], 8);
  // The trace reports the budget as it was set, not the part the rings used.
  EXPECT_EQ(trace["otherData"]["budget_bytes"], 3 * 8 * event + event - 1);
  EXPECT_EQ(trace["otherData"]["event_bytes"], event);
  // The trace says that it lost events.
  EXPECT_GT(trace["otherData"]["overwritten_events"].get<std::uint64_t>(), 0u);
  // Lost events are not an error: the file itself was written.
  EXPECT_EQ(network->trace_error(), "");
}

TEST(Trace, TheEnvironmentTurnsItOnUnlessTheHostChose) {
  TempDir dir;
  std::string const from_environment = dir.file("env.json");
  ::setenv("ZELK_TRACE", from_environment.c_str(), 1);
  {
    // No call to `set_trace_file` here, so the path can come from the variable alone.
    std::unique_ptr<Network> network = chain(5, std::chrono::microseconds(0));
    run(*network);
    EXPECT_TRUE(read_json(from_environment).contains("traceEvents"));
  }
  // Removed so that the empty directory below proves that the second network wrote nothing,
  // although the variable is still set.
  std::remove(from_environment.c_str());
  {
    // The host's choice wins: an empty path is off.
    std::unique_ptr<Network> network = chain(5, std::chrono::microseconds(0));
    EXPECT_TRUE(network->set_trace_file(""));
    run(*network);
    EXPECT_TRUE(dir.entries().empty());
  }
  ::unsetenv("ZELK_TRACE");
}

TEST(Trace, AFileThatCannotBeWrittenIsSaidOnceAndTheRunGoesOn) {
  // One capture lives through all the blocks, so the expected line counts add up: one, then two,
  // then three.
  LogCapture log;
  TempDir dir;
  {
    std::unique_ptr<Network> network = chain(5, std::chrono::microseconds(0));
    std::string const nowhere = dir.file("missing/run.json");
    // The parent directory does not exist, so the path is refused at once and tracing stays off.
    // The warning comes from this call, and the run that follows must not repeat it.
    EXPECT_FALSE(network->set_trace_file(nowhere));
    EXPECT_EQ(network->trace_file(), "");
    run(*network);
    zelk::NetworkMetrics const metrics = network->metrics();
    EXPECT_EQ(metrics.node("sink")->steps, 5u);
    std::vector<std::string> const lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // `rfind` with position 0 tests for a prefix; the system's reason after it is left open here.
    EXPECT_EQ(lines[0].rfind("warning: trace file " + nowhere + " cannot be written: ", 0), 0u)
        << lines[0];
  }
  {
    // The directory goes away between the choice and the end of the run.
    std::string const sub = dir.file("gone");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    std::unique_ptr<Network> network = chain(5, std::chrono::microseconds(0));
    ASSERT_TRUE(network->set_trace_file(sub + "/run.json"));
    // `rmdir` succeeds on an empty directory only, so this also shows that accepting the path left
    // no file behind.
    ASSERT_EQ(::rmdir(sub.c_str()), 0);
    run(*network);
    zelk::NetworkMetrics const metrics = network->metrics();
    EXPECT_EQ(metrics.node("sink")->steps, 5u);
    std::vector<std::string> const lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("warning: trace file " + sub + "/run.json cannot be written: ", 0), 0u)
        << lines[1];
    // The error is the system's own text for the failure, which is why it can be compared with
    // `strerror`.
    EXPECT_EQ(network->trace_error(), std::strerror(ENOENT));
    EXPECT_TRUE(dir.entries().empty());
    // The next run's trace is written, and the error is gone with it.
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    // The same network runs again without a new `set_trace_file`: a failed write does not switch
    // tracing off.
    run(*network);
    EXPECT_EQ(network->trace_error(), "");
    EXPECT_TRUE(read_json(sub + "/run.json").contains("traceEvents"));
    // Still two lines, as a trace that is written logs nothing.
    EXPECT_EQ(log.lines().size(), 2u);
  }
  std::string const full = dir.file("full");
  // Where the device cannot be made, this part is skipped and the test still passes.
  if (zelk_test::make_full_device(full)) {
    // A full device takes the path but not the trace.
    std::unique_ptr<Network> network = chain(5, std::chrono::microseconds(0));
    // The path is accepted because the lack of space shows only when data is written, so the
    // failure has to surface at the end of the run.
    ASSERT_TRUE(network->set_trace_file(full));
    run(*network);
    EXPECT_EQ(network->trace_error(), std::strerror(ENOSPC));
    std::vector<std::string> const lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "warning: trace file " + full +
                            " cannot be written: " + std::string(std::strerror(ENOSPC)));
    struct stat info {};
    // `lstat` does not follow links, so the path itself must still be a character device: the
    // failed write has neither removed it nor put a regular file in its place.
    ASSERT_EQ(::lstat(full.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
  }
}

// A host that reports `trace_error()` itself turns the library's warning off: nothing is said,
// and the reason is still there to read.
TEST(Trace, AHostThatReportsTheErrorItselfHearsNoWarning) {
  LogCapture log;
  TempDir dir;
  std::string const nowhere = dir.file("missing/run.json");
  std::string const sub = dir.file("gone");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::unique_ptr<Network> network = chain(5, std::chrono::microseconds(0));
  EXPECT_TRUE(network->trace_warnings());
  // Set before both failures below, so it covers the refused path as well as the write that fails
  // after the run.
  network->set_trace_warnings(false);
  EXPECT_FALSE(network->set_trace_file(nowhere));
  ASSERT_TRUE(network->set_trace_file(sub + "/run.json"));
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  run(*network);
  EXPECT_EQ(network->trace_error(), std::strerror(ENOENT));
  // An empty list after both failures; the reason is available through `trace_error` alone.
  EXPECT_EQ(log.lines(), std::vector<std::string>());
}

}  // namespace
