// What the DDS tests share: Cyclone kept on the loopback interface in a domain of the test
// process's own, value comparison, and small networks around the DDS nodes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dds/zelk-dds.h>
#include <zelk/zelk-lib.h>

#include "node_fixtures.h"
#include "test_support.h"

#ifdef ZELK_DDS_WITH_AUDIO
#include <zelk/audio/frame.h>
#endif

// Cyclone is not built with ThreadSanitizer: the synchronisation inside it (its own atomics)
// is invisible to the sanitizer, which then reports its threads handling traffic from another
// process (a peer, or a test process that happens to share the domain) as racing. Reports whose
// stack is inside Cyclone are left out; zelk's own code is still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" char const* __tsan_default_suppressions();
extern "C" char const* __tsan_default_suppressions() {
  return "race:libddsc.so\n";
}
#endif

namespace dds_test {

// Points Cyclone at a configuration of the loopback interface without multicast, with unicast
// discovery of 127.0.0.1 only; call before the first participant of the process exists (every
// test does, first). Each test process works in a domain derived from its pid, so test
// processes running side by side do not meet.
inline int loopback_domain() {
  static int const domain = [] {
    static std::string const config =
        "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/>"
        "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
        "<ParticipantIndex>auto</ParticipantIndex><Peers><Peer Address=\"127.0.0.1\"/></Peers>"
        "</Discovery></Domain></CycloneDDS>";
    setenv("CYCLONEDDS_URI", config.c_str(), 1);
    return static_cast<int>(getpid() % 230);
  }();
  return domain;
}

// A topic name no other test process uses.
inline std::string topic(std::string const& base) {
  return "/zelk_test_" + std::to_string(getpid()) + "/" + base;
}

// A network whose `build` hook is a function of the network alone.
inline zelk::NetworkDef* wired(std::function<void(zelk::Network&)> wire) {
  return new zelk_test::Built([wire = std::move(wire)](zelk::Network& net, zelk::DataSourceMap&,
                                                       zelk::DataSinkMap&) { wire(net); },
                              "Network");
}

// Keeps every value it receives. `receive` runs on the node's dispatcher thread while a test
// thread may look, hence the lock.
class Collector : public zelk::node::SubscribeData {
 public:
  void receive(zelk::data const& value) override {
    zelk::MutexLock lock(mutex_);
    values_.push_back(value);
  }
  void reset() override {
    SubscribeData::reset();
    zelk::MutexLock lock(mutex_);
    values_.clear();
  }
  std::vector<zelk::data> values() const {
    zelk::MutexLock lock(mutex_);
    return values_;
  }
  std::size_t size() const {
    zelk::MutexLock lock(mutex_);
    return values_.size();
  }

 private:
  // Guards `values_`.
  mutable zelk::Mutex mutex_;
  std::vector<zelk::data> values_ ZELK_GUARDED_BY(mutex_);
};

// Settings bound to a node: name and value.
using Settings = std::vector<std::pair<std::string, zelk::data>>;

inline void bind(zelk::Node& node, Settings const& settings) {
  for (auto const& setting : settings)
    node << zelk::Input(setting.first, setting.second);
}

// One network, two branches: a `PublishData` ("feed") into a `DdsPublish` ("pub") with
// `pub_settings`, and a `DdsSubscribe` ("sub") with `sub_settings` into a `Collector`
// ("collect"). A branch without settings is left out.
struct Bridge {
  Bridge(Settings pub_settings, Settings sub_settings)
      : network(wired([this, pub_settings, sub_settings](zelk::Network& net) {
                  if (!pub_settings.empty()) {
                    feed = new zelk::node::PublishData;
                    zelk::Node* source = net.create_node(feed, new zelk::dispatch::Repeat, "feed");
                    zelk::Node* pub = net.create_node(new zelk::dds::DdsPublish,
                                                      new zelk::dispatch::TriggeredOneShot, "pub");
                    *pub << zelk::Input("INPUT", (*source)["OUTPUT"]);
                    bind(*pub, pub_settings);
                  }
                  if (!sub_settings.empty()) {
                    zelk::Node* sub = net.create_node(new zelk::dds::DdsSubscribe,
                                                      new zelk::dispatch::Repeat, "sub");
                    bind(*sub, sub_settings);
                    collector = new Collector;
                    zelk::Node* collect =
                        net.create_node(collector, new zelk::dispatch::TriggeredOneShot, "collect");
                    *collect << zelk::Input("INPUT", (*sub)["OUTPUT"]);
                  }
                }),
                "bridge") {}

  zelk::node::PublishData* feed = nullptr;
  Collector* collector = nullptr;
  zelk::Network network;
};

// Runs `bridge` with `values` pushed into its feed (and the feed closed, when it has one) until
// the run ends, against `deadline`.
inline zelk_test::RunOutcome run_bridge(Bridge& bridge, std::vector<zelk::data> const& values,
                                        std::chrono::seconds deadline) {
  return zelk_test::within_deadline(
      bridge.network,
      [&] {
        bridge.network.start();
        if (bridge.feed != nullptr) {
          for (zelk::data const& value : values)
            bridge.feed->push(value);
          bridge.feed->close();
        }
        bridge.network.wait();
      },
      deadline);
}

// Closes the feed of a started `bridge` and waits until the run ends, against `deadline`.
inline zelk_test::RunOutcome close_bridge(Bridge& bridge, std::chrono::seconds deadline) {
  return zelk_test::within_deadline(
      bridge.network,
      [&] {
        bridge.feed->close();
        bridge.network.wait();
      },
      deadline);
}

// The readable form of a value, for messages.
inline std::string describe(zelk::data const& value) {
  std::ostringstream text;
  if (value.is_type<std::vector<float>>()) {
    text << "vector[";
    for (float f : value.cast<std::vector<float>>())
      text << " " << f;
    text << " ]";
  } else if (value.is_type<zelk::Matrix<float>>()) {
    auto const& m = value.cast<zelk::Matrix<float>>();
    text << "matrix " << m.rows() << "x" << m.cols() << " [" << m << "]";
  } else {
    text << value;
  }
  if (!value.is_empty())
    text << " (" << zelk::data_typename(value.get_type()) << ")";
  return text.str();
}

// Same type and the same contents.
inline bool same(zelk::data const& a, zelk::data const& b) {
  if (a.is_empty() || b.is_empty() || a.get_type() != b.get_type())
    return false;
  if (a.is_type<std::vector<float>>())
    return a.cast<std::vector<float>>() == b.cast<std::vector<float>>();
  if (a.is_type<zelk::Matrix<float>>()) {
    auto const& x = a.cast<zelk::Matrix<float>>();
    auto const& y = b.cast<zelk::Matrix<float>>();
    return x.rows() == y.rows() && x.cols() == y.cols() && x == y;
  }
#ifdef ZELK_DDS_WITH_AUDIO
  if (a.is_type<zelk::audio::Frame>()) {
    auto const& x = a.cast<zelk::audio::Frame>();
    auto const& y = b.cast<zelk::audio::Frame>();
    return x.samples.rows() == y.samples.rows() && x.samples.cols() == y.samples.cols() &&
           x.samples == y.samples && x.sample_rate == y.sample_rate && x.sequence == y.sequence &&
           x.time.tv_sec == y.time.tv_sec && x.time.tv_usec == y.time.tv_usec;
  }
#endif
  // Every other mapped type prints all of its fields.
  std::ostringstream x, y;
  x << a;
  y << b;
  return x.str() == y.str();
}

}  // namespace dds_test

namespace dds_test {

// A value sent as a ROS type and the value it comes back as.
struct RoundTrip {
  char const* type;
  zelk::data sent;
  zelk::data expected;
};

inline zelk::Matrix<float> matrix_2x3() {
  zelk::Matrix<float> m(2, 3);
  m << 1.5f, -2.0f, 3.25f, 4.0f, 0.0f, -6.5f;
  return m;
}

// Every mapped type, and the conversions of the numeric codecs.
inline std::vector<RoundTrip> round_trips() {
  zelk::SourceInfo source;
  source.source_id = 7;
  source.azimuth = 0.5f;
  source.elevation = -0.25f;
  source.tv_sec = 1678179903;
  source.tv_usec = 42;
  zelk::UtteranceInfo utterance;
  utterance.client_id = 1LL << 40;
  utterance.mic_index = 2;
  utterance.source_id = 3;
  utterance.sub_id = 4;
  utterance.azimuth = -1.5f;
  utterance.elevation = 0.75f;
  utterance.tv_sec = 1678179904;
  utterance.tv_usec = 999999;
  std::vector<RoundTrip> cases = {
      {"std_msgs/msg/Bool", zelk::data(true), zelk::data(true)},
      {"std_msgs/msg/Bool", zelk::data(false), zelk::data(false)},
      {"std_msgs/msg/Int64", zelk::data(-5), zelk::data(-5L)},
      {"std_msgs/msg/Int64", zelk::data(9007199254740993LL), zelk::data(9007199254740993L)},
      {"std_msgs/msg/Int64", zelk::data(static_cast<unsigned short>(65535)), zelk::data(65535L)},
      {"std_msgs/msg/Float64", zelk::data(0.1), zelk::data(0.1)},
      {"std_msgs/msg/Float64", zelk::data(0.5f), zelk::data(0.5)},
      {"std_msgs/msg/Float64", zelk::data(-3), zelk::data(-3.0)},
      {"std_msgs/msg/String", zelk::data(std::string("hello, ROS")),
       zelk::data(std::string("hello, ROS"))},
      {"std_msgs/msg/String", zelk::data(std::string()), zelk::data(std::string())},
      {"std_msgs/msg/Float32MultiArray", zelk::data(std::vector<float>{1.0f, -0.5f, 3e-8f}),
       zelk::data(std::vector<float>{1.0f, -0.5f, 3e-8f})},
      {"std_msgs/msg/Float32MultiArray", zelk::data(std::vector<float>()),
       zelk::data(std::vector<float>())},
      {"std_msgs/msg/Float32MultiArray", zelk::data(matrix_2x3()), zelk::data(matrix_2x3())},
      {"zelk_msgs/msg/SourceInfo", zelk::data(source), zelk::data(source)},
      {"zelk_msgs/msg/UtteranceInfo", zelk::data(utterance), zelk::data(utterance)},
  };
#ifdef ZELK_DDS_WITH_AUDIO
  zelk::audio::Frame frame(2, 4, 16000, 12345);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i)
      frame.samples(c, i) = static_cast<float>(c * 10 + i) / 32.0f;
  frame.time.setTime(1678179903L, 250000L);
  cases.push_back({"zelk_msgs/msg/Frame", zelk::data(frame), zelk::data(frame)});
#endif
  return cases;
}

}  // namespace dds_test
