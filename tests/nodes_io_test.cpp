// The source and sink nodes: InputStream, Print, SubscribeData and PublishData, by hand in a real
// node and, where host threads feed a run, in an executing network.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <ios>
#include <iostream>
#include <istream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"
#include "test_support.h"

namespace {

using nodes_test::Execution;
using nodes_test::FailWhenOpened;
using nodes_test::FunctionNet;
using nodes_test::Gate;
using nodes_test::Harness;
using nodes_test::held;
using nodes_test::Recorder;
using nodes_test::StartLatch;
using zelk::data;
using zelk::Input;
using zelk::RuntimeError;
using zelk::node::PublishData;

// A file in the temporary directory, removed again at the end of the test.
class TempFile {
 public:
  explicit TempFile(std::string const& content)
      : path_("/tmp/zelk-nodes-io-" + std::to_string(::getpid()) + ".txt") {
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

TEST(InputStreamNode, OpensTheFileAnewOnEveryFiring) {
  TempFile file("hello 42\n");
  Harness h(new zelk::node::InputStream);
  h.bind("INPUT", file.path().c_str());
  auto& out = h.collect("OUTPUT");
  h.start();
  ASSERT_TRUE(h.fire());
  ASSERT_TRUE(h.fire());
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].is_type<std::istream*>());
  EXPECT_NE(out[0].cast<std::istream*>(), out[1].cast<std::istream*>());
  for (auto const& value : out) {
    std::istream& stream = *value.cast<std::istream*>();
    std::string word;
    int number = 0;
    stream >> word >> number;
    EXPECT_EQ(word, "hello");
    EXPECT_EQ(number, 42);
  }
}

// A missing file is no error: the stream is in the failed state. The value is its only owner, so
// the stream goes away exactly once, with the last copy of the value.
TEST(InputStreamNode, AMissingFileGivesAFailedStreamOwnedByTheValue) {
  data stream;
  {
    Harness h(new zelk::node::InputStream);
    h.bind("INPUT", "/nonexistent-zelk-dir/missing.txt");
    auto& out = h.collect("OUTPUT");
    h.start();
    ASSERT_TRUE(h.fire());
    ASSERT_EQ(out.size(), 1u);
    stream = out[0];
    h.finish();
  }
  ASSERT_TRUE(stream.is_type<std::istream*>());
  ASSERT_NE(stream.cast<std::istream*>(), nullptr);
  EXPECT_TRUE(stream.cast<std::istream*>()->fail());
  EXPECT_EQ(stream.use_count(), 1);
  stream.clear();
}

TEST(InputStreamNode, APathThatIsNoTextFailsTheFiring) {
  Harness h(new zelk::node::InputStream);
  h.bind("INPUT", data(5));
  auto& out = h.collect("OUTPUT");
  h.start();
  zelk_test::CaptureStream errors(std::cerr);
  try {
    h.fire();
    ADD_FAILURE() << "the firing did not fail";
  } catch (RuntimeError const& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Failed to cast value to type 'NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE'");
  }
  EXPECT_TRUE(out.empty());
}

TEST(PrintNode, WritesEachValueAndOneNewline) {
  Harness h(new zelk::node::Print);
  EXPECT_TRUE(h.node().get_output_names().empty());
  h.start();
  zelk_test::CaptureStream captured(std::cout);
  h.push("INPUT", data(42));
  ASSERT_TRUE(h.fire());
  h.push("INPUT", data("text"));
  ASSERT_TRUE(h.fire());
  h.push("INPUT", data());
  ASSERT_TRUE(h.fire());
  EXPECT_EQ(captured.str(), "42\ntext\n(empty)\n");
}

// A line takes the formatting of the standard output, and a field width set there is used up
// by the first value, as an insertion into the standard output would use it.
TEST(PrintNode, TakesTheFormatOfTheStandardOutputAndUsesItsWidthUp) {
  Harness h(new zelk::node::Print);
  h.start();
  std::ios saved(nullptr);
  saved.copyfmt(std::cout);
  std::string text;
  {
    zelk_test::CaptureStream captured(std::cout);
    std::cout << std::hex << std::setfill('*') << std::setw(5);
    for (int i = 0; i < 2; ++i) {
      h.push("INPUT", data(255));
      ASSERT_TRUE(h.fire());
    }
    text = captured.str();
  }
  std::streamsize const width = std::cout.width();
  std::cout.copyfmt(saved);
  EXPECT_EQ(text, "***ff\nff\n");
  EXPECT_EQ(width, 0);
}

// "printer <id> line <i>" and a filler, long enough for lines of different threads to mingle
// were they not written whole.
std::string printed_line(int id, int i) {
  return "printer " + std::to_string(id) + " line " + std::to_string(i) + " " +
         std::string(60, static_cast<char>('a' + id));
}

// Emits the values `printed_line(id, 0)` to `printed_line(id, n - 1)`, one per step.
class Lines : public zelk::NodeDef {
 public:
  Lines(int id, int n) : NodeDef("Lines"), id_(id), n_(n) {
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    if (count >= static_cast<std::size_t>(n_))
      return false;
    out["OUTPUT"].push(data(printed_line(id_, static_cast<int>(count))));
    return true;
  }
  void reset() override {}

 private:
  int id_;
  int n_;
};

// Print nodes on dispatchers of their own write at the same time: every line arrives whole, and
// the lines of each node in order (under ThreadSanitizer: without a race on the stream).
TEST(PrintNode, ConcurrentPrintNodesWriteWholeLines) {
  constexpr int kPrinters = 4;
  constexpr int kLines = 200;
  FunctionNet* def = new FunctionNet([](zelk::Network& n) {
    for (int id = 0; id < kPrinters; ++id) {
      std::string const suffix = std::to_string(id);
      zelk::Node* lines = n.create_node(new Lines(id, kLines),
                                        new zelk::dispatch::Repeat("src" + suffix), "src" + suffix);
      zelk::Node* print =
          n.create_node(new zelk::node::Print,
                        new zelk::dispatch::TriggeredOneShot("print" + suffix), "print" + suffix);
      *print << Input("INPUT", (*lines)["OUTPUT"]);
    }
  });
  zelk::Network network(def, "printers");
  std::string text;
  {
    // Declared before the run: the execution ends (or is stopped and joined) before the
    // standard output gets its buffer back.
    zelk_test::CaptureStream captured(std::cout);
    {
      Execution run(network);
      ASSERT_TRUE(run.wait()) << "the run did not end";
      EXPECT_FALSE(run.failed()) << run.error();
    }
    text = captured.str();
  }

  std::map<std::string, std::pair<int, int>> expected;
  for (int id = 0; id < kPrinters; ++id) {
    for (int i = 0; i < kLines; ++i)
      expected[printed_line(id, i)] = {id, i};
  }
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<int> next(kPrinters, 0);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto const found = expected.find(line);
    ASSERT_NE(found, expected.end()) << "not a whole line: '" << line << "'";
    int const id = found->second.first;
    EXPECT_EQ(found->second.second, next[id]) << "printer " << id << " out of order";
    next[id] = found->second.second + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kPrinters, kLines));
}

TEST(SubscribeDataNode, ReceivesOncePerFiringInOrder) {
  static_assert(std::is_abstract<zelk::node::SubscribeData>::value, "the host implements receive");
  auto* recorder = new Recorder;
  EXPECT_EQ(recorder->name(), "SubscribeData");
  Harness h(recorder);
  h.start();
  for (int i = 0; i < 4; ++i) {
    h.push("INPUT", data(i * 10));
    ASSERT_TRUE(h.fire());
    EXPECT_EQ(recorder->size(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_FALSE(h.fire());
  EXPECT_EQ(held<int>(recorder->values()), (std::vector<int>{0, 10, 20, 30}));
}

class Refuser : public zelk::node::SubscribeData {
 public:
  void receive(data const&) override { throw std::runtime_error("refused"); }
};

TEST(SubscribeDataNode, AnErrorOfReceiveFailsTheFiring) {
  Harness h(new Refuser);
  h.start();
  h.push("INPUT", data(1));
  EXPECT_THROW(h.fire(), std::runtime_error);
}

// Push 1, 2, 3 and close: three firings emit the values, the fourth closes "OUTPUT" and reports
// that it did not fire, and so does every one after it. After `reset` values flow again.
TEST(PublishDataNode, EmitsPushedValuesThenClosesTheOutput) {
  // Sees the closing of the output; declared before the node, which points at it.
  zelk::QueueingDataProxy probe(nullptr, "probe");
  probe.set_synchronous(false);
  auto* def = new PublishData;
  Harness h(def);
  auto& out = h.collect("OUTPUT");
  probe << h.node()["OUTPUT"];
  h.start();
  def->push(data(1));
  def->push(data(2));
  def->push(data(3));
  def->close();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(h.fire());
  EXPECT_FALSE(probe.is_sink_closed());
  EXPECT_FALSE(h.fire());
  EXPECT_TRUE(probe.is_sink_closed());
  EXPECT_FALSE(h.fire());
  EXPECT_EQ(held<int>(out), (std::vector<int>{1, 2, 3}));

  def->reset();
  probe.clear();
  def->push(data(4));
  ASSERT_TRUE(h.fire());
  EXPECT_EQ(held<int>(out), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(probe.is_sink_closed());
}

// A firing that waits on an empty queue is released by `close` and closes the output at once.
TEST(PublishDataNode, CloseReleasesAWaitingFiring) {
  auto* def = new PublishData;
  Harness h(def);
  auto& out = h.collect("OUTPUT");
  h.start();
  std::atomic<bool> returned{false};
  std::atomic<bool> fired{true};
  std::thread firing([&] {
    fired.store(h.fire());
    returned.store(true);
  });
  EXPECT_FALSE(returned.load());
  def->close();
  bool const released = zelk_test::wait_until([&] { return returned.load(); });
  if (!released)
    def->push(data(0));  // let the thread end so the test can report instead of hanging
  firing.join();
  EXPECT_TRUE(released) << "close did not release the waiting firing";
  EXPECT_FALSE(fired.load());
  EXPECT_TRUE(out.empty());
}

// The network of the tests below: a start latch, the PublishData on a Repeat dispatcher and a
// recorder of what it emits; optionally a node that fails when its gate opens.
struct PublishNet {
  explicit PublishNet(Gate* fail_gate = nullptr)
      : network(new FunctionNet([this, fail_gate](zelk::Network& n) {
                  n.create_node(new StartLatch(started), new zelk::dispatch::OneShot, "start");
                  publisher = new PublishData;
                  zelk::Node* pub = n.create_node(publisher, new zelk::dispatch::Repeat, "pub");
                  recorder = new Recorder;
                  zelk::Node* rec =
                      n.create_node(recorder, new zelk::dispatch::TriggeredOneShot, "rec");
                  *rec << Input("INPUT", (*pub)["OUTPUT"]);
                  if (fail_gate != nullptr)
                    n.create_node(new FailWhenOpened(*fail_gate), new zelk::dispatch::OneShot,
                                  "fail");
                }),
                "net") {}

  // Definitions are reset before the dispatchers start: the host feeds the run only after this.
  bool wait_started() {
    return zelk_test::wait_until([this] { return started.load(); });
  }

  std::atomic<bool> started{false};
  PublishData* publisher = nullptr;
  Recorder* recorder = nullptr;
  zelk::Network network;
};

TEST(PublishDataNode, InARunEmitsEveryValuePushedBeforeClose) {
  PublishNet net;
  Execution run(net.network);
  ASSERT_TRUE(net.wait_started());
  net.publisher->push(data(1));
  net.publisher->push(data(2));
  net.publisher->push(data(3));
  net.publisher->close();
  ASSERT_TRUE(run.wait()) << "the run did not end after close";
  EXPECT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(held<int>(net.recorder->values()), (std::vector<int>{1, 2, 3}));
}

// Two host threads push at the same time: every value arrives exactly once, and the values of
// each thread keep their order.
TEST(PublishDataNode, TwoHostThreadsAtOnceDeliverEveryValueExactlyOnce) {
  constexpr int kPerThread = 500;
  PublishNet net;
  Execution run(net.network);
  ASSERT_TRUE(net.wait_started());
  std::atomic<bool> go{false};
  auto producer = [&](int id) {
    while (!go.load())
      std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i)
      net.publisher->push(data(id * 100000 + i));
  };
  std::thread first(producer, 1);
  std::thread second(producer, 2);
  go.store(true);
  first.join();
  second.join();
  net.publisher->close();
  ASSERT_TRUE(run.wait()) << "the run did not end after close";
  EXPECT_FALSE(run.failed()) << run.error();

  std::vector<int> const received = held<int>(net.recorder->values());
  ASSERT_EQ(received.size(), 2u * kPerThread);
  std::vector<int> next = {0, 100000, 200000};
  for (int v : received) {
    int const id = v / 100000;
    ASSERT_TRUE(id == 1 || id == 2) << v;
    EXPECT_EQ(v, next[id]) << "values of thread " << id << " out of order or repeated";
    next[id] = v + 1;
  }
  EXPECT_EQ(next[1], 100000 + kPerThread);
  EXPECT_EQ(next[2], 200000 + kPerThread);
}

// `Network::stop` ends a run whose PublishData waits for values: the waiting firing returns
// without emitting, and `execute` returns.
TEST(PublishDataNode, StopEndsARunWhileAFiringWaits) {
  PublishNet net;
  Execution run(net.network);
  ASSERT_TRUE(net.wait_started());
  net.publisher->push(data(1));
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.recorder->size() == 1; }));
  net.network.stop();
  ASSERT_TRUE(run.wait()) << "the waiting PublishData kept the run alive after stop";
  EXPECT_FALSE(run.failed()) << run.error();
  EXPECT_EQ(held<int>(net.recorder->values()), std::vector<int>{1});
}

// An error of another node stops the run as well; `execute` reports it.
TEST(PublishDataNode, AnErrorOfAnotherNodeEndsARunWhileAFiringWaits) {
  Gate gate;
  PublishNet net(&gate);
  Execution run(net.network);
  ASSERT_TRUE(net.wait_started());
  net.publisher->push(data(1));
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.recorder->size() == 1; }));
  gate.open();
  ASSERT_TRUE(run.wait()) << "the waiting PublishData kept the run alive after an error";
  EXPECT_TRUE(run.failed());
  EXPECT_EQ(run.error(), "Exception in Fail(fail): boom");
  EXPECT_EQ(held<int>(net.recorder->values()), std::vector<int>{1});
}

}  // namespace
