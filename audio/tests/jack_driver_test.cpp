// The live nodes driven through their test hook, without a JACK server: the test stands in for
// the process callbacks, so what the callbacks receive and write, the counts and the waits can
// be checked exactly.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_network.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::audio::Frame;
using zelk_test::LivePipeline;
using zelk_test::named_count;

constexpr int kRate = 16000;
constexpr int kPeriod = 160;

// Sample i of frame k on channel c: never zero and exact in a float, so silence and every
// misplaced or altered sample show.
float signal(int c, int k, int i) {
  float const v = static_cast<float>((k * kPeriod + i) % 4096 + 1) / 8192.0f;
  return c % 2 == 0 ? v : -v;
}

// One period of samples per channel, with the pointer array a callback is handed.
struct Buffers {
  explicit Buffers(int channels)
      : samples(static_cast<std::size_t>(channels), std::vector<float>(kPeriod, 0.0f)) {
    for (auto& channel : samples)
      pointers.push_back(channel.data());
  }
  std::vector<std::vector<float>> samples;
  std::vector<float*> pointers;
};

// A period of the test signal goes into the capture side as the capture callback would take
// it, eight host nodes carry it, and the playback side writes it out bit-exact exactly LATENCY
// periods later (silence before). The test plays the server's cycle: in period k the playback
// callback runs before the capture callback, and once every frame captured so far has reached
// the playback ring.
TEST(AudioJackDriver, TestSignalArrivesBitExactAfterLatencyPeriods) {
  constexpr int kChannels = 2;
  constexpr int kLatency = 3;
  constexpr int kPeriods = 40;
  auto* const def = new LivePipeline({{"CHANNELS", data(kChannels)}, {"FRAMES", data(kPeriods)}},
                                     {{"CHANNELS", data(kChannels)}, {"LATENCY", data(kLatency)}});
  zelk::Network net(def, "driven");
  def->capture->set_test_driver(kRate, kPeriod);
  def->playback->set_test_driver(kRate, kPeriod);
  net.start();
  Buffers in(kChannels);
  Buffers out(kChannels);
  std::vector<float const*> const in_pointers(in.pointers.begin(), in.pointers.end());
  // With no samples the capture side only tells whether its ring is ready.
  bool const ready =
      zelk_test::wait_until([&] { return def->capture->run_period(in_pointers.data(), 0); });
  std::vector<std::vector<std::vector<float>>> written;
  int played = 0;
  bool arrived = ready;
  for (int k = 0; k < kPeriods && arrived; ++k) {
    if (k > 0)
      arrived = zelk_test::wait_until(
          [&] { return static_cast<int>(def->playback->buffered()) + played == k; });
    for (auto& channel : out.samples)
      std::fill(channel.begin(), channel.end(), 0.5f);
    bool const playing = def->playback->run_period(out.pointers.data(), kPeriod);
    if (!playing)
      for (auto& channel : out.samples)
        std::fill(channel.begin(), channel.end(), 0.0f);
    if (out.samples[0][0] != 0.0f)
      ++played;
    written.push_back(out.samples);
    for (int c = 0; c < kChannels; ++c)
      for (int i = 0; i < kPeriod; ++i)
        in.samples[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = signal(c, k, i);
    EXPECT_TRUE(def->capture->run_period(in_pointers.data(), kPeriod));
  }
  auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
  ASSERT_TRUE(ready) << "the capture ring was never made";
  ASSERT_TRUE(arrived) << "a frame did not reach the playback ring; played " << played;
  ASSERT_TRUE(outcome.in_time);
  ASSERT_EQ(outcome.error, "");

  ASSERT_EQ(written.size(), static_cast<std::size_t>(kPeriods));
  for (int k = 0; k < kPeriods; ++k) {
    for (int c = 0; c < kChannels; ++c) {
      std::vector<float> expected(kPeriod, 0.0f);
      if (k >= kLatency)
        for (int i = 0; i < kPeriod; ++i)
          expected[static_cast<std::size_t>(i)] = signal(c, k - kLatency, i);
      auto const& got = written[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
      ASSERT_EQ(std::memcmp(got.data(), expected.data(), kPeriod * sizeof(float)), 0)
          << "period " << k << ", channel " << c;
    }
  }
  auto const metrics = net.metrics();
  EXPECT_EQ(named_count(metrics, "capture", "overruns"), 0);
  EXPECT_EQ(named_count(metrics, "play", "underruns"), 0);
}

// A capture network whose only consumer never runs: its queue fills, the capture firing blocks
// in its push, the ring fills and every further frame is dropped and counted.
class StuckConsumer : public zelk::NetworkDef {
 public:
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    capture = new zelk::audio::AudioCapture;
    zelk::Node* const source = net.create_node(capture, new zelk::dispatch::Repeat, "capture");
    *source << zelk::Input("RING", 2);
    zelk::Node* const sink = net.create_node(new zelk_test::PassFrame, nullptr, "stuck");
    *sink << zelk::Input("INPUT", (*source)["OUTPUT"]);
  }
  zelk::audio::AudioCapture* capture = nullptr;
};

// PublishData -> AudioPlayback ("play").
class Playout : public zelk::NetworkDef {
 public:
  explicit Playout(zelk_test::Settings settings) : settings_(std::move(settings)) {}
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    publisher = new zelk::node::PublishData;
    playback = new zelk::audio::AudioPlayback;
    zelk::Node* const source = net.create_node(publisher, new zelk::dispatch::Repeat, "feed");
    zelk::Node* const sink =
        net.create_node(playback, new zelk::dispatch::TriggeredOneShot, "play");
    *sink << zelk::Input("INPUT", (*source)["OUTPUT"]);
    for (auto const& setting : settings_)
      *sink << zelk::Input(setting.first, setting.second);
  }
  zelk::node::PublishData* publisher = nullptr;
  zelk::audio::AudioPlayback* playback = nullptr;

 private:
  zelk_test::Settings settings_;
};

std::string metrics_line(zelk::NetworkMetrics const& metrics, std::string const& path) {
  std::ostringstream line;
  zelk::write_metrics_line(line, *metrics.node(path));
  return line.str();
}

// Overruns and underruns are counted, never stall anything, and show in `Network::metrics()`
// and in the status dump's metrics line.
TEST(AudioJackDriver, OverrunsAndUnderrunsShowInTheMetrics) {
  {
    auto* const def = new StuckConsumer;
    zelk::Network net(def, "overrun");
    def->capture->set_test_driver(kRate, kPeriod);
    net.start();
    Buffers in(1);
    std::vector<float const*> const pointers(in.pointers.begin(), in.pointers.end());
    // Failures between `start` and `wait` are expectations, so the run is always wound down.
    EXPECT_TRUE(
        zelk_test::wait_until([&] { return def->capture->run_period(pointers.data(), 0); }));
    for (int k = 0; k < 20; ++k)
      def->capture->run_period(pointers.data(), kPeriod);
    // The ring holds 2 frames, the stuck node's queue 2 and the blocked push 1: at most 5 of
    // the 20 frames are kept.
    std::uint64_t const overruns = def->capture->overruns();
    EXPECT_GE(overruns, 15u);
    auto const metrics = net.metrics();
    EXPECT_EQ(named_count(metrics, "capture", "overruns"), static_cast<long long>(overruns));
    EXPECT_NE(metrics_line(metrics, "capture").find(" overruns=" + std::to_string(overruns)),
              std::string::npos)
        << metrics_line(metrics, "capture");
    net.stop();
    auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
    ASSERT_TRUE(outcome.in_time);
    EXPECT_EQ(outcome.error, "");
  }
  {
    auto* const def = new Playout({{"LATENCY", data(1)}});
    zelk::Network net(def, "underrun");
    def->playback->set_test_driver(kRate, kPeriod);
    net.start();
    Frame frame(1, kPeriod, kRate);
    frame.samples.setConstant(0.25f);
    def->publisher->push(data(frame));
    EXPECT_TRUE(zelk_test::wait_until([&] { return def->playback->buffered() == 1; }));
    Buffers out(1);
    // The first period plays the frame, the next two find the ring empty.
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(def->playback->run_period(out.pointers.data(), kPeriod));
    EXPECT_EQ(def->playback->underruns(), 2u);
    auto const metrics = net.metrics();
    EXPECT_EQ(named_count(metrics, "play", "underruns"), 2);
    EXPECT_NE(metrics_line(metrics, "play").find(" underruns=2"), std::string::npos)
        << metrics_line(metrics, "play");
    def->publisher->close();
    auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
    ASSERT_TRUE(outcome.in_time);
    EXPECT_EQ(outcome.error, "");
    auto const after = net.metrics();
    EXPECT_EQ(after.node("play")->steps, 1u);
  }
}

// The playback is ready when `start` returns, before any frame: its callback plays silence from
// the first period on, and the first frame, with LATENCY 1, plays in the period after it came.
TEST(AudioJackDriver, PlaybackIsReadyBeforeItsFirstFrame) {
  auto* const def = new Playout({{"LATENCY", data(1)}});
  zelk::Network net(def, "ready");
  def->playback->set_test_driver(kRate, kPeriod);
  net.start();
  Buffers out(1);
  std::fill(out.samples[0].begin(), out.samples[0].end(), 1.0f);
  bool const ready = def->playback->run_period(out.pointers.data(), kPeriod);
  float const before = out.samples[0][0];
  Frame frame(1, kPeriod, kRate);
  frame.samples.setConstant(0.25f);
  def->publisher->push(data(frame));
  bool const arrived = zelk_test::wait_until([&] { return def->playback->buffered() == 1; });
  bool const played = def->playback->run_period(out.pointers.data(), kPeriod);
  float const after = out.samples[0][0];
  def->publisher->close();
  auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "");
  EXPECT_TRUE(ready) << "the playback's ring was not there when the run started";
  EXPECT_EQ(before, 0.0f) << "the first period is silence";
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(played);
  EXPECT_EQ(after, 0.25f) << "LATENCY 1 plays the frame in the next period";
  EXPECT_EQ(def->playback->underruns(), 0u);
}

// A capture firing that waits for the next frame is woken by `stop()`; the run then ends
// without an error.
TEST(AudioJackDriver, StopDuringACaptureWaitEndsTheRun) {
  auto* const def = new LivePipeline({}, {});
  zelk::Network net(def, "waiting");
  def->capture->set_test_driver(kRate, kPeriod);
  def->playback->set_test_driver(kRate, kPeriod);
  Buffers in(1);
  std::vector<float const*> const pointers(in.pointers.begin(), in.pointers.end());
  // Twice: a stopped run leaves the nodes ready for the next one, which counts from zero.
  for (int round = 0; round < 2; ++round) {
    net.start();
    bool const ready =
        zelk_test::wait_until([&] { return def->capture->run_period(pointers.data(), 0); });
    // One frame through the first stage: the capture firing has returned and the next one is on
    // its way into the wait for a frame that never comes.
    def->capture->run_period(pointers.data(), kPeriod);
    bool const passed = ready && zelk_test::wait_until([&] {
                          auto const metrics = net.metrics();
                          return metrics.node("pass1")->steps == 1;
                        });
    net.stop();
    auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
    ASSERT_TRUE(ready) << "round " << round;
    ASSERT_TRUE(passed) << "round " << round;
    ASSERT_TRUE(outcome.in_time) << "stop() did not wake the capture in round " << round;
    EXPECT_EQ(outcome.error, "");
    auto const metrics = net.metrics();
    EXPECT_EQ(metrics.node("capture")->steps, 1u);
    EXPECT_FALSE(def->capture->run_period(pointers.data(), 0)) << "the run has ended";
  }
}

struct ShapeCase {
  char const* what;
  data value;
  char const* error;
};

void PrintTo(ShapeCase const& c, std::ostream* os) {
  *os << c.what;
}

std::vector<ShapeCase> shape_cases() {
  return {
      {"TwoChannels", data(Frame(2, kPeriod, kRate, 0)),
       "frame 0 has 2 channels x 160 samples at 16000 Hz; this node plays 1 channel x 160 "
       "samples at 16000 Hz"},
      {"ShortFrame", data(Frame(1, 80, kRate, 0)),
       "frame 0 has 1 channel x 80 samples at 16000 Hz; this node plays 1 channel x 160 "
       "samples at 16000 Hz"},
      {"OtherRate", data(Frame(1, kPeriod, 8000, 0)),
       "frame 0 has 1 channel x 160 samples at 8000 Hz; this node plays 1 channel x 160 "
       "samples at 16000 Hz"},
      {"NotAFrame", data(42), "INPUT takes audio::Frame values"},
  };
}

class AudioJackDriverShape : public testing::TestWithParam<ShapeCase> {};

// A value the playback cannot play fails the run with a text naming the node and the shapes.
TEST_P(AudioJackDriverShape, FailsTheRunNamingTheNode) {
  ShapeCase const& c = GetParam();
  auto* const def = new Playout({});
  zelk::Network net(def, "shape");
  def->playback->set_test_driver(kRate, kPeriod);
  net.start();
  def->publisher->push(c.value);
  def->publisher->close();
  auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, std::string("Exception in AudioPlayback(play): ") + c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioJackDriverShape, testing::ValuesIn(shape_cases()),
                         [](testing::TestParamInfo<ShapeCase> const& info) {
                           return std::string(info.param.what);
                         });

}  // namespace

namespace {

struct SettingCase {
  char const* what;
  char const* terminal;
  data value;
  char const* error;
};

void PrintTo(SettingCase const& c, std::ostream* os) {
  *os << c.what;
}

std::vector<SettingCase> setting_cases() {
  return {
      {"LatencyBeyondTheRing", "LATENCY", data(20), "setting LATENCY: 20 is outside 1 to 16"},
      {"ChannelsAsAWord", "CHANNELS", data("two"),
       "setting CHANNELS: cannot read 'two' as an integer"},
      {"ConnectAsANumber", "CONNECT", data(3), "setting CONNECT: cannot read '3' as a text"},
  };
}

class AudioJackDriverSetting : public testing::TestWithParam<SettingCase> {};

// A setting that does not read, or lies out of its range, fails the start of the run naming the
// terminal.
TEST_P(AudioJackDriverSetting, FailsTheStartNamingTheTerminal) {
  SettingCase const& c = GetParam();
  auto* const def = new Playout({{c.terminal, c.value}});
  zelk::Network net(def, "settings");
  def->playback->set_test_driver(kRate, kPeriod);
  auto const outcome = zelk_test::within_deadline(net, [&] {
    net.start();
    def->publisher->push(data(Frame(1, kPeriod, kRate)));
    def->publisher->close();
    net.wait();
  });
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, std::string("Exception in AudioPlayback(play): ") + c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioJackDriverSetting, testing::ValuesIn(setting_cases()),
                         [](testing::TestParamInfo<SettingCase> const& info) {
                           return std::string(info.param.what);
                         });

}  // namespace

namespace {

// A callback that stops while the client is active (the driver standing in for a stalled server
// stops calling) fails the run with a text that says so, within the stall time: a silent stall
// never ends as a quiet, successful run. The healthy periods before it do not delay the watch:
// the first wait that passes without a callback fails the run, so exactly one wait times out.
TEST(AudioJackDriver, ACallbackThatStopsFailsTheRun) {
  std::string const stalled =
      "the JACK process callback has not run for 500 ms: the server stalled";
  {
    // The capture side: a few periods, each a frame the waiting firing takes, then none.
    auto* const def = new LivePipeline({}, {});
    zelk::Network net(def, "capture-stall");
    def->capture->set_test_driver(kRate, kPeriod, true);
    def->playback->set_test_driver(kRate, kPeriod);
    Buffers in(1);
    std::vector<float const*> const pointers(in.pointers.begin(), in.pointers.end());
    zelk_test::DeadlineRun run([&] { net.execute(); });
    EXPECT_TRUE(
        zelk_test::wait_until([&] { return def->capture->run_period(pointers.data(), 0); }));
    for (int k = 0; k < 3; ++k)
      def->capture->run_period(pointers.data(), kPeriod);
    auto const outcome = run.finish(std::chrono::seconds(20), [&] { net.stop(); });
    ASSERT_TRUE(outcome.in_time) << "the stalled capture did not fail the run";
    EXPECT_EQ(outcome.error, "Exception in AudioCapture(capture): " + stalled);
    EXPECT_EQ(def->capture->stall_timeouts(), 1u);
  }
  {
    // The playback side: the ring of 2 fills, the callback plays a few periods, each freeing
    // the slot the waiting firing takes, then stops; the next frame waits for room that never
    // comes.
    auto* const def = new Playout({{"RING", data(2)}, {"LATENCY", data(1)}});
    zelk::Network net(def, "playback-stall");
    def->playback->set_test_driver(kRate, kPeriod, true);
    Buffers out(1);
    net.start();
    for (int k = 0; k < 3; ++k)
      def->publisher->push(data(Frame(1, kPeriod, kRate, static_cast<std::uint64_t>(k))));
    bool healthy = zelk_test::wait_until([&] { return def->playback->buffered() == 2; });
    for (int k = 3; healthy && k < 6; ++k) {
      def->playback->run_period(out.pointers.data(), kPeriod);
      def->publisher->push(data(Frame(1, kPeriod, kRate, static_cast<std::uint64_t>(k))));
      healthy = zelk_test::wait_until([&] { return def->playback->buffered() == 2; });
    }
    auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
    ASSERT_TRUE(healthy) << "the playback's ring did not fill again after a period";
    ASSERT_TRUE(outcome.in_time) << "the stalled playback did not fail the run";
    EXPECT_EQ(outcome.error, "Exception in AudioPlayback(play): " + stalled);
    EXPECT_EQ(def->playback->stall_timeouts(), 1u);
  }
}

// The capture's errors come from its first firing, which the run's text already names: the text
// after it never names the node again.
TEST(AudioJackDriver, CaptureErrorsNameTheNodeOnce) {
  struct Case {
    char const* terminal;
    data value;
    char const* error;
  };
  Case const cases[] = {
      {"FRAMES", data("all"),
       "Exception in AudioCapture(capture): setting FRAMES: cannot read 'all' as an integer"},
      {"CHANNELS", data(65),
       "Exception in AudioCapture(capture): setting CHANNELS: 65 is outside 1 to 64"},
      {"CLIENT", data(7),
       "Exception in AudioCapture(capture): setting CLIENT: cannot read '7' as "
       "a text"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.terminal);
    auto* const def = new LivePipeline({{c.terminal, c.value}}, {});
    zelk::Network net(def, "capture-settings");
    def->capture->set_test_driver(kRate, kPeriod);
    def->playback->set_test_driver(kRate, kPeriod);
    auto const outcome = zelk_test::within_deadline(net, [&] { net.execute(); });
    ASSERT_TRUE(outcome.in_time);
    EXPECT_EQ(outcome.error, c.error);
  }
}

// A ring larger than any real use is refused before anything is allocated, naming the setting.
TEST(AudioJackDriver, RefusesARingBeyondTheBound) {
  auto* const def =
      new Playout({{"RING", data(4096)}, {"CHANNELS", data(64)}, {"FRAME_LENGTH", data(65536)}});
  zelk::Network net(def, "huge");
  def->playback->set_test_driver(kRate, kPeriod);
  auto const outcome = zelk_test::within_deadline(net, [&] {
    net.start();
    def->publisher->push(data(Frame(64, 65536, kRate)));
    def->publisher->close();
    net.wait();
  });
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error,
            "Exception in AudioPlayback(play): setting RING: 4096 frames of 64 "
            "channels x 65536 samples hold more than 67108864 samples");
}

}  // namespace
