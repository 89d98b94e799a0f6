// The SIGUSR1 status dump of an executing network: the dump reaches standard output in one
// piece, the previous handler keeps being called, and the previous disposition comes back.
#include <zelk/network.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/input.h>
#include <zelk/node.h>
#include <zelk/terminal.h>

#include "active-scheduler.h"
#include "node_fixtures.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::Network;
using zelk::NetworkDef;
using zelk::Node;
using zelk::NodeDef;
using zelk::Terminal;
using zelk_test::wait_until;
namespace dispatch = zelk::dispatch;
using zelk_test::AddOne;

// A stream buffer that several threads may write and the test may read at the same time.
class SharedBuffer : public std::streambuf {
 public:
  std::string str() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // Counts calls into the buffer, not characters, which is how a test tells a dump written in one
  // piece from one written in parts.
  int writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 protected:
  // No put area is ever set, so a single character arrives here and a block in `xsputn`; each
  // counts as one write.
  int_type overflow(int_type c) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c != traits_type::eof())
      text_.push_back(traits_type::to_char_type(c));
    ++writes_;
    return c;
  }
  // The whole block is appended under one lock, so another thread's output cannot land in the
  // middle of it.
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    ++writes_;
    return n;
  }

 private:
  std::mutex mutex_;  // guards text_ and writes_
  std::string text_;
  int writes_ = 0;
};

// Points std::cout at a SharedBuffer for its lifetime.
class CaptureCout {
 public:
  // `buffer_` is declared before `old_` and so is already constructed when this initializer hands
  // its address to `std::cout`. Swapping the two members would break that.
  CaptureCout() : old_(std::cout.rdbuf(&buffer_)) {}
  // Runs before the members are destroyed, so `std::cout` never points at a dead buffer.
  ~CaptureCout() { std::cout.rdbuf(old_); }
  SharedBuffer& buffer() { return buffer_; }

 private:
  SharedBuffer buffer_;
  std::streambuf* old_;
};

// The handlers touch nothing but these atomics, because a signal can interrupt a thread at any
// point, even while it holds a lock.
std::atomic<int> plain_calls{0};
std::atomic<int> info_calls{0};
std::atomic<int> info_signo{0};

void plain_handler(int) {
  ++plain_calls;
}

void info_handler(int, siginfo_t* info, void*) {
  ++info_calls;
  // -1 marks a missing record, as distinct from the 0 that means the handler was never called.
  info_signo = info != nullptr ? info->si_signo : -1;
}

// A null new action makes `sigaction` a pure query.
struct sigaction disposition() {
  struct sigaction now;
  sigaction(SIGUSR1, nullptr, &now);
  return now;
}

void install(struct sigaction const& action) {
  sigaction(SIGUSR1, &action, nullptr);
}

struct sigaction plain_action() {
  struct sigaction action = {};
  // The flags stay zero, without SA_SIGINFO, so the system calls the one-argument handler.
  action.sa_handler = plain_handler;
  sigemptyset(&action.sa_mask);
  return action;
}

struct sigaction ignore_action() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return action;
}

// Restores the ignore disposition after each test, so a late signal never ends the process.
class Sigusr1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are shared by the whole process, so each test starts them from zero.
    plain_calls = 0;
    info_calls = 0;
    info_signo = 0;
  }
  void TearDown() override { install(ignore_action()); }
};

class Probe : public NodeDef {
 public:
  Probe() : NodeDef("Probe") {}
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return true; }
  void reset() override {}
};

// Leaves the building of the network to a closure, so each test can state its nodes in place.
class Built : public NetworkDef {
 public:
  using Hook = std::function<void(Network&)>;
  explicit Built(Hook hook) : NetworkDef("Built"), hook_(std::move(hook)) {}
  void build(Network& network, DataSourceMap&, DataSinkMap&) override { hook_(network); }

 private:
  Hook hook_;
};

// The caller owns the result; the tests put it in a `unique_ptr` at once.
Network* one_probe() {
  return new Network(new Built([](Network& net) {
                       net.create_node(new Probe(), new dispatch::OneShot("probe"), "probe");
                     }),
                     "net");
}

// What a dump of an idle run writes: the scheduler's status, then a metrics line per node.
std::string status_of(Network& network) {
  std::ostringstream text;
  // The two parts are read one after the other, so they fit together only while no node is firing.
  network.scheduler().dump_status(text);
  for (zelk::NodeMetrics const& node : network.metrics().nodes) {
    zelk::write_metrics_line(text, node);
    text << '\n';
  }
  return text.str();
}

TEST_F(Sigusr1Test, DumpsInOnePieceAndChainsToAPlainHandler) {
  // Must come before `execute_prepare`, which puts the network's own handler in place and has to
  // find this one as the previous disposition.
  install(plain_action());
  std::unique_ptr<Network> network(one_probe());
  CaptureCout capture;
  network->execute_prepare();
  // Once the network is idle its status stands still, so the text computed next can be compared
  // exactly with the dump.
  ASSERT_TRUE(
      zelk_test::within_deadline(*network, [&] { network->scheduler().wait_for_idle(); }).in_time)
      << "the network never became idle";
  std::string const expected = status_of(*network);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(expected.rfind("Scheduler[", 0), 0u);

  // `raise` returns only after the handler has run on this thread, so the chained call is counted
  // at once. The dump may arrive later and is polled for.
  raise(SIGUSR1);
  EXPECT_EQ(plain_calls.load(), 1);
  bool const dumped = wait_until([&] { return capture.buffer().str() == expected; });
  std::string const written = capture.buffer().str();
  int const writes = capture.buffer().writes();
  // The run is ended before the results are judged, and under a deadline so that a hang fails the
  // test.
  ASSERT_TRUE(zelk_test::within_deadline(*network, [&] { network->execute_finish(); }).in_time)
      << "the execution did not finish";

  EXPECT_TRUE(dumped) << written;
  EXPECT_EQ(writes, 1) << "the dump must be written in one piece";
  struct sigaction const after = disposition();
  // `sa_handler` and `sa_sigaction` may share storage, so the flag is checked first to know which
  // of them is valid.
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
  EXPECT_EQ(after.sa_handler, plain_handler);
  EXPECT_EQ(zelk::active_scheduler.load(), nullptr);

  // After the execution the host's handler is called directly and nothing is dumped.
  raise(SIGUSR1);
  EXPECT_EQ(plain_calls.load(), 2);
  EXPECT_EQ(capture.buffer().str(), expected);
}

TEST_F(Sigusr1Test, ChainsWithTheSignalRecordToASiginfoHandler) {
  struct sigaction action = {};
  action.sa_sigaction = info_handler;
  // Selects the three-argument handler; the chained call must then pass the signal record on.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  install(action);
  std::unique_ptr<Network> network(one_probe());
  CaptureCout capture;
  network->execute_prepare();
  raise(SIGUSR1);
  EXPECT_EQ(info_calls.load(), 1);
  EXPECT_EQ(info_signo.load(), SIGUSR1);
  // The run may not be idle yet, so only the dispatcher count is looked for, not an exact text.
  bool const dumped = wait_until(
      [&] { return capture.buffer().str().find("dispatcher-count=1") != std::string::npos; });
  ASSERT_TRUE(zelk_test::within_deadline(*network, [&] { network->execute_finish(); }).in_time)
      << "the execution did not finish";
  EXPECT_TRUE(dumped);
  struct sigaction const after = disposition();
  EXPECT_NE(after.sa_flags & SA_SIGINFO, 0);
  EXPECT_EQ(after.sa_sigaction, info_handler);
}

TEST_F(Sigusr1Test, IgnoredDispositionIsNotCalledAndComesBack) {
  install(ignore_action());
  std::unique_ptr<Network> network(one_probe());
  CaptureCout capture;
  network->execute_prepare();
  struct sigaction const during = disposition();
  // The network's handler must replace the ignore disposition, or the system would drop the signal
  // and no dump would follow.
  EXPECT_NE(during.sa_handler, SIG_IGN);
  // SIG_IGN is a marker and not a function, so chaining to it as to a handler would crash here.
  raise(SIGUSR1);
  bool const dumped = wait_until([&] { return !capture.buffer().str().empty(); });
  ASSERT_TRUE(zelk_test::within_deadline(*network, [&] { network->execute_finish(); }).in_time)
      << "the execution did not finish";
  EXPECT_TRUE(dumped);
  EXPECT_EQ(disposition().sa_handler, SIG_IGN);
}

// Checks that the k-th value it receives is k + 1.
class Check : public NodeDef {
 public:
  Check() : NodeDef("Check") { *this << Terminal::in("INPUT", ""); }
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap&) override {
    if (in["INPUT"].last().as<int>() != static_cast<int>(count) + 1)
      ++mismatches;
    // Raised after the comparison, so when the test sees a count of n, any mismatch among those n
    // values is already recorded.
    ++seen;
    return true;
  }
  void reset() override {}
  std::atomic<int> seen{0};
  std::atomic<int> mismatches{0};
};

TEST_F(Sigusr1Test, BurstOfSignalsDuringARunCorruptsNothing) {
  install(plain_action());
  // The test keeps this pointer to read the counters during the run and after it.
  Check* check = new Check();
  Network network(
      new Built([&](Network& net) {
        Node* source = net.create_node(new zelk_test::Ticker(), new dispatch::Repeat("src"), "src");
        Node* add = net.create_node(new AddOne(), new dispatch::TriggeredOneShot("add"), "add");
        *add << Input("INPUT", (*source)["OUTPUT"]);
        Node* sink = net.create_node(check, new dispatch::TriggeredOneShot("chk"), "chk");
        *sink << Input("INPUT", (*add)["OUTPUT"]);
      }),
      "burst");
  CaptureCout capture;
  network.execute_prepare();
  // The signals go to the whole process, so they may interrupt any thread that does not block
  // them.
  std::thread signaller([] {
    for (int i = 0; i < 300; ++i)
      kill(getpid(), SIGUSR1);
  });
  signaller.join();
  bool const dumped =
      wait_until([&] { return capture.buffer().str().find("Scheduler[") != std::string::npos; });
  // More than 1000 values at the end of the chain show that data kept moving despite the signals.
  bool const flowing = wait_until([&] { return check->seen.load() > 1000; });
  // The `Repeat` source does not finish by itself, so the run needs a stop before it can be wound
  // down.
  network.stop();
  ASSERT_TRUE(zelk_test::within_deadline(network, [&] { network.execute_finish(); }).in_time)
      << "the stopped execution did not finish";

  EXPECT_TRUE(dumped);
  EXPECT_TRUE(flowing);
  EXPECT_EQ(check->mismatches.load(), 0);
  // Pending signals of the same number merge, so 300 sends can lead to far fewer handler calls;
  // only one is certain.
  EXPECT_GE(plain_calls.load(), 1);
  EXPECT_EQ(disposition().sa_handler, plain_handler);
  // Every dump is whole: each one starts with the scheduler line and ends with the metrics line
  // of the chain's last node.
  std::string const text = capture.buffer().str();
  std::size_t dumps = 0;
  for (std::size_t at = text.find("Scheduler["); at != std::string::npos;
       at = text.find("Scheduler[", at + 1)) {
    ++dumps;
  }
  // As many writes as header lines means that no dump was split over several writes.
  EXPECT_EQ(static_cast<std::size_t>(capture.buffer().writes()), dumps);
  // Starting two from the end skips the final newline and finds the one before the last line: in
  // "ab\ncd\n", of size 6, the search starts at 4 and finds 2, so the last line begins at 3. With
  // empty text the subtraction wraps round, nothing is found and the next assertion ends the test.
  std::size_t const last_line = text.rfind('\n', text.size() - 2);
  ASSERT_NE(last_line, std::string::npos);
  EXPECT_EQ(text.compare(last_line + 1, 9, "metrics: "), 0) << text.substr(last_line + 1);
}

}  // namespace
