// The bridge nodes across processes, over the loopback interface: a test process and the peer
// program (dds_peer.cpp) in child processes, with a deadline on every wait. Reliable streams
// keep every value in order; a slow best_effort reader loses values and counts them; durability
// decides what a late reader gets; a reader killed mid-stream leaves the writer's run whole;
// disagreeing types and back-pressure end runs cleanly or with a clear error.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dds_process.h"
#include "dds_support.h"
#include "test_support.h"

namespace {

using dds_test::Bridge;
using dds_test::Peer;
using dds_test::Settings;
using zelk::data;

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDeadline(60);

// The loopback configuration and this test's domain, for the peers through the environment.
int domain() {
  static int const id = [] {
    int const d = dds_test::loopback_domain();
    setenv("ZELK_DDS_DOMAIN", std::to_string(d).c_str(), 1);
    return d;
  }();
  return id;
}

Settings node_settings(std::string const& topic, char const* type, char const* reliability,
                       char const* history, int depth, char const* durability) {
  return {{"TOPIC", data(topic)},
          {"TYPE", data(std::string(type))},
          {"RELIABILITY", data(std::string(reliability))},
          {"HISTORY", data(std::string(history))},
          {"DEPTH", data(depth)},
          {"DURABILITY", data(std::string(durability))},
          {"DOMAIN", data(domain())}};
}

std::vector<std::string> peer_qos(char const* reliability, char const* history, int depth,
                                  char const* durability) {
  return {"--reliability", reliability,           "--history",    history,
          "--depth",       std::to_string(depth), "--durability", durability};
}

// The peer program with `args`, in this test's domain.
std::vector<std::string> in_domain(std::vector<std::string> args) {
  domain();
  return args;
}

std::vector<std::string> join(std::vector<std::string> a, std::vector<std::string> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads lines from `peer` until one starts with `prefix`; the lines before it go to `before`.
bool read_until(Peer& peer, std::string const& prefix, std::string& found,
                std::vector<std::string>* before = nullptr) {
  auto const deadline = Clock::now() + kDeadline;
  std::string line;
  while (peer.read_line(line, deadline)) {
    if (line.rfind(prefix, 0) == 0) {
      found = line;
      return true;
    }
    if (before != nullptr)
      before->push_back(line);
  }
  return false;
}

// "count 5 lost 1 rejected 2 inconsistent 0": the number after `word`.
long field(std::string const& line, std::string const& word) {
  std::size_t const at = line.find(word + " ");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + word.size() + 1);
}

TEST(DdsProcess, ReliableStreamsKeepEveryValueInOrder) {
  struct Case {
    char const* type;
    long count;
    bool writer_in_peer;
  };
  Case const cases[] = {
      {"std_msgs/msg/Int64", 1000, false},

      {"std_msgs/msg/Float32MultiArray", 200, true},
      {"std_msgs/msg/Int64", 1000, true},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.writer_in_peer ? " from a peer" : " to a peer"));
    std::string const topic = dds_test::topic("ordered_" + std::to_string(n++));
    // keep_all and transient_local: the reader gets every value whichever side comes first.
    Settings const qos =
        node_settings(topic, c.type, "reliable", "keep_all", 1000, "transient_local");
    std::vector<std::string> const peer_args =
        join({"--topic", topic, "--type", c.type, "--count", std::to_string(c.count)},
             peer_qos("reliable", "keep_all", 1000, "transient_local"));
    std::vector<std::string> got;
    if (c.writer_in_peer) {
      Peer peer(ZELK_DDS_PEER, in_domain(join({"publish", "--hold"}, peer_args)));
      ASSERT_TRUE(peer.started());
      Settings sub = qos;
      sub.push_back({"COUNT", data(c.count)});
      sub.push_back({"IDLE_SECONDS", data(30.0)});
      Bridge bridge({}, sub);
      zelk_test::RunOutcome const outcome = dds_test::run_bridge(bridge, {}, kDeadline);
      ASSERT_TRUE(outcome.in_time);
      ASSERT_EQ(outcome.error, "");
      for (data const& value : bridge.collector->values())
        got.push_back(dds_test::describe(value));
      peer.close_stdin();
      std::string summary;
      ASSERT_TRUE(read_until(peer, "published", summary)) << peer.output();
      EXPECT_EQ(summary, "published " + std::to_string(c.count));
      EXPECT_EQ(peer.finish(Clock::now() + kDeadline), 0) << peer.output();
    } else {
      Peer peer(ZELK_DDS_PEER, in_domain(join({"subscribe", "--idle", "3"}, peer_args)));
      ASSERT_TRUE(peer.started());
      Bridge bridge(qos, {});
      bridge.network.start();
      for (long i = 0; i < c.count; ++i)
        bridge.feed->push(dds_test::peer_value(c.type, i));
      // The writer stays until the peer has every value.
      std::string summary;
      bool const ended = read_until(peer, "count ", summary, &got);
      zelk_test::RunOutcome const outcome = close_bridge(bridge, kDeadline);
      ASSERT_TRUE(ended) << peer.output();
      ASSERT_TRUE(outcome.in_time);
      ASSERT_EQ(outcome.error, "");
      EXPECT_EQ(field(summary, "count"), c.count);
      EXPECT_EQ(peer.finish(Clock::now() + kDeadline), 0) << peer.output();
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.count));
    for (long i = 0; i < c.count; ++i)
      ASSERT_EQ(got[static_cast<std::size_t>(i)],
                dds_test::describe(dds_test::peer_value(c.type, i)))
          << "value " << i;
  }
}

}  // namespace

namespace {

// A test-process writer of `count` values of Int64 once `peer` has a reader of `topic`, and the
// peer's summary line once its stream ended.
struct Written {
  zelk_test::RunOutcome outcome;
  std::vector<std::string> lines;
  std::string summary;
};

Written write_to_peer(Peer& peer, Settings const& writer, std::string const& topic, long count) {
  Written result{{false, ""}, {}, {}};
  if (!dds_test::await_reader(domain(), zelk::dds::ros_topic_to_dds(topic), kDeadline)) {
    result.outcome.error = "no reader of " + topic + " was discovered";
    return result;
  }
  Bridge bridge(writer, {});
  result.outcome = zelk_test::within_deadline(
      bridge.network,
      [&] {
        bridge.network.start();
        // One value at a time until the peer shows that it reads the stream (before the two
        // have discovered each other a best_effort value is lost uncounted), then the rest at
        // once.
        long i = 0;
        auto const deadline = Clock::now() + kDeadline;
        std::string line;
        while (i < count && Clock::now() < deadline) {
          bridge.feed->push(data(i++));
          if (peer.read_line(line, Clock::now() + std::chrono::milliseconds(20))) {
            result.lines.push_back(line);
            break;
          }
        }
        for (; i < count; ++i)
          bridge.feed->push(data(i));
        bridge.feed->close();
        bridge.network.wait();
      },
      kDeadline);
  read_until(peer, "count ", result.summary, &result.lines);
  return result;
}

TEST(DdsProcess, ASlowReaderOfALossyStreamLosesValuesAndCountsThem) {
  constexpr long kSent = 2000;
  struct Case {
    char const* history;
    int depth;
    // The count that shows the loss. A keep_last reader's history overwrites what was not taken
    // yet, and no Cyclone status counts that (sample-lost counts gaps in the stream a reader
    // sees, sample-rejected samples refused for resource limits): "" there.
    char const* count;
  };
  Case const cases[] = {
      {"keep_all", 4, "rejected"},
      {"keep_last", 1, ""},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.history) + " " + std::to_string(c.depth));
    std::string const topic = dds_test::topic("lossy_" + std::to_string(n++));
    Peer peer(ZELK_DDS_PEER,
              in_domain(join({"subscribe", "--topic", topic, "--type", "std_msgs/msg/Int64",
                              "--idle", "2", "--slow-ms", "2"},
                             peer_qos("best_effort", c.history, c.depth, "volatile"))));
    ASSERT_TRUE(peer.started());
    Written const w = write_to_peer(
        peer,
        node_settings(topic, "std_msgs/msg/Int64", "best_effort", "keep_last", 10, "volatile"),
        topic, kSent);
    ASSERT_TRUE(w.outcome.in_time);
    ASSERT_EQ(w.outcome.error, "");
    ASSERT_NE(w.summary, "") << w.lines.size() << " lines, last "
                             << (w.lines.empty() ? "" : w.lines.back());
    long const received = field(w.summary, "count");
    long const lost = field(w.summary, "lost");
    long const rejected = field(w.summary, "rejected");
    EXPECT_EQ(static_cast<std::size_t>(received), w.lines.size());
    EXPECT_LT(received, kSent) << w.summary;
    EXPECT_LE(received + lost + rejected, kSent) << w.summary;
    // What arrived is in order.
    for (std::size_t i = 1; i < w.lines.size(); ++i)
      ASSERT_LT(std::atol(w.lines[i - 1].c_str()), std::atol(w.lines[i].c_str())) << w.lines[i];
    if (*c.count != 0) {
      EXPECT_GT(field(w.summary, c.count), 0) << w.summary;
    }
    EXPECT_EQ(peer.finish(Clock::now() + kDeadline), 0) << peer.output();
  }
}

}  // namespace

namespace {

// A peer publisher of `count` Int64 values holding its stream open, and a test-process reader
// that has seen the last of them: the values are written when this returns. The reader is
// transient_local: one that is volatile skips what the writer wrote before the two discovered
// each other.
struct HeldWriter {
  std::unique_ptr<Peer> peer;
  bool seen_last = false;
  std::string error;
};

HeldWriter held_writer(std::string const& topic, long count, std::vector<std::string> const& qos) {
  HeldWriter w;
  w.peer = std::make_unique<Peer>(
      ZELK_DDS_PEER,
      in_domain(join({"publish", "--hold", "--await-reader", "--topic", topic, "--type",
                      "std_msgs/msg/Int64", "--count", std::to_string(count)},
                     qos)));
  Bridge bridge({}, node_settings(topic, "std_msgs/msg/Int64", "reliable", "keep_all", 1000,
                                  "transient_local"));
  bridge.network.start();
  w.seen_last = zelk_test::wait_until(
      [&] {
        std::vector<data> const got = bridge.collector->values();
        return !got.empty() && got.back().cast<long>() == count - 1;
      },
      kDeadline);
  zelk_test::RunOutcome const outcome = zelk_test::within_deadline(
      bridge.network,
      [&] {
        bridge.network.stop();
        bridge.network.wait();
      },
      kDeadline);
  w.error = outcome.in_time ? outcome.error : "the early reader did not stop";
  return w;
}

TEST(DdsProcess, ALateReaderGetsWhatDurabilityPromises) {
  constexpr long kWritten = 20;
  constexpr int kDepth = 5;
  struct Case {
    char const* reader_durability;
    long expected_first;  // kWritten: none
  };
  Case const cases[] = {
      {"transient_local", kWritten - kDepth},
      {"volatile", kWritten},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.reader_durability);
    std::string const topic = dds_test::topic("late_" + std::to_string(n++));
    HeldWriter w =
        held_writer(topic, kWritten, peer_qos("reliable", "keep_last", kDepth, "transient_local"));
    ASSERT_TRUE(w.peer->started());
    ASSERT_TRUE(w.seen_last) << w.peer->output();
    ASSERT_EQ(w.error, "");
    // The late reader: the stream ends a second after the last sample (or the first firing).
    Settings late = node_settings(topic, "std_msgs/msg/Int64", "reliable", "keep_last", kDepth,
                                  c.reader_durability);
    late.push_back({"IDLE_SECONDS", data(1.0)});
    Bridge bridge({}, late);
    zelk_test::RunOutcome const outcome = dds_test::run_bridge(bridge, {}, kDeadline);
    ASSERT_TRUE(outcome.in_time);
    ASSERT_EQ(outcome.error, "");
    std::vector<data> const got = bridge.collector->values();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kWritten - c.expected_first));
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].cast<long>(), c.expected_first + static_cast<long>(i));
    w.peer->close_stdin();
    EXPECT_EQ(w.peer->finish(Clock::now() + kDeadline), 0) << w.peer->output();
    EXPECT_EQ(w.peer->rest().back(), "published " + std::to_string(kWritten));
  }
}

TEST(DdsProcess, AReaderKilledMidStreamLeavesTheWriterWhole) {
  constexpr long kCount = 1500;
  std::string const topic = dds_test::topic("killed");
  std::vector<std::string> const qos = peer_qos("reliable", "keep_last", 10, "volatile");
  Peer reader(ZELK_DDS_PEER, in_domain(join({"subscribe", "--topic", topic, "--idle", "30"}, qos)));
  Peer writer(ZELK_DDS_PEER, in_domain(join({"publish", "--await-reader", "--pace-ms", "1",
                                             "--topic", topic, "--count", std::to_string(kCount)},
                                            qos)));
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(writer.started());
  // Killed once it has read 100 values, while the writer has more than 1000 to go.
  auto const deadline = Clock::now() + kDeadline;
  std::string line;
  int read = 0;
  while (read < 100 && reader.read_line(line, deadline))
    ++read;
  ASSERT_EQ(read, 100) << reader.output();
  reader.kill_now();
  EXPECT_EQ(writer.finish(Clock::now() + kDeadline), 0) << writer.output();
  ASSERT_FALSE(writer.rest().empty());
  EXPECT_EQ(writer.rest().back(), "published " + std::to_string(kCount)) << writer.output();
}

TEST(DdsProcess, TypesThatDisagreeOnATopicEndRunsCleanly) {
  std::string const topic = dds_test::topic("disagree");
  Peer writer(ZELK_DDS_PEER, in_domain({"publish", "--hold", "--topic", topic, "--type",
                                        "std_msgs/msg/Int64", "--count", "10"}));
  ASSERT_TRUE(writer.started());
  // A reader of the same topic as String: it sees none of the values and ends by IDLE_SECONDS.
  Settings sub =
      node_settings(topic, "std_msgs/msg/String", "reliable", "keep_last", 10, "volatile");
  sub.push_back({"IDLE_SECONDS", data(1.5)});
  Bridge bridge({}, sub);
  zelk_test::RunOutcome const outcome = dds_test::run_bridge(bridge, {}, kDeadline);
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(bridge.collector->size(), 0u);
  auto const metrics = bridge.network.metrics();
  zelk::NodeMetrics const* node = metrics.node("sub");
  ASSERT_NE(node, nullptr);
  // Cyclone 0.10 matches readers and writers by type as well as topic name: these two never
  // match, and it raises no inconsistent-topic status for them either (the count stays 0).
  for (zelk::NamedCount const& count : node->counts)
    EXPECT_EQ(count.value, 0u) << count.name;
  writer.close_stdin();
  EXPECT_EQ(writer.finish(Clock::now() + kDeadline), 0) << writer.output();
}

// A subscriber process whose COUNT never comes (nothing is published) says so when
// IDLE_SECONDS ends its stream: a warning and exit status 0, or with REQUIRE_COUNT the run's
// error and exit status 1.
TEST(DdsProcess, ASubscriberWhoseCountNeverComesSaysSo) {
  for (bool const require : {false, true}) {
    std::string const topic = dds_test::topic(require ? "never_required" : "never");
    std::vector<std::string> args = {"subscribe", "--topic", topic, "--count",
                                     "5",         "--idle",  "0.5"};
    if (require)
      args.push_back("--require-count");
    Peer reader(ZELK_DDS_PEER, in_domain(args));
    ASSERT_TRUE(reader.started());
    int const status = reader.finish(Clock::now() + kDeadline);
    std::string const text = "topic '" + topic +
                             "': 0 of COUNT (5) samples arrived before IDLE_SECONDS (0.500000 s) "
                             "without one ended the stream";
    std::vector<std::string> const expected =
        require ? std::vector<std::string>{"error: Exception in DdsSubscribe(sub): " + text}
                : std::vector<std::string>{"zelk: warning: DdsSubscribe sub: " + text,
                                           "count 0 lost 0 rejected 0 inconsistent 0"};
    EXPECT_EQ(status, require ? 1 : 0) << reader.output();
    EXPECT_EQ(reader.rest(), expected) << reader.output();
  }
}

TEST(DdsProcess, AReaderThatStopsFailsAKeepAllWriterNamingTheTopic) {
  std::string const topic = dds_test::topic("stuck");
  std::vector<std::string> const qos = peer_qos("reliable", "keep_all", 4, "volatile");
  std::vector<std::string> const stream = {"--topic", topic, "--type",
                                           "std_msgs/msg/Float32MultiArray"};
  Peer reader(ZELK_DDS_PEER, in_domain(join(join({"subscribe", "--idle", "30"}, stream), qos)));
  // 16 kB samples, 1 ms apart: 80 MB if all were written.
  Peer writer(ZELK_DDS_PEER,
              in_domain(join(join({"publish", "--await-reader", "--pace-ms", "1", "--count", "5000",
                                   "--floats", "4096", "--max-blocking", "0.5"},
                                  stream),
                             qos)));
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(writer.started());
  // Once values flow, the reader stops: it neither takes nor acknowledges, and the writer's
  // unacknowledged samples fill its history cache up to Cyclone's high-water mark (WhcHigh,
  // 500 kB). A Cyclone reader whose keep_all history is full still acknowledges what it rejects,
  // and the writer's own DEPTH limit does not throttle it: only a reader that stops
  // acknowledging holds a writer back.
  std::string line;
  ASSERT_TRUE(reader.read_line(line, Clock::now() + kDeadline)) << reader.output();
  reader.signal(SIGSTOP);
  int const status = writer.finish(Clock::now() + kDeadline);
  reader.kill_now();
  EXPECT_EQ(status, 1) << writer.output();
  EXPECT_EQ(writer.output().rfind("error: ", 0), 0u) << writer.output();
  EXPECT_NE(writer.output().find("Exception in DdsPublish(pub): no room on topic '" + topic +
                                 "' within MAX_BLOCKING"),
            std::string::npos)
      << writer.output();
}

}  // namespace
