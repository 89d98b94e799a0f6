// The bridge nodes in running networks, over the loopback interface: values written by a
// DdsPublish branch reach a DdsSubscribe branch of the same network, all of them and in order;
// a value without a codec fails the run; the subscriber's stream ends after COUNT samples, after
// IDLE_SECONDS without one, or when the network is stopped; a publisher waits for its readers
// (WAIT_READERS) and fails when they do not come; a late reader gets what a transient-local
// writer keeps; bad settings fail with clear errors.
#include <dds/dds.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelk/logger.h>

#include "dds_support.h"
#include "test_support.h"

namespace {

using dds_test::Bridge;
using dds_test::Settings;
using zelk::data;

constexpr std::chrono::seconds kDeadline(30);

// Reliable, keep_all and transient_local on both sides: a reader made after the first writes
// still gets every sample, in order.
Settings lossless(std::string const& topic, char const* type) {
  return {{"TOPIC", data(topic)},
          {"TYPE", data(std::string(type))},
          {"RELIABILITY", data(std::string("reliable"))},
          {"HISTORY", data(std::string("keep_all"))},
          {"DEPTH", data(1000)},
          {"DURABILITY", data(std::string("transient_local"))},
          {"DOMAIN", data(dds_test::loopback_domain())}};
}

// A lossless subscriber whose stream ends after `count` samples (0: never by count). A run whose
// samples went missing still ends, after a minute without one, so a test that fails never hangs.
Settings subscriber(std::string const& topic, char const* type, long count) {
  Settings settings = lossless(topic, type);
  if (count > 0)
    settings.push_back({"COUNT", data(count)});
  settings.push_back({"IDLE_SECONDS", data(60.0)});
  return settings;
}

// Runs `bridge` with `values` pushed into its feed, against this file's deadline.
zelk_test::RunOutcome run(Bridge& bridge, std::vector<data> const& values) {
  return dds_test::run_bridge(bridge, values, kDeadline);
}

TEST(DdsBridge, EveryMappedTypeCrossesATopic) {
  int n = 0;
  for (dds_test::RoundTrip const& c : dds_test::round_trips()) {
    std::string const topic = dds_test::topic("types_" + std::to_string(n++));
    Bridge bridge(lossless(topic, c.type), subscriber(topic, c.type, 1));
    zelk_test::RunOutcome const outcome = run(bridge, {c.sent});
    ASSERT_TRUE(outcome.in_time) << c.type;
    ASSERT_EQ(outcome.error, "") << c.type;
    std::vector<data> const got = bridge.collector->values();
    ASSERT_EQ(got.size(), 1u) << c.type;
    EXPECT_TRUE(dds_test::same(got[0], c.expected))
        << c.type << ": got " << dds_test::describe(got[0]) << ", expected "
        << dds_test::describe(c.expected);
  }
}

TEST(DdsBridge, AllValuesArriveInOrderUnderReliableQos) {
  constexpr long kCount = 200;
  std::string const topic = dds_test::topic("ordered");
  Bridge bridge(lossless(topic, "std_msgs/msg/Int64"),
                subscriber(topic, "std_msgs/msg/Int64", kCount));
  std::vector<data> values;
  for (long i = 0; i < kCount; ++i)
    values.push_back(data(i * 3 - 7));
  zelk_test::RunOutcome const outcome = run(bridge, values);
  ASSERT_TRUE(outcome.in_time);
  ASSERT_EQ(outcome.error, "");
  std::vector<data> const got = bridge.collector->values();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (long i = 0; i < kCount; ++i)
    ASSERT_EQ(got[static_cast<std::size_t>(i)].cast<long>(), i * 3 - 7) << "sample " << i;
}

// A reader that joins after the writes gets what the writer's durability keeps: every sample of
// a transient-local keep-all DdsPublish, the last DEPTH of a keep-last one. The run of the writer
// goes on (its feed stays open) while a plain Cyclone reader joins and reads.
TEST(DdsBridge, ALateReaderGetsWhatTransientLocalKeeps) {
  struct Case {
    char const* history;
    int depth;
    long expected_first;
  };
  constexpr long kWritten = 50;
  Case const cases[] = {{"keep_all", 1000, 0}, {"keep_last", 10, kWritten - 10}};
  int n = 0;
  for (Case const& c : cases) {
    std::string const topic = dds_test::topic("late_" + std::to_string(n++));
    Settings settings = lossless(topic, "std_msgs/msg/Int64");
    for (auto& setting : settings) {
      if (setting.first == "HISTORY")
        setting.second = data(std::string(c.history));
      if (setting.first == "DEPTH")
        setting.second = data(c.depth);
    }
    Bridge bridge(settings, {});
    bridge.network.start();
    for (long i = 0; i < kWritten; ++i)
      bridge.feed->push(data(i));
    bool const written = zelk_test::wait_until([&] {
      zelk::NetworkMetrics const metrics = bridge.network.metrics();
      zelk::NodeMetrics const* pub = metrics.node("pub");
      return pub != nullptr && pub->steps == static_cast<std::uint64_t>(kWritten);
    });

    // The late reader, with the history the writer offers.
    zelk::dds::Codec const& codec = zelk::dds::codec_for("std_msgs/msg/Int64");
    dds_entity_t const participant = dds_create_participant(
        static_cast<dds_domainid_t>(dds_test::loopback_domain()), nullptr, nullptr);
    dds_entity_t const dds_topic =
        dds_create_topic(participant, codec.descriptor(),
                         zelk::dds::ros_topic_to_dds(topic).c_str(), nullptr, nullptr);
    dds_qos_t* const qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_entity_t const reader = dds_create_reader(participant, dds_topic, qos, nullptr);
    dds_delete_qos(qos);
    dds_entity_t const waitset = dds_create_waitset(participant);
    dds_waitset_attach(waitset, dds_create_readcondition(reader, DDS_ANY_STATE), 0);
    std::vector<long> got;
    auto const deadline = dds_time() + DDS_SECS(30);
    std::size_t const wanted = static_cast<std::size_t>(kWritten - c.expected_first);
    // Waits for samples until the expected ones came, then a little longer for any extra one.
    while (dds_time() < deadline) {
      dds_duration_t const wait = got.size() < wanted ? deadline - dds_time() : DDS_MSECS(200);
      if (dds_waitset_wait(waitset, nullptr, 0, wait) <= 0 && got.size() >= wanted)
        break;
      void* samples[64] = {};
      dds_sample_info_t infos[64];
      dds_return_t const taken = dds_take(reader, samples, infos, 64, 64);
      for (dds_return_t i = 0; i < taken; ++i)
        if (infos[i].valid_data)
          got.push_back(codec.decode(samples[i]).cast<long>());
      if (taken > 0)
        dds_return_loan(reader, samples, taken);
    }
    dds_delete(participant);
    bridge.feed->close();
    ASSERT_TRUE(bridge.network.wait_for(kDeadline)) << "the writer's run did not end";
    ASSERT_TRUE(written) << c.history << ": the writer did not write every value";

    ASSERT_EQ(got.size(), wanted) << c.history;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], c.expected_first + static_cast<long>(i)) << c.history;
  }
}

// The error names the type as people write it, and the node once: the dispatcher's prefix does.
TEST(DdsBridge, AValueWithoutACodecFailsTheRunNamingTypeAndTopic) {
  std::string const topic = dds_test::topic("no_codec");
  Bridge bridge(lossless(topic, "std_msgs/msg/Float64"), {});
  zelk_test::RunOutcome const outcome = run(bridge, {data(std::string("not a number"))});
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error,
            "Exception in DdsPublish(pub): cannot send a value of type "
            "'std::string' on topic '" +
                topic + "' as std_msgs/msg/Float64");
}

TEST(DdsBridge, IdleSecondsEndTheStream) {
  Settings settings = subscriber(dds_test::topic("idle"), "std_msgs/msg/Float64", 0);
  settings.push_back({"IDLE_SECONDS", data(std::string("0.2"))});
  Bridge bridge({}, settings);
  auto const began = std::chrono::steady_clock::now();
  zelk_test::RunOutcome const outcome = run(bridge, {});
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(bridge.collector->size(), 0u);
  // The idle time is waited out, not cut short.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
}

// Keeps the library's log lines while it lives, in place of standard error.
class LogRecorder {
 public:
  LogRecorder()
      : previous_(zelk::set_log_handler([this](zelk::LogLevel level, std::string const& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back((level == zelk::LogLevel::Warning ? "warning: " : "") + line);
        })) {}
  LogRecorder(LogRecorder const&) = delete;
  LogRecorder& operator=(LogRecorder const&) = delete;
  ~LogRecorder() { zelk::set_log_handler(std::move(previous_)); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Guards `lines_`: the handler runs on the thread that logs.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  zelk::LogHandler previous_;
};

// A stream that IDLE_SECONDS ends short of COUNT says how many of COUNT came: in a warning, or,
// with REQUIRE_COUNT, as the run's error. One that reached COUNT, or has none, says nothing.
TEST(DdsBridge, AStreamThatEndsShortOfCountSaysHowManyArrived) {
  struct Case {
    long sent;
    long count;
    bool require;
    char const* said;  // "<arrived> of COUNT (<count>)", or empty: nothing said
  };
  Case const cases[] = {
      {0, 5, false, "0 of COUNT (5)"},
      {3, 5, false, "3 of COUNT (5)"},
      {0, 5, true, "0 of COUNT (5)"},
      {3, 5, true, "3 of COUNT (5)"},
      {2, 0, false, ""},
      {2, 0, true, ""},
  };
  int n = 0;
  for (Case const& c : cases) {
    std::string const topic = dds_test::topic("short_" + std::to_string(n++));
    Settings sub = subscriber(topic, "std_msgs/msg/Int64", c.count);
    sub.push_back({"IDLE_SECONDS", data(0.5)});
    sub.push_back({"REQUIRE_COUNT", c.require ? data(true) : data(std::string("false"))});
    Bridge bridge(lossless(topic, "std_msgs/msg/Int64"), sub);
    std::vector<data> values;
    for (long i = 0; i < c.sent; ++i)
      values.push_back(data(i));
    LogRecorder log;
    zelk_test::RunOutcome const outcome = run(bridge, values);
    std::string const label =
        std::to_string(c.sent) + "/" + std::to_string(c.count) + (c.require ? " required" : "");
    ASSERT_TRUE(outcome.in_time) << label;
    EXPECT_EQ(bridge.collector->size(), static_cast<std::size_t>(c.sent)) << label;
    std::string const text = "topic '" + topic + "': " + c.said +
                             " samples arrived before IDLE_SECONDS (0.500000 s) without one "
                             "ended the stream";
    std::vector<std::string> const lines = log.lines();
    if (c.said[0] == '\0') {
      EXPECT_EQ(outcome.error, "") << label;
      EXPECT_TRUE(lines.empty()) << label << ": " << lines.front();
    } else if (c.require) {
      EXPECT_EQ(outcome.error, "Exception in DdsSubscribe(sub): " + text) << label;
      EXPECT_TRUE(lines.empty()) << label << ": " << lines.front();
    } else {
      EXPECT_EQ(outcome.error, "") << label;
      EXPECT_EQ(lines, std::vector<std::string>{"warning: DdsSubscribe sub: " + text}) << label;
    }
  }
}

// A name DDS would fail on inside its own library is refused by its length, on both sides.
TEST(DdsBridge, ATopicNameTooLongFailsTheRunOfEitherNode) {
  std::string name = "/";
  while (name.size() < 65530)
    name += name.size() % 61 == 0 ? '/' : 'a';
  std::string const expected = "setting TOPIC: invalid ROS topic name '" + name.substr(0, 40) +
                               "...': the name has 65530 characters with its leading '/', more "
                               "than 247";
  Settings settings = lossless(name, "std_msgs/msg/Float64");
  Bridge publisher(settings, {});
  zelk_test::RunOutcome outcome = run(publisher, {data(1.0)});
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "Exception in DdsPublish(pub): " + expected);
  Bridge subscriber({}, settings);
  outcome = run(subscriber, {});
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "Exception in DdsSubscribe(sub): " + expected);
}

TEST(DdsBridge, StopEndsARunWhoseSubscriberWaits) {
  std::string const topic = dds_test::topic("stop");
  // Without stop() the run would end only after 20 s without a sample, past the deadline: a lost
  // wake-up fails the test there instead of hanging it.
  Settings settings = lossless(topic, "std_msgs/msg/Float64");
  settings.push_back({"IDLE_SECONDS", data(20.0)});
  Bridge bridge(lossless(topic, "std_msgs/msg/Float64"), settings);
  bridge.network.start();
  bridge.feed->push(data(1.0));
  // With the first sample collected, the subscriber has fired and waits for the next one.
  bool const arrived = zelk_test::wait_until([&] { return bridge.collector->size() == 1; });
  zelk_test::RunOutcome const outcome = zelk_test::run_with_deadline(
      [&] {
        bridge.network.stop();
        bridge.network.wait();
      },
      [] {}, std::chrono::seconds(10));
  ASSERT_TRUE(arrived) << "the first sample did not arrive";
  ASSERT_TRUE(outcome.in_time) << "stop() did not end the run";
  EXPECT_EQ(outcome.error, "");
}

TEST(DdsBridge, APublisherWaitsForItsReaderBeforeTheFirstWrite) {
  constexpr long kCount = 20;
  std::string const topic = dds_test::topic("wait_readers");
  Settings publisher = lossless(topic, "std_msgs/msg/Int64");
  publisher.push_back({"WAIT_READERS", data(1)});
  Bridge bridge(publisher, subscriber(topic, "std_msgs/msg/Int64", kCount));
  std::vector<data> values;
  for (long i = 0; i < kCount; ++i)
    values.push_back(data(i));
  zelk_test::RunOutcome const outcome = run(bridge, values);
  ASSERT_TRUE(outcome.in_time);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(bridge.collector->size(), static_cast<std::size_t>(kCount));
}

TEST(DdsBridge, APublisherWhoseReadersDoNotComeFailsTheRun) {
  std::string const topic = dds_test::topic("no_readers");
  Settings publisher = lossless(topic, "std_msgs/msg/Float64");
  publisher.push_back({"WAIT_READERS", data(1)});
  publisher.push_back({"WAIT_SECONDS", data(0.2)});
  Bridge bridge(publisher, {});
  zelk_test::RunOutcome const outcome = run(bridge, {data(1.0)});
  ASSERT_TRUE(outcome.in_time);
  EXPECT_NE(outcome.error.find("Exception in DdsPublish(pub): waiting for 1 reader(s) of topic '" +
                               topic + "': 0 came within WAIT_SECONDS"),
            std::string::npos)
      << outcome.error;
}

TEST(DdsBridge, BadSettingsFailWithClearErrors) {
  struct Bad {
    char const* setting;
    data value;
    char const* message;
  };
  Bad const cases[] = {
      {"RELIABILITY", data(std::string("sometimes")),
       "Exception in DdsSubscribe(sub): setting RELIABILITY: unknown value 'sometimes' (known: "
       "reliable, "
       "best_effort)"},
      {"HISTORY", data(std::string("keep_some")),
       "Exception in DdsSubscribe(sub): setting HISTORY: unknown value 'keep_some' (known: "
       "keep_all, "
       "keep_last)"},
      {"DURABILITY", data(std::string("persistent")),
       "Exception in DdsSubscribe(sub): setting DURABILITY: unknown value 'persistent'"},
      {"TOPIC", data(std::string()),
       "Exception in DdsSubscribe(sub): setting TOPIC: no topic given"},
      {"TOPIC", data(std::string("/9lives")),
       "Exception in DdsSubscribe(sub): setting TOPIC: invalid ROS topic name '/9lives': a token "
       "starts with "
       "a digit"},
      {"TYPE", data(std::string("std_msgs/msg/Float32")),
       "Exception in DdsSubscribe(sub): setting TYPE: no codec for ROS type "
       "'std_msgs/msg/Float32'"},
      {"DEPTH", data(0), "Exception in DdsSubscribe(sub): setting DEPTH: 0 is outside 1 to"},
      {"DOMAIN", data(std::string("231")),
       "Exception in DdsSubscribe(sub): setting DOMAIN: 231 is outside 0 to 230"},
      {"COUNT", data(std::string("ten")),
       "Exception in DdsSubscribe(sub): setting COUNT: cannot read 'ten' as an integer"},
      {"IDLE_SECONDS", data(-1.0),
       "Exception in DdsSubscribe(sub): setting IDLE_SECONDS: -1 is not a number of seconds"},
      {"MAX_BLOCKING", data(std::string("soon")),
       "Exception in DdsSubscribe(sub): setting MAX_BLOCKING: cannot read 'soon' as a number of "
       "seconds"},
  };
  for (Bad const& c : cases) {
    Settings settings = {{"TOPIC", data(dds_test::topic("bad"))},
                         {"DOMAIN", data(dds_test::loopback_domain())}};
    // The setting under test comes last, so that it wins over the ones above.
    settings.push_back({c.setting, c.value});
    Bridge bridge({}, settings);
    zelk_test::RunOutcome const outcome = run(bridge, {});
    ASSERT_TRUE(outcome.in_time) << c.setting;
    EXPECT_NE(outcome.error.find(c.message), std::string::npos)
        << c.setting << ": " << outcome.error;
  }
}

}  // namespace
