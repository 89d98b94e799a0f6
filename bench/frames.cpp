// The frames workload: 512-float frames through four host nodes, each of which computes a new
// frame from the one it receives (a 64-tap FIR filter, 32,768 multiply-accumulates per frame).
// Each stage allocates its output frame: the frame lives inside its value's holder.
#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

#include "baseline.h"
#include "bench.h"
#include "networks.h"
#include "workload.h"

namespace zelk_bench {
namespace {

using zelk::data;

constexpr std::size_t kFrameSize = 512;
constexpr std::size_t kTaps = 64;
constexpr int kFrameStages = 4;
long frame_count() {
  return scaled(20000);
}
constexpr int kFrameRepetitions = 3;

struct Frame {
  std::array<float, kFrameSize> samples;
};

std::ostream& operator<<(std::ostream& os, Frame const&) {
  return os << "frame";
}

std::array<float, kTaps> make_taps() {
  std::array<float, kTaps> taps{};
  for (std::size_t j = 0; j < kTaps; ++j)
    taps[j] = 1.0f / static_cast<float>(kTaps + j);
  return taps;
}

std::array<float, kTaps> const kCoefficients = make_taps();

// out[i] = sum over j of c[j] * in[i + j], for the taps that fall inside the frame.
data filter(data const& input) {
  Frame const& in = input.cast<Frame>();
  data output(Frame{});
  Frame& out = output.cast<Frame>();
  for (std::size_t j = 0; j < kTaps; ++j) {
    float const c = kCoefficients[j];
    for (std::size_t i = 0; i + j < kFrameSize; ++i)
      out.samples[i] += c * in.samples[i + j];
  }
  return output;
}

data make_source_frame() {
  data frame(Frame{});
  Frame& f = frame.cast<Frame>();
  for (std::size_t i = 0; i < kFrameSize; ++i)
    f.samples[i] = std::sin(0.01f * i);
  return frame;
}

// A host node that filters each frame it receives.
class FilterStage : public zelk::NodeDef {
 public:
  FilterStage() : zelk::NodeDef("FilterStage") {
    *this << zelk::Terminal::in("INPUT", "");
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& inputs, zelk::DataSinkMap& outputs) override {
    outputs["OUTPUT"].push(filter(inputs["INPUT"].last()));
    return true;
  }
  void reset() override {}
};

// Counts the frames and compares each with the expected result of the four filters.
class FrameCheck {
 public:
  explicit FrameCheck(data const& expected) : expected_(expected.cast<Frame>()) {}
  void reset() {
    count_ = 0;
    bad_ = false;
  }
  void operator()(data const& value) {
    if (!value.is_type<Frame>() || value.cast<Frame>().samples != expected_.samples)
      bad_ = true;
    if (++count_ == frame_count())
      last_ = Clock::now();
  }
  std::string verify() const {
    if (bad_)
      return "a frame arrived with the wrong content";
    if (count_ != frame_count())
      return "received " + std::to_string(count_) + " of " + std::to_string(frame_count()) +
             " frames";
    return {};
  }
  Clock::time_point last() const { return last_; }

 private:
  Frame expected_;
  long count_ = 0;
  bool bad_ = false;
  Clock::time_point last_;
};

data expected_output(data const& source) {
  data frame = source;
  for (int i = 0; i < kFrameStages; ++i)
    frame = filter(frame);
  return frame;
}

void set_frame_counters(benchmark::State& state, std::vector<double> const& times) {
  if (!times.empty())
    state.counters["frames_per_s"] = frame_count() / median(times);
}

void frames_zelk(benchmark::State& state, std::size_t capacity = 0, Watcher const& watch = {}) {
  data const source = make_source_frame();
  FrameCheck check(expected_output(source));
  ZelkPipeline net(
      kFrameStages, [] { return new FilterStage(); }, [&check](data const& v) { check(v); }, true,
      capacity);
  std::shared_ptr<void> const watcher = watch ? watch(net.network()) : nullptr;
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    check.reset();
    Clock::time_point start;
    std::string error = run_zelk(net, [&] {
      long const n = frame_count();
      start = Clock::now();
      for (long i = 0; i < n; ++i)
        net.push(source);
    });
    if (error.empty())
      error = check.verify();
    seconds = seconds_between(start, check.last());
    return error;
  });
  set_frame_counters(state, times);
}

void frames_baseline(benchmark::State& state) {
  data const source = make_source_frame();
  FrameCheck check(expected_output(source));
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    check.reset();
    BaselinePipeline net(
        kFrameStages, filter, [&check](data const& v) { check(v); }, true);
    long const n = frame_count();
    Clock::time_point const start = Clock::now();
    for (long i = 0; i < n; ++i)
      net.push(source);
    net.close();
    net.join();
    std::string error = check.verify();
    seconds = seconds_between(start, check.last());
    return error;
  });
  set_frame_counters(state, times);
}

}  // namespace

void frames_zelk_watched(benchmark::State& state, Watcher const& watch) {
  frames_zelk(state, 0, watch);
}

void register_frames() {
  std::string const w = "frames/K=4";
  add_pair(
      w, kFrameRepetitions, [](benchmark::State& s) { frames_zelk(s); }, frames_baseline);
  add_row(w, "frames_per_s", "frames/s", Unit::PerSecond, {Target::RatioAtLeast, 0.95});
  // The same values in flight per stage on both sides: a zelk stage's current value stays in its
  // queue during the step (the default bound holds it and one more), while a baseline stage
  // holds the value it popped outside its queue of two.
  std::string const matched = "frames/K=4/capacity=3";
  add_pair(
      matched, kFrameRepetitions, [](benchmark::State& s) { frames_zelk(s, 3); }, frames_baseline);
  add_row(matched, "frames_per_s", "frames/s (baseline: capacity 2)", Unit::PerSecond);
}

}  // namespace zelk_bench
