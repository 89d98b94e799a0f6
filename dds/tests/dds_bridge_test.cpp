// The bridge nodes in running networks, over the loopback interface: values written by a
// DdsPublish branch reach a DdsSubscribe branch of the same network, all of them and in order;
// a value without a codec fails the run; the subscriber's stream ends after COUNT samples, after
// IDLE_SECONDS without one, or when the network is stopped; a publisher waits for its readers
// (WAIT_READERS) and fails when they do not come; bad settings fail with clear errors.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Runs `bridge` with `values` pushed into its feed (and the feed closed), against the deadline.
zelk_test::RunOutcome run(Bridge& bridge, std::vector<data> const& values) {
  return zelk_test::within_deadline(
      bridge.network,
      [&] {
        bridge.network.start();
        if (bridge.feed != nullptr) {
          for (data const& value : values)
            bridge.feed->push(value);
          bridge.feed->close();
        }
        bridge.network.wait();
      },
      kDeadline);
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

TEST(DdsBridge, AValueWithoutACodecFailsTheRunNamingTypeAndTopic) {
  std::string const topic = dds_test::topic("no_codec");
  Bridge bridge(lossless(topic, "std_msgs/msg/Float64"), {});
  zelk_test::RunOutcome const outcome = run(bridge, {data(std::string("not a number"))});
  ASSERT_TRUE(outcome.in_time);
  std::string const expected = "DdsPublish pub: cannot send a value of type '" +
                               zelk::data_typename(typeid(std::string)) + "' on topic '" + topic +
                               "' as std_msgs/msg/Float64";
  EXPECT_NE(outcome.error.find(expected), std::string::npos) << outcome.error;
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
  EXPECT_NE(outcome.error.find("DdsPublish pub: waiting for 1 reader(s) of topic '" + topic +
                               "': 0 came within WAIT_SECONDS"),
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
       "DdsSubscribe sub: setting RELIABILITY: unknown value 'sometimes' (known: reliable, "
       "best_effort)"},
      {"HISTORY", data(std::string("keep_some")),
       "DdsSubscribe sub: setting HISTORY: unknown value 'keep_some' (known: keep_all, "
       "keep_last)"},
      {"DURABILITY", data(std::string("persistent")),
       "DdsSubscribe sub: setting DURABILITY: unknown value 'persistent'"},
      {"TOPIC", data(std::string()), "DdsSubscribe sub: setting TOPIC: no topic given"},
      {"TOPIC", data(std::string("/9lives")),
       "DdsSubscribe sub: setting TOPIC: invalid ROS topic name '/9lives': a token starts with "
       "a digit"},
      {"TYPE", data(std::string("std_msgs/msg/Float32")),
       "DdsSubscribe sub: setting TYPE: no codec for ROS type 'std_msgs/msg/Float32'"},
      {"DEPTH", data(0), "DdsSubscribe sub: setting DEPTH: 0 is outside 1 to"},
      {"DOMAIN", data(std::string("231")),
       "DdsSubscribe sub: setting DOMAIN: 231 is outside 0 to 230"},
      {"COUNT", data(std::string("ten")),
       "DdsSubscribe sub: setting COUNT: cannot read 'ten' as an integer"},
      {"IDLE_SECONDS", data(-1.0),
       "DdsSubscribe sub: setting IDLE_SECONDS: -1 is not a number of seconds"},
      {"MAX_BLOCKING", data(std::string("soon")),
       "DdsSubscribe sub: setting MAX_BLOCKING: cannot read 'soon' as a number of seconds"},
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
