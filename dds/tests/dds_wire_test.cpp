// The wire format and names are ROS 2's: a zelk network and a plain Cyclone program that knows
// only the standard names and the generated std_msgs types meet on ROS topic /zelk_wire (DDS
// topic "rt/zelk_wire"), both ways.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelk/dds/DdsSubscribe.h>
#include <zelk/zelk-lib.h>

#include <dds/dds.h>

#include "dds_support.h"
#include "ros_types.h"
#include "test_support.h"

namespace {

using dds_test::Bridge;
using dds_test::Settings;
using zelk::data;

// Each wait gets this limit by itself: once for the plain reader's loop and once for the end of
// the bridge's run.
constexpr std::chrono::seconds kDeadline(30);
char const* const kRosTopic = "/zelk_wire";
// The bridge is given only kRosTopic and the plain side only this name, so the two sides meet only
// if zelk maps one to the other. Change both together.
char const* const kDdsTopic = "rt/zelk_wire";

// Reliable, keep_all and transient_local: whichever side comes first, every sample arrives.
Settings lossless(char const* type) {
  return {{"TOPIC", data(std::string(kRosTopic))},
          {"TYPE", data(std::string(type))},
          {"HISTORY", data(std::string("keep_all"))},
          {"DEPTH", data(100)},
          {"DURABILITY", data(std::string("transient_local"))},
          {"DOMAIN", data(dds_test::loopback_domain())}};
}

// A plain Cyclone participant with the topic and QoS of `lossless`, deleted with the object.
struct Plain {
  // Return codes are not checked here, because gtest's fatal assertions cannot be used in a
  // constructor. Cyclone reports failure as a negative handle, so a failed participant also yields
  // a bad topic, which the tests catch with `ASSERT_GT(plain.topic, 0)`.
  explicit Plain(dds_topic_descriptor_t const* descriptor) {
    participant = dds_create_participant(dds_test::loopback_domain(), nullptr, nullptr);
    topic = dds_create_topic(participant, descriptor, kDdsTopic, nullptr, nullptr);
    qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    // For a transient-local writer, these settings govern what is kept for readers that join late.
    // The default keeps only the last sample per instance, so a late reader would miss the earlier
    // ones.
    dds_qset_durability_service(qos, 0, DDS_HISTORY_KEEP_ALL, 0, DDS_LENGTH_UNLIMITED,
                                DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
  }
  ~Plain() {
    // The QoS is a plain heap object and needs its own delete. Deleting the participant also
    // deletes the topic, readers, writers and conditions made under it.
    dds_delete_qos(qos);
    dds_delete(participant);
  }

  // Takes `count` samples into `decode`, waiting on a waitset up to the deadline; the samples
  // taken.
  template <typename Decode>
  int read(dds_entity_t reader, int count, Decode decode) {
    dds_entity_t const waitset = dds_create_waitset(participant);
    dds_waitset_attach(waitset, dds_create_readcondition(reader, DDS_ANY_STATE), 0);
    auto const deadline = std::chrono::steady_clock::now() + kDeadline;
    int got = 0;
    while (got < count && std::chrono::steady_clock::now() < deadline) {
      // Null pointers ask `dds_take` to lend its own sample memory. The array is cleared on every
      // pass, so each take starts a new loan.
      void* samples[8] = {};
      dds_sample_info_t infos[8];
      dds_return_t const n = dds_take(reader, samples, infos, 8, 8);
      // Samples without valid data only report a change of state, so they are not decoded or
      // counted. A negative `n`, an error, skips this loop and falls through to the wait below.
      for (dds_return_t i = 0; i < n; ++i)
        if (infos[i].valid_data) {
          // The memory goes back to Cyclone after this loop, so `decode` must copy what it keeps.
          // A whole batch is decoded, so `got` can exceed `count`: four samples in one batch when
          // three were asked for return 4, and the caller's equality check fails.
          decode(samples[i]);
          ++got;
        }
      if (n > 0)
        dds_return_loan(reader, samples, n);
      else
        dds_waitset_wait(waitset, nullptr, 0, DDS_MSECS(200));
    }
    dds_delete(waitset);
    return got;
  }

  dds_entity_t participant = 0;
  dds_entity_t topic = 0;
  dds_qos_t* qos = nullptr;
};

struct WireCase {
  char const* ros_type;
  dds_topic_descriptor_t const* descriptor;
  char const* dds_type;
  std::vector<data> values;
  // The sample of value i, filled by a plain writer.
  void (*fill)(void* sample, data const& value);
  // The value a sample holds, as a plain reader sees it.
  data (*read)(void const* sample);
};

// Everything the sample points to comes from Cyclone's allocator, and `_release` marks the buffers
// as owned by their sequences, so `dds_sample_free` can free it all. The three-value case gives
// one dimension labelled "data" with size 3 and stride 3; the empty one gives size 0.
void fill_floats(void* sample, data const& value) {
  auto* s = static_cast<std_msgs_msg_dds__Float32MultiArray_*>(sample);
  std::vector<float> const& v = value.cast<std::vector<float>>();
  auto const n = static_cast<std::uint32_t>(v.size());
  s->layout.dim._maximum = s->layout.dim._length = 1;
  s->layout.dim._buffer = static_cast<std_msgs_msg_dds__MultiArrayDimension_*>(
      dds_alloc(sizeof(std_msgs_msg_dds__MultiArrayDimension_)));
  s->layout.dim._buffer[0].label = dds_string_dup("data");
  s->layout.dim._buffer[0].size = n;
  s->layout.dim._buffer[0].stride = n;
  s->layout.dim._release = true;
  s->layout.data_offset = 0;
  s->data._maximum = s->data._length = n;
  s->data._buffer = static_cast<float*>(dds_alloc(n * sizeof(float)));
  // An empty vector's `data()` may be null, which `memcpy` must not be given even for zero bytes.
  if (n > 0)
    std::memcpy(s->data._buffer, v.data(), n * sizeof(float));
  s->data._release = true;
}

data read_floats(void const* sample) {
  auto const* s = static_cast<std_msgs_msg_dds__Float32MultiArray_ const*>(sample);
  return data(std::vector<float>(s->data._buffer, s->data._buffer + s->data._length));
}

void fill_text(void* sample, data const& value) {
  static_cast<std_msgs_msg_dds__String_*>(sample)->data =
      dds_string_dup(value.cast<std::string>().c_str());
}

data read_text(void const* sample) {
  return data(std::string(static_cast<std_msgs_msg_dds__String_ const*>(sample)->data));
}

// Each type has an empty value between two others, so a zero-length sample must arrive as a sample
// of its own and leave its neighbours intact.
std::vector<WireCase> wire_cases() {
  return {
      {"std_msgs/msg/Float32MultiArray",
       &std_msgs_msg_dds__Float32MultiArray__desc,
       "std_msgs::msg::dds_::Float32MultiArray_",
       {data(std::vector<float>{1.5f, -2.0f, 3e-8f}), data(std::vector<float>()),
        data(std::vector<float>{42.0f})},
       fill_floats,
       read_floats},
      {"std_msgs/msg/String",
       &std_msgs_msg_dds__String__desc,
       "std_msgs::msg::dds_::String_",
       {data(std::string("hello, ROS")), data(std::string()), data(std::string("zelk"))},
       fill_text,
       read_text},
  };
}

// The reader exists before the network starts, and the samples are taken before the bridge is
// closed, since transient-local samples last only as long as their writer.
TEST(DdsWire, APlainCycloneReaderReadsWhatZelkWrites) {
  for (WireCase const& c : wire_cases()) {
    SCOPED_TRACE(c.ros_type);
    ASSERT_STREQ(c.descriptor->m_typename, c.dds_type);
    Bridge bridge(lossless(c.ros_type), {});
    Plain plain(c.descriptor);
    ASSERT_GT(plain.topic, 0);
    dds_entity_t const reader =
        dds_create_reader(plain.participant, plain.topic, plain.qos, nullptr);
    ASSERT_GT(reader, 0);
    bridge.network.start();
    for (data const& value : c.values)
      bridge.feed->push(value);
    std::vector<data> got;
    int const n = plain.read(reader, static_cast<int>(c.values.size()),
                             [&](void const* sample) { got.push_back(c.read(sample)); });
    zelk_test::RunOutcome const outcome = close_bridge(bridge, kDeadline);
    ASSERT_TRUE(outcome.in_time);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(n, static_cast<int>(c.values.size()));
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(dds_test::same(got[i], c.values[i]))
          << "sample " << i << ": " << dds_test::describe(got[i]);
  }
}

// All samples are written before the bridge exists, so zelk's subscriber is a late joiner and
// depends on the writer's stored history. `plain` is declared before `bridge` and thus outlives
// it, keeping that history available throughout the run.
TEST(DdsWire, ZelkReadsWhatAPlainCycloneWriterWrites) {
  for (WireCase const& c : wire_cases()) {
    SCOPED_TRACE(c.ros_type);
    Plain plain(c.descriptor);
    ASSERT_GT(plain.topic, 0);
    dds_entity_t const writer =
        dds_create_writer(plain.participant, plain.topic, plain.qos, nullptr);
    ASSERT_GT(writer, 0);
    for (data const& value : c.values) {
      void* sample = dds_alloc(c.descriptor->m_size);
      c.fill(sample, value);
      ASSERT_EQ(dds_write(writer, sample), DDS_RETCODE_OK);
      // `dds_write` has already taken its own copy, so the sample can go at once; DDS_FREE_ALL
      // frees the contents and the sample itself.
      dds_sample_free(sample, c.descriptor, DDS_FREE_ALL);
    }
    Settings sub = lossless(c.ros_type);
    sub.push_back({"COUNT", data(static_cast<long>(c.values.size()))});
    sub.push_back({"IDLE_SECONDS", data(20.0)});
    Bridge bridge({}, sub);
    zelk_test::RunOutcome const outcome = dds_test::run_bridge(bridge, {}, kDeadline);
    ASSERT_TRUE(outcome.in_time);
    ASSERT_EQ(outcome.error, "");
    std::vector<data> const got = bridge.collector->values();
    // This must be fatal: the loop below indexes `c.values` by positions in `got`.
    ASSERT_EQ(got.size(), c.values.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(dds_test::same(got[i], c.values[i]))
          << "sample " << i << ": " << dds_test::describe(got[i]);
  }
}

// Each wake-up of the node drains its reader, as a plain reader takes everything at once: bursts
// of a keep_last history's depth, each with one firing of the node after it (with room in what
// it pushes into), arrive whole, as a plain reader of the same QoS gets them. The node is fired
// by hand, so the bursts and the firings interleave exactly so; a node that took a batch and
// pushed one sample per firing would leave the next burst in its reader's history, to be
// overwritten by the one after.
TEST(DdsWire, EveryFiringDrainsTheReaderAsAPlainReaderDoes) {
  constexpr int kDepth = 10;
  constexpr int kBursts = 6;
  constexpr long kTotal = 1 + kDepth * kBursts;
  char const* const topic = "/zelk_drain";
  // Reliable, keep_last DEPTH; transient_local, so that the first firing (which makes the
  // node's reader) finds the first sample the writer kept.
  dds_entity_t const participant =
      dds_create_participant(dds_test::loopback_domain(), nullptr, nullptr);
  ASSERT_GT(participant, 0);
  struct Participant {
    dds_entity_t handle;
    ~Participant() { dds_delete(handle); }
  } const owner{participant};
  dds_entity_t const dds_topic = dds_create_topic(participant, &std_msgs_msg_dds__Int64__desc,
                                                  "rt/zelk_drain", nullptr, nullptr);
  dds_qos_t* const qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, kDepth);
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_durability_service(qos, 0, DDS_HISTORY_KEEP_LAST, kDepth, DDS_LENGTH_UNLIMITED,
                              DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
  dds_entity_t const writer = dds_create_writer(participant, dds_topic, qos, nullptr);
  dds_entity_t const plain_reader = dds_create_reader(participant, dds_topic, qos, nullptr);
  dds_delete_qos(qos);
  ASSERT_GT(writer, 0);
  ASSERT_GT(plain_reader, 0);
  auto const write = [&](long value) {
    std_msgs_msg_dds__Int64_ sample{value};
    return dds_write(writer, &sample);
  };
  ASSERT_EQ(write(-1), DDS_RETCODE_OK);

  // The node, fired on this thread; what it pushes is collected at once.
  auto* def = new zelk::dds::DdsSubscribe;
  zelk::Node node(def, new zelk::dispatch::TriggeredOneShot);
  Settings const settings = {{"TOPIC", data(std::string(topic))},
                             {"TYPE", data(std::string("std_msgs/msg/Int64"))},
                             {"DEPTH", data(kDepth)},
                             {"DURABILITY", data(std::string("transient_local"))},
                             {"DOMAIN", data(dds_test::loopback_domain())},
                             {"COUNT", data(kTotal)},
                             {"IDLE_SECONDS", data(5.0)}};
  dds_test::bind(node, settings);
  std::vector<long> got;
  zelk::FunctionalDataSink sink([&got](data const& v) { got.push_back(v.cast<long>()); });
  sink << node["OUTPUT"];
  node.initialize();
  ASSERT_TRUE(node.try_process());
  ASSERT_EQ(got, std::vector<long>{-1});

  // The plain reader's witness: it has taken the burst when it has its last sample (a keep_last
  // history always keeps the newest).
  dds_entity_t const waitset = dds_create_waitset(participant);
  dds_waitset_attach(waitset, dds_create_readcondition(plain_reader, DDS_ANY_STATE), 0);
  auto const plain_take = [&](long last) {
    std::vector<long> taken;
    dds_time_t const deadline = dds_time() + DDS_SECS(30);
    while (taken.empty() || taken.back() != last) {
      void* samples[kDepth] = {};
      dds_sample_info_t infos[kDepth];
      dds_return_t const n = dds_take(plain_reader, samples, infos, kDepth, kDepth);
      for (dds_return_t i = 0; i < n; ++i)
        if (infos[i].valid_data)
          taken.push_back(static_cast<std_msgs_msg_dds__Int64_ const*>(samples[i])->data);
      if (n > 0)
        dds_return_loan(plain_reader, samples, n);
      else if (dds_time() >= deadline || dds_waitset_wait_until(waitset, nullptr, 0, deadline) < 0)
        break;
    }
    return taken;
  };
  plain_take(-1);

  std::vector<long> expected{-1};
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<long> values;
    for (int i = 0; i < kDepth; ++i) {
      values.push_back(burst * kDepth + i);
      ASSERT_EQ(write(values.back()), DDS_RETCODE_OK);
    }
    expected.insert(expected.end(), values.begin(), values.end());
    ASSERT_EQ(plain_take(values.back()), values) << "burst " << burst << " of the plain reader";
    ASSERT_TRUE(node.try_process()) << "burst " << burst;
  }
  // Whatever the node still holds goes out by COUNT; a node that lost samples ends by
  // IDLE_SECONDS instead.
  while (static_cast<long>(got.size()) < kTotal && node.try_process()) {
  }
  node.finalize();
  EXPECT_EQ(got, expected);
}

}  // namespace
