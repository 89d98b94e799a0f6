// The sound-event detector: host node definitions, the nested networks and the host side of a run.
#include "sound_events_lib.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include <Eigen/Dense>

#include <zelk/audio/zelk-audio.h>
#include <zelk/registry.h>
#include <zelk/zelk-lib.h>

namespace sound_events {

using zelk::DataSinkMap;
using zelk::DataSource;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::Network;
using zelk::Node;
using zelk::Terminal;
using zelk::dispatch::TriggeredOneShot;
using AudioFrame = zelk::audio::Frame;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A frame: the newest step and the steps before it, oldest first.
class Frame : public zelk::object {
 public:
  std::size_t index = 0;
  Eigen::VectorXf samples;
  std::ostream& write(std::ostream& os) const override {
    return os << "{frame: " << index << ", samples: " << samples.size() << "}";
  }
};

// ---- parameters of the host node definitions --------------------------------------------------

// The parameters' defaults are the detector's own: its default settings at 16 kHz.
Settings const kDefaults;
constexpr int kDefaultRate = 16000;
constexpr int kDefaultHop = 160;  // kDefaults.hop_seconds at kDefaultRate
constexpr int kDefaultTail = 7;   // kDefaults.frame_hops + kDefaults.hangover_frames + 1

// "<kind>: <terminal> <what>"
[[noreturn]] void fail_parameter(std::string const& kind, char const* terminal,
                                 std::string const& what) {
  throw std::runtime_error(kind + ": " + terminal + " " + what);
}

// The text of a value, for a message.
std::string text_of(zelk::data const& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A whole number at least `least` (and at most `most`): a held number whose value is whole, or
// decimal text ("160"), as a network file's literal gives it.
long whole_parameter(zelk::data const& value, std::string const& kind, char const* terminal,
                     long least, long most = std::numeric_limits<long>::max()) {
  if (value.is_empty())
    fail_parameter(kind, terminal, "has no value");
  long result = 0;
  if (value.is_type<std::string>()) {
    std::string const& text = value.cast<std::string>();
    std::size_t used = 0;
    try {
      result = std::stol(text, &used);
    } catch (std::exception const&) {
      used = 0;
    }
    if (used == 0 || used != text.size() || std::isspace(static_cast<unsigned char>(text[0])))
      fail_parameter(kind, terminal, "is a whole number, not '" + text + "'");
  } else {
    double number = 0;
    try {
      number = value.as<double>();
    } catch (std::exception const&) {
      fail_parameter(kind, terminal, "is a whole number, not " + text_of(value));
    }
    if (!(number == std::floor(number)) || std::abs(number) > 9e18)
      fail_parameter(kind, terminal, "is a whole number, not " + text_of(value));
    result = static_cast<long>(number);
  }
  if (result < least || result > most) {
    std::ostringstream what;
    if (result < least)
      what << "must be at least " << least;
    else
      what << "must be at most " << most;
    what << ", not " << result;
    fail_parameter(kind, terminal, what.str());
  }
  return result;
}

// As `whole_parameter`, for a parameter declared `int`.
int int_parameter(zelk::data const& value, std::string const& kind, char const* terminal,
                  int least) {
  return static_cast<int>(
      whole_parameter(value, kind, terminal, least, std::numeric_limits<int>::max()));
}

// A finite number at least `least` (or above it, with `strict`): a held number or decimal text
// ("0.01").
double real_parameter(zelk::data const& value, std::string const& kind, char const* terminal,
                      double least, bool strict) {
  if (value.is_empty())
    fail_parameter(kind, terminal, "has no value");
  double result = 0;
  if (value.is_type<std::string>()) {
    std::string const& text = value.cast<std::string>();
    std::size_t used = 0;
    try {
      result = std::stod(text, &used);
    } catch (std::exception const&) {
      used = 0;
    }
    if (used == 0 || used != text.size() || std::isspace(static_cast<unsigned char>(text[0])))
      fail_parameter(kind, terminal, "is a number, not '" + text + "'");
  } else {
    try {
      result = value.as<double>();
    } catch (std::exception const&) {
      fail_parameter(kind, terminal, "is a number, not " + text_of(value));
    }
  }
  if (!std::isfinite(result) || result < least || (strict && result == least)) {
    std::ostringstream what;
    what << "must be " << (strict ? "above " : "at least ") << least << ", not " << result;
    fail_parameter(kind, terminal, what.str());
  }
  return result;
}

// ---- host node definitions -------------------------------------------------------------------

// Joins the newest step with the `FRAME_HOPS - 1` steps before it into one frame, mixed down to
// mono. The earlier steps stay in the input's look-back window, which this definition opens on
// its first firing; before the window has filled, the missing steps are silence, and so is the
// rest of a short step (the end of a file). The parameters are read on the first firing of a run.
class Framer : public zelk::NodeDef {
 public:
  Framer() : NodeDef("Framer") {
    *this << Terminal::in("INPUT", "steps of audio (zelk::audio::Frame)");
    *this << Terminal::in("HOP", "samples per step (int, at least 1)").def(zelk::data(kDefaultHop));
    *this << Terminal::in("FRAME_HOPS", "steps per frame (int, at least 1)")
                 .def(zelk::data(kDefaults.frame_hops));
    *this >> Terminal::out("OUTPUT", "overlapping frames (Frame)");
  }

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    DataSource& input = in["INPUT"];
    if (count == 0) {
      hop_ = int_parameter(in["HOP"].last(), name(), "HOP", 1);
      hops_ = int_parameter(in["FRAME_HOPS"].last(), name(), "FRAME_HOPS", 1);
      input.set_look_window(hops_ - 1, 0);
    }
    long const back = hops_ - 1;
    long const have = std::min(static_cast<long>(count), back);
    Frame frame;
    frame.index = count;
    frame.samples = Eigen::VectorXf::Zero(static_cast<Eigen::Index>(hop_) * hops_);
    Eigen::Index offset = static_cast<Eigen::Index>(back - have) * hop_;
    for (long j = have; j >= 0; --j) {
      zelk::data const value = input.relative(static_cast<int>(-j));
      mix_down(value.cast<AudioFrame>(), frame.samples.data() + offset);
      offset += hop_;
    }
    out["OUTPUT"].push(std::move(frame));
    return true;
  }
  void reset() override {}

 private:
  // Writes the step's samples, the mean of its channels, to `mono` (one step long, silent).
  void mix_down(AudioFrame const& step, float* mono) const {
    if (step.channels() < 1 || step.length() > hop_) {
      std::ostringstream message;
      message << "Framer: a step holds one channel or more and at most " << hop_ << " samples, not "
              << step.channels() << " x " << step.length();
      throw std::runtime_error(message.str());
    }
    auto const channels = static_cast<float>(step.channels());
    for (int i = 0; i < step.length(); ++i) {
      float sum = 0;
      for (int c = 0; c < step.channels(); ++c)
        sum += step.samples(c, i);
      mono[i] = sum / channels;
    }
  }

  // The parameters of the run; dispatcher thread only.
  int hop_ = kDefaultHop;
  int hops_ = kDefaults.frame_hops;
};

// The frame's level: mean power in dB relative to full scale.
class FrameLevel : public zelk::NodeDef {
 public:
  FrameLevel() : NodeDef("FrameLevel") {
    *this << Terminal::in("INPUT", "frames");
    *this >> Terminal::out("OUTPUT", "level, dBFS (double)");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    zelk::data const value = in["INPUT"].last();
    Frame const& frame = value.cast<Frame>();
    double const power = frame.samples.squaredNorm() / static_cast<double>(frame.samples.size());
    out["OUTPUT"].push(10.0 * std::log10(power + 1e-12));
    return true;
  }
  void reset() override {}
};

// The share of neighbouring samples whose signs differ: about 2 f / rate for a tone of f Hz,
// about one half for white noise.
class ZeroCrossings : public zelk::NodeDef {
 public:
  ZeroCrossings() : NodeDef("ZeroCrossings") {
    *this << Terminal::in("INPUT", "frames");
    *this >> Terminal::out("OUTPUT", "zero crossings per sample (double)");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    zelk::data const value = in["INPUT"].last();
    Eigen::VectorXf const& x = value.cast<Frame>().samples;
    std::size_t changes = 0;
    for (Eigen::Index i = 1; i < x.size(); ++i)
      changes += (x[i - 1] >= 0.0f) != (x[i] >= 0.0f);
    out["OUTPUT"].push(static_cast<double>(changes) / static_cast<double>(x.size() - 1));
    return true;
  }
  void reset() override {}
};

// A Hann-windowed power spectrum by matrix product: its flatness (geometric over arithmetic mean,
// near 0 for a tone, near 0.56 for white noise) and the frequency of its peak. The matrices are
// computed on the first firing of a run, unless the parameters are those of the last run.
class Spectrum : public zelk::NodeDef {
 public:
  Spectrum() : NodeDef("Spectrum") {
    *this << Terminal::in("INPUT", "frames");
    *this << Terminal::in("FRAME_LENGTH", "samples per frame (int, at least 1)")
                 .def(zelk::data(kDefaultHop * kDefaults.frame_hops));
    *this << Terminal::in("SAMPLE_RATE", "samples per second (int, at least 1)")
                 .def(zelk::data(kDefaultRate));
    *this >> Terminal::out("FLATNESS", "spectral flatness (double)");
    *this >> Terminal::out("PEAK_HZ", "frequency of the strongest bin (double)");
  }

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    if (count == 0) {
      int const frame_length = int_parameter(in["FRAME_LENGTH"].last(), name(), "FRAME_LENGTH", 1);
      int const sample_rate = int_parameter(in["SAMPLE_RATE"].last(), name(), "SAMPLE_RATE", 1);
      if (frame_length != frame_length_ || sample_rate != sample_rate_)
        prepare(frame_length, sample_rate);
    }
    zelk::data const value = in["INPUT"].last();
    Eigen::VectorXf const& x = value.cast<Frame>().samples;
    if (x.size() != frame_length_) {
      std::ostringstream message;
      message << "Spectrum: a frame holds FRAME_LENGTH = " << frame_length_ << " samples, not "
              << x.size();
      throw std::runtime_error(message.str());
    }
    // Without the constant bin: a level offset says nothing about tonality.
    Eigen::ArrayXd const power = ((cos_ * x).array().square() + (sin_ * x).array().square())
                                     .cast<double>()
                                     .tail(cos_.rows() - 1) +
                                 1e-12;
    double const flatness = std::exp(power.log().mean()) / power.mean();
    Eigen::Index peak = 0;
    power.maxCoeff(&peak);
    // A parabola through the log power of the peak and its neighbours places the peak between
    // bins.
    double offset = 0;
    if (peak > 0 && peak + 1 < power.size()) {
      double const a = std::log(power[peak - 1]);
      double const b = std::log(power[peak]);
      double const c = std::log(power[peak + 1]);
      double const curve = a - 2 * b + c;
      if (curve < 0)
        offset = 0.5 * (a - c) / curve;
    }
    out["FLATNESS"].push(flatness);
    out["PEAK_HZ"].push((static_cast<double>(peak) + 1 + offset) * bin_hz_);
    return true;
  }
  void reset() override {}

 private:
  // The windowed cosines and sines of the bins of the smallest power of two that holds a frame
  // (at least two bins, so that one is left without the constant bin).
  void prepare(int frame_length, int sample_rate) {
    int size = 2;
    while (size < frame_length)
      size *= 2;
    bin_hz_ = static_cast<double>(sample_rate) / size;
    int const bins = size / 2 + 1;
    cos_.resize(bins, frame_length);
    sin_.resize(bins, frame_length);
    for (int n = 0; n < frame_length; ++n) {
      double const w = 0.5 - 0.5 * std::cos(2 * kPi * (n + 0.5) / frame_length);
      for (int k = 0; k < bins; ++k) {
        double const phase = 2 * kPi * k * n / size;
        cos_(k, n) = static_cast<float>(w * std::cos(phase));
        sin_(k, n) = static_cast<float>(w * std::sin(phase));
      }
    }
    frame_length_ = frame_length;
    sample_rate_ = sample_rate;
  }

  // The parameters the matrices were computed for (0: none yet) and the matrices; dispatcher
  // thread only.
  int frame_length_ = 0;
  int sample_rate_ = 0;
  Eigen::MatrixXf cos_;
  Eigen::MatrixXf sin_;
  double bin_hz_ = 0;
};

// Turns the per-frame decisions into events. An event opens when the held decision rises and
// closes when it falls; it spans the frames whose own decision was active, and its level and
// frequency range are taken over those frames. A frame covers its newest step and the steps
// before it, so an event starts at the newest step of its first frame and ends with the oldest
// step of its last frame. The parameters are read on the first firing of a run.
class EventBuilder : public zelk::NodeDef {
 public:
  EventBuilder() : NodeDef("EventBuilder") {
    *this << Terminal::in("HOP_SECONDS", "length of a step, seconds (double, above 0)")
                 .def(zelk::data(kDefaults.hop_seconds));
    *this << Terminal::in("FRAME_HOPS", "steps per frame (int, at least 1)")
                 .def(zelk::data(kDefaults.frame_hops));
    *this << Terminal::in("MIN_SECONDS", "shorter events are dropped, seconds (double, at least 0)")
                 .def(zelk::data(kDefaults.min_event_seconds));
    *this << Terminal::in("ACTIVE", "the frame's own decision (bool)");
    *this << Terminal::in("HELD", "the decision after hangover (bool)");
    *this << Terminal::in("LEVEL", "level, dBFS (double)");
    *this << Terminal::in("PEAK_HZ", "frequency of the spectral peak (double)");
    *this >> Terminal::out("EVENT", "one SoundEvent per finished event");
  }

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    if (count == 0) {
      hop_seconds_ = real_parameter(in["HOP_SECONDS"].last(), name(), "HOP_SECONDS", 0, true);
      frame_hops_ = int_parameter(in["FRAME_HOPS"].last(), name(), "FRAME_HOPS", 1);
      min_seconds_ = real_parameter(in["MIN_SECONDS"].last(), name(), "MIN_SECONDS", 0, false);
    }
    bool const active = in["ACTIVE"].last().as<bool>();
    bool const held = in["HELD"].last().as<bool>();
    if (held && !open_) {
      open_ = true;
      current_ = SoundEvent();
      current_.first_frame = count;
      current_.peak_db = -std::numeric_limits<double>::infinity();
      current_.low_hz = std::numeric_limits<double>::infinity();
      current_.high_hz = 0;
    }
    if (open_ && active) {
      double const level = in["LEVEL"].last().as<double>();
      double const hz = in["PEAK_HZ"].last().as<double>();
      current_.last_frame = count;
      if (level > current_.peak_db) {
        current_.peak_db = level;
        current_.peak_hz = hz;
      }
      current_.low_hz = std::min(current_.low_hz, hz);
      current_.high_hz = std::max(current_.high_hz, hz);
    }
    if (open_ && !held) {
      open_ = false;
      finish(out);
    }
    return true;
  }

  // Called before every run, on the host thread.
  void reset() override {
    open_ = false;
    next_id_ = 1;
    origin_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  }

 private:
  void finish(DataSinkMap& out) {
    SoundEvent& e = current_;
    long const first = static_cast<long>(e.first_frame);
    long const last_step = std::max(static_cast<long>(e.last_frame) - (frame_hops_ - 1), first);
    e.start = static_cast<double>(first) * hop_seconds_;
    e.end = static_cast<double>(last_step + 1) * hop_seconds_;
    if (e.duration() < min_seconds_ - 1e-9)
      return;
    e.source_id = next_id_++;
    auto const stamp = origin_us_ + static_cast<std::int64_t>(std::llround(e.start * 1e6));
    e.tv_sec = stamp / 1000000;
    e.tv_usec = stamp % 1000000;
    out["EVENT"].push(e);
  }

  // The parameters of the run; dispatcher thread only.
  double hop_seconds_ = kDefaults.hop_seconds;
  int frame_hops_ = kDefaults.frame_hops;
  double min_seconds_ = kDefaults.min_event_seconds;
  // The state of the event being built; touched by the node's dispatcher thread during a run and
  // by `reset` on the host thread before it.
  bool open_ = false;
  int next_id_ = 1;
  std::int64_t origin_us_ = 0;
  SoundEvent current_;
};

// Passes the steps of a stream of known length on and, after its last step (the one whose
// sequence number is LAST), appends TAIL silent steps of HOP samples, with the channels and rate of
// the last step: the silence that closes an event still sounding at the end. The parameters are
// read on the first firing of a run; LAST -1 (the default) appends nothing.
class AppendSilence : public zelk::NodeDef {
 public:
  AppendSilence() : NodeDef("AppendSilence") {
    *this << Terminal::in("INPUT", "steps of audio (zelk::audio::Frame)");
    *this << Terminal::in("LAST",
                          "sequence number of the stream's last step (long, at least -1; -1: "
                          "none is known, nothing is appended)")
                 .def(zelk::data(-1L));
    *this << Terminal::in("TAIL", "silent steps to append (int, at least 0)")
                 .def(zelk::data(kDefaultTail));
    *this << Terminal::in("HOP", "samples per silent step (int, at least 1)")
                 .def(zelk::data(kDefaultHop));
    *this >> Terminal::out("OUTPUT", "the same steps, then silence");
  }
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    if (count == 0) {
      last_ = whole_parameter(in["LAST"].last(), name(), "LAST", -1);
      tail_ = int_parameter(in["TAIL"].last(), name(), "TAIL", 0);
      hop_ = int_parameter(in["HOP"].last(), name(), "HOP", 1);
    }
    zelk::data const value = in["INPUT"].last();
    AudioFrame const& step = value.cast<AudioFrame>();
    zelk::DataSink& output = out["OUTPUT"];
    output.push(value);
    if (last_ >= 0 && step.sequence == static_cast<std::uint64_t>(last_)) {
      for (int t = 1; t <= tail_; ++t)
        output.push(AudioFrame(step.channels(), hop_, step.sample_rate,
                               static_cast<std::uint64_t>(last_) + static_cast<unsigned>(t)));
    }
    return true;
  }
  void reset() override {}

 private:
  // The parameters of the run; dispatcher thread only.
  long last_ = -1;
  int tail_ = kDefaultTail;
  int hop_ = kDefaultHop;
};

// The audio source: PublishData with a gate that opens when a run has reset it. Every run starts
// with an empty stream, so values pushed before the reset would be dropped; the feeding thread
// waits for the gate instead.
class AudioInput : public zelk::node::PublishData {
 public:
  void reset() override {
    PublishData::reset();
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  // Closes the gate for the next run (host thread, before `execute`).
  void arm() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    open_ = false;
    cancelled_ = false;
  }
  // Releases a feeder that still waits because the run never started.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      cancelled_ = true;
    }
    gate_.notify_all();
  }
  // True once the run has started, false when it was cancelled first.
  bool wait_for_run() {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    gate_.wait(lock, [this] { return open_ || cancelled_; });
    return open_;
  }

 private:
  // Guards `open_` and `cancelled_`.
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool open_ = false;
  bool cancelled_ = false;
};

// Collects the events for the host. `receive` runs on the node's dispatcher thread while the host
// may ask for the count, hence the lock.
class EventSink : public zelk::node::SubscribeData {
 public:
  void receive(zelk::data const& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(value.as<SoundEvent>());
    count_.store(events_.size());
  }
  void reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    count_.store(0);
  }
  std::vector<SoundEvent> take() {
    std::vector<SoundEvent> events;
    std::lock_guard<std::mutex> lock(mutex_);
    events.swap(events_);
    return events;
  }
  std::size_t count() const { return count_.load(); }

 private:
  // Guards `events_`.
  std::mutex mutex_;
  std::vector<SoundEvent> events_;
  // Atomic: read by the progress reporter on another dispatcher thread.
  std::atomic<std::size_t> count_{0};
};

// Counts frames and reports progress every few of them.
class ProgressSink : public zelk::node::SubscribeData {
 public:
  // Host thread, before the run starts (the dispatcher threads see it once they start).
  void prepare(std::size_t total, std::function<void(Progress const&)> callback,
               EventSink const* events) {
    total_ = total;
    callback_ = std::move(callback);
    events_ = events;
    frames_.store(0);
  }
  void receive(zelk::data const&) override {
    std::size_t const done = frames_.fetch_add(1) + 1;
    if (callback_ && (done % 10 == 0 || done == total_))
      callback_(Progress{done, total_, events_->count()});
  }
  void reset() override {}
  // Host thread, after the run.
  void finish() const {
    if (callback_)
      callback_(Progress{frames_.load(), total_, events_->count()});
  }

 private:
  std::size_t total_ = 0;
  std::function<void(Progress const&)> callback_;
  EventSink const* events_ = nullptr;
  // Atomic: counted on the dispatcher thread, read by the host after the run.
  std::atomic<std::size_t> frames_{0};
};

// ---- networks --------------------------------------------------------------------------------

// Frames the audio and computes the per-frame features.
class Features : public zelk::NetworkDef {
 public:
  Features(int hop, int frame_hops, int sample_rate)
      : NetworkDef("Features"), hop_(hop), frame_hops_(frame_hops), sample_rate_(sample_rate) {
    *this << Terminal::in("AUDIO", "steps of audio");
    *this >> Terminal::out("LEVEL", "") >> Terminal::out("ZCR", "") >>
        Terminal::out("FLATNESS", "") >> Terminal::out("PEAK_HZ", "");
  }
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    Node* framer = net.create_node(new Framer, new TriggeredOneShot("framer"), "framer");
    *framer << Input("INPUT", in["AUDIO"]) << Input("HOP", hop_)
            << Input("FRAME_HOPS", frame_hops_);
    Node* level = net.create_node(new FrameLevel, new TriggeredOneShot("level"), "level");
    Node* zcr = net.create_node(new ZeroCrossings, new TriggeredOneShot("zcr"), "zcr");
    Node* spectrum = net.create_node(new Spectrum, new TriggeredOneShot("spectrum"), "spectrum");
    *spectrum << Input("FRAME_LENGTH", hop_ * frame_hops_) << Input("SAMPLE_RATE", sample_rate_);
    for (Node* feature : {level, zcr, spectrum})
      *feature << Input("INPUT", (*framer)["OUTPUT"]);
    out["LEVEL"] << (*level)["OUTPUT"];
    out["ZCR"] << (*zcr)["OUTPUT"];
    out["FLATNESS"] << (*spectrum)["FLATNESS"];
    out["PEAK_HZ"] << (*spectrum)["PEAK_HZ"];
  }

 private:
  int hop_;
  int frame_hops_;
  int sample_rate_;
};

// Decides per frame: loud AND (tonal OR steady). The thresholds are typed literals, bound to the
// network's parameters when the settings make the detector tunable.
class Decision : public zelk::NetworkDef {
 public:
  explicit Decision(Settings const& settings) : NetworkDef("Decision"), settings_(settings) {
    *this << Terminal::in("LEVEL", "") << Terminal::in("ZCR", "") << Terminal::in("FLATNESS", "");
    *this >> Terminal::out("ACTIVE", "");
  }
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    using namespace zelk::node;
    Node* loud = net.create_node(new Greater, new TriggeredOneShot("loud"), "loud");
    *loud << Input("INPUT1", in["LEVEL"]) << Input("INPUT2", settings_.level_threshold_db);
    Node* tonal = net.create_node(new Smaller, new TriggeredOneShot("tonal"), "tonal");
    *tonal << Input("INPUT1", in["FLATNESS"]) << Input("INPUT2", settings_.max_flatness);
    Node* steady = net.create_node(new Smaller, new TriggeredOneShot("steady"), "steady");
    *steady << Input("INPUT1", in["ZCR"]) << Input("INPUT2", settings_.max_zero_crossing_rate);
    Node* periodic = net.create_node(new OR, new TriggeredOneShot("periodic"), "periodic");
    *periodic << Input("INPUT1", (*tonal)["OUTPUT"]) << Input("INPUT2", (*steady)["OUTPUT"]);
    Node* active = net.create_node(new AND, new TriggeredOneShot("active"), "active");
    *active << Input("INPUT1", (*loud)["OUTPUT"]) << Input("INPUT2", (*periodic)["OUTPUT"]);
    out["ACTIVE"] << (*active)["OUTPUT"];
    if (!settings_.tunable)
      return;
    net.add_parameter(zelk::Parameter("level_threshold", settings_.level_threshold_db)
                          .range(-120.0, 0.0)
                          .unit("dBFS")
                          .description("a frame is loud when its level is above this"));
    net.bind_parameter("level_threshold", *loud, "INPUT2");
    net.add_parameter(zelk::Parameter("max_flatness", settings_.max_flatness)
                          .range(0.0, 1.0)
                          .description("a frame is tonal when its spectral flatness is below this "
                                       "(white noise is near 0.56)"));
    net.bind_parameter("max_flatness", *tonal, "INPUT2");
    net.add_parameter(zelk::Parameter("max_zero_crossing_rate", settings_.max_zero_crossing_rate)
                          .range(0.0, 1.0)
                          .unit("per sample")
                          .description("a frame is steady when its zero-crossing rate is below "
                                       "this"));
    net.bind_parameter("max_zero_crossing_rate", *steady, "INPUT2");
  }

 private:
  Settings settings_;
};

// Holds the decision over short gaps: HELD = ACTIVE OR its previous `frames` values. Each earlier
// value comes from a `Delay`; during its first frames a delay line has nothing to show yet (it
// pushes empty values), so an `IF` driven by the frame number (`IterCount` compared with
// `Smaller`) takes the undelayed decision instead.
class Hangover : public zelk::NetworkDef {
 public:
  explicit Hangover(int frames) : NetworkDef("Hangover"), frames_(frames) {
    *this << Terminal::in("ACTIVE", "");
    *this >> Terminal::out("HELD", "");
  }
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    using namespace zelk::node;
    DataSource& active = in["ACTIVE"];
    Node* frame_no = net.create_node(new IterCount, new TriggeredOneShot("frame_no"), "frame_no");
    *frame_no << Input("INPUT", active) << Input("SYNCHRONOUS", true);
    Node* held = net.create_node(new OR, new TriggeredOneShot("held"), "held");
    *held << Input("INPUT1", active);
    for (int d = 1; d <= frames_; ++d) {
      std::string const n = std::to_string(d);
      Node* warm = net.create_node(new Smaller, new TriggeredOneShot("warm" + n), "warm" + n);
      *warm << Input("INPUT1", (*frame_no)["OUTPUT"])
            << Input("INPUT2", static_cast<unsigned long>(d));
      Node* late = net.create_node(new Delay, new TriggeredOneShot("late" + n), "late" + n);
      *late << Input("INPUT", active) << Input("DELAY", d);
      Node* hold = net.create_node(new IF, new TriggeredOneShot("hold" + n), "hold" + n);
      *hold << Input("COND", (*warm)["OUTPUT"]) << Input("THEN", active)
            << Input("ELSE", (*late)["OUTPUT"]);
      *held << Input("INPUT" + std::to_string(d + 1), (*hold)["OUTPUT"]);
    }
    out["HELD"] << (*held)["OUTPUT"];
  }

 private:
  int frames_;
};

// The host's handles into the network; the nodes own the definitions.
struct Handles {
  AudioInput* audio = nullptr;
  EventSink* report = nullptr;
  ProgressSink* progress = nullptr;
};

// The whole detector: the source, the three nested networks, and the host's sinks.
class DetectorNetwork : public zelk::NetworkDef {
 public:
  // `steps`: how many steps a source of known length emits (0: unknown); `tail`: the steps of
  // silence to append to them.
  DetectorNetwork(Settings const& settings, int sample_rate, int hop, Source const& source,
                  std::size_t steps, std::size_t tail, Handles& parts)
      : NetworkDef("SoundEventDetector"),
        settings_(settings),
        sample_rate_(sample_rate),
        hop_(hop),
        source_(source),
        steps_(steps),
        tail_(tail),
        parts_(parts) {}

  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    double const hop_seconds = static_cast<double>(hop_) / sample_rate_;
    DataSource* steps = &build_source(net, hop_seconds);
    Network* features = net.create_network(new Features(hop_, settings_.frame_hops, sample_rate_),
                                           nullptr, "features");
    *features << Input("AUDIO", *steps);
    Network* decide = net.create_network(new Decision(settings_), nullptr, "decide");
    *decide << Input("LEVEL", (*features)["LEVEL"]) << Input("ZCR", (*features)["ZCR"])
            << Input("FLATNESS", (*features)["FLATNESS"]);
    Network* hangover =
        net.create_network(new Hangover(settings_.hangover_frames), nullptr, "hangover");
    *hangover << Input("ACTIVE", (*decide)["ACTIVE"]);

    Node* events = net.create_node(new EventBuilder, new TriggeredOneShot("events"), "events");
    *events << Input("HOP_SECONDS", hop_seconds) << Input("FRAME_HOPS", settings_.frame_hops)
            << Input("MIN_SECONDS", settings_.min_event_seconds);
    *events << Input("ACTIVE", (*decide)["ACTIVE"]) << Input("HELD", (*hangover)["HELD"])
            << Input("LEVEL", (*features)["LEVEL"]) << Input("PEAK_HZ", (*features)["PEAK_HZ"]);
    parts_.report = new EventSink;
    Node* report = net.create_node(parts_.report, new TriggeredOneShot("report"), "report");
    *report << Input("INPUT", (*events)["EVENT"]);
    parts_.progress = new ProgressSink;
    Node* progress = net.create_node(parts_.progress, new TriggeredOneShot("progress"), "progress");
    *progress << Input("INPUT", (*features)["LEVEL"]);
  }

 private:
  // The source node "audio" and what paces or completes its steps; returns the output of one
  // `zelk::audio::Frame` per step that the features network reads. Every kind of source is one
  // case here.
  DataSource& build_source(Network& net, double hop_seconds) {
    switch (source_.kind) {
      case Source::Kind::Memory: {
        parts_.audio = new AudioInput;
        Node* audio = net.create_node(parts_.audio, new zelk::dispatch::Repeat("audio"), "audio");
        if (!settings_.realtime)
          return (*audio)["OUTPUT"];
        // One step per period of the pacer's clock: the audio's own rate.
        Node* pacer =
            net.create_node(new zelk::node::Sleep, new TriggeredOneShot("pacer"), "pacer");
        *pacer << Input("INPUT", (*audio)["OUTPUT"])
               << Input("SECONDS", static_cast<float>(hop_seconds))
               << Input("USE_INPUT_OUTPUT", true) << Input("INTERRUPT_CYCLE", 1);
        return (*pacer)["OUTPUT"];
      }
      case Source::Kind::File: {
        // The file paces itself in real time; its run ends when the file is read.
        Node* audio = net.create_node(new zelk::audio::AudioFileSource,
                                      new zelk::dispatch::Repeat("audio"), "audio");
        *audio << Input("FILE", source_.path.c_str()) << Input("FRAME_LENGTH", hop_)
               << Input("REALTIME", settings_.realtime);
        if (steps_ == 0)
          return (*audio)["OUTPUT"];
        Node* tail = net.create_node(new AppendSilence, new TriggeredOneShot("tail"), "tail");
        *tail << Input("INPUT", (*audio)["OUTPUT"]) << Input("LAST", static_cast<long>(steps_ - 1))
              << Input("TAIL", static_cast<int>(tail_)) << Input("HOP", hop_);
        return (*tail)["OUTPUT"];
      }
      case Source::Kind::Live: {
        // Live audio ends on `stop` or after the frames asked for; an event still sounding then
        // is not reported (no silence follows it).
        long const frames = source_.seconds > 0 ? std::lround(source_.seconds / hop_seconds) : 0;
        Node* audio = net.create_node(new zelk::audio::AudioCapture,
                                      new zelk::dispatch::Repeat("audio"), "audio");
        *audio << Input("CLIENT", "sound_events") << Input("CONNECT", source_.path.c_str())
               << Input("FRAME_LENGTH", hop_) << Input("FRAMES", static_cast<int>(frames));
        return (*audio)["OUTPUT"];
      }
    }
    throw std::logic_error("sound_events: unknown kind of source");
  }

  Settings settings_;
  int sample_rate_;
  int hop_;
  Source source_;
  std::size_t steps_;
  std::size_t tail_;
  Handles& parts_;
};

}  // namespace

zelk::NetworkDef* make_features_network(int hop, int frame_hops, int sample_rate) {
  return new Features(hop, frame_hops, sample_rate);
}

zelk::NetworkDef* make_decision_network(Settings const& settings) {
  return new Decision(settings);
}

zelk::NetworkDef* make_hangover_network(int frames) {
  return new Hangover(frames);
}

struct Detector::Parts : Handles {
  std::unique_ptr<Network> network;
};

// ---- Detector --------------------------------------------------------------------------------

Detector::Detector(Settings const& settings, int sample_rate, Source const& source)
    : settings_(settings),
      sample_rate_(sample_rate),
      hop_(static_cast<int>(std::lround(settings.hop_seconds * sample_rate))),
      source_(source),
      tail_(static_cast<std::size_t>(settings.frame_hops + settings.hangover_frames) + 1),
      parts_(std::make_unique<Parts>()) {
  if (sample_rate <= 0 || hop_ < 1)
    throw std::invalid_argument("sound_events: the frame step must hold at least one sample");
  if (settings.frame_hops < 1)
    throw std::invalid_argument("sound_events: a frame spans at least one step");
  if (settings.hangover_frames < 1 || settings.hangover_frames > 15)
    throw std::invalid_argument("sound_events: the hangover spans 1 to 15 frames");
  std::size_t steps = 0;
  if (source_.kind == Source::Kind::File) {
    zelk::audio::AudioFileInfo const info = zelk::audio::AudioFileSource::info(source_.path);
    if (info.sample_rate != sample_rate) {
      std::ostringstream message;
      message << "sound_events: the detector is built for " << sample_rate << " Hz, "
              << source_.path << " has " << info.sample_rate << " Hz";
      throw std::invalid_argument(message.str());
    }
    file_samples_ = info.frames;
    auto const hop = static_cast<std::size_t>(hop_);
    steps = (static_cast<std::size_t>(std::max<std::int64_t>(info.frames, 0)) + hop - 1) / hop;
  }
  parts_->network = std::make_unique<Network>(
      new DetectorNetwork(settings_, sample_rate_, hop_, source_, steps, tail_, *parts_),
      "sound_events");
}

Detector::~Detector() = default;

double Detector::hop_seconds() const {
  return static_cast<double>(hop_) / sample_rate_;
}

zelk::Network& Detector::network() {
  return *parts_->network;
}

void Detector::dump_graph(std::ostream& os) const {
  parts_->network->dump_graph(os, true);
}

void Detector::dump_clustered_graph(std::ostream& os) const {
  parts_->network->dump_clustered_graph(os);
}

void Detector::stop() {
  parts_->network->stop();
}

std::vector<SoundEvent> Detector::run(Recording const& recording,
                                      std::function<void(Progress const&)> progress) {
  if (source_.kind != Source::Kind::Memory)
    throw std::logic_error("sound_events: this detector reads its own source; run() it");
  if (recording.sample_rate != sample_rate_) {
    std::ostringstream message;
    message << "sound_events: the detector was built for " << sample_rate_
            << " Hz, the recording has " << recording.sample_rate << " Hz";
    throw std::invalid_argument(message.str());
  }
  std::size_t const hop = static_cast<std::size_t>(hop_);
  std::size_t const steps = (recording.samples.size() + hop - 1) / hop;
  // Silence after the end closes an event that still sounds there.
  std::size_t const tail = tail_;
  parts_->progress->prepare(steps + tail, std::move(progress), parts_->report);
  parts_->audio->arm();

  AudioInput* audio = parts_->audio;
  int const rate = sample_rate_;
  std::thread feeder([audio, &recording, hop, steps, tail, rate] {
    if (!audio->wait_for_run())
      return;
    // Each step is stamped with the time of its first sample, counted from the start of the feed.
    std::int64_t const began_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    for (std::size_t i = 0; i < steps + tail; ++i) {
      AudioFrame step(1, static_cast<int>(hop), rate, i);
      std::size_t const begin = i * hop;
      if (begin < recording.samples.size()) {
        std::size_t const end = std::min(begin + hop, recording.samples.size());
        std::copy(recording.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                  recording.samples.begin() + static_cast<std::ptrdiff_t>(end),
                  step.samples.data());
      }
      std::int64_t const stamp_us =
          began_us + static_cast<std::int64_t>(begin) * 1000000 / static_cast<std::int64_t>(rate);
      step.time.setTime(static_cast<long>(stamp_us / 1000000),
                        static_cast<long>(stamp_us % 1000000));
      audio->push(std::move(step));
    }
    audio->close();
  });
  try {
    parts_->network->execute();
  } catch (...) {
    audio->cancel();
    feeder.join();
    throw;
  }
  audio->cancel();
  feeder.join();
  parts_->progress->finish();
  return parts_->report->take();
}

std::vector<SoundEvent> Detector::run(std::function<void(Progress const&)> progress) {
  if (source_.kind == Source::Kind::Memory)
    throw std::logic_error("sound_events: a detector fed from memory runs a recording");
  // A file's steps and the closing silence; a source of unknown length counts no total.
  std::size_t total = 0;
  if (source_.kind == Source::Kind::File && file_samples_ > 0) {
    auto const hop = static_cast<std::size_t>(hop_);
    total = (static_cast<std::size_t>(file_samples_) + hop - 1) / hop + tail_;
  }
  parts_->progress->prepare(total, std::move(progress), parts_->report);
  parts_->network->execute();
  parts_->progress->finish();
  return parts_->report->take();
}

// ---- records, synthesis, files -----------------------------------------------------------------

std::ostream& SoundEvent::write(std::ostream& os) const {
  os << "{event: " << source_id << ", start: " << start << ", end: " << end
     << ", peak_db: " << peak_db << ", peak_hz: " << peak_hz << ", low_hz: " << low_hz
     << ", high_hz: " << high_hz << ", utterance: ";
  UtteranceInfo::write(os);
  return os << "}";
}

namespace {

// "14:03:27.512": the local clock time of a time stamp, to the millisecond.
std::string clock_time(std::int64_t seconds, std::int64_t microseconds) {
  std::time_t const t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  std::ostringstream out;
  out << text << "." << std::setw(3) << std::setfill('0') << microseconds / 1000;
  return out.str();
}

// Guards the writes of every `EventPrinter`, so that printers on different dispatcher threads
// write whole lines and flush them in turn. Never destroyed, so that a printer still writing
// while the process exits finds it.
std::mutex& printer_mutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

}  // namespace

std::string event_row(SoundEvent const& e) {
  // A sweep shows its range, a steady sound the frequency of its loudest frame.
  std::ostringstream hz;
  hz << std::fixed << std::setprecision(0);
  if (e.high_hz > 1.25 * e.low_hz)
    hz << e.low_hz << "-" << e.high_hz;
  else
    hz << e.peak_hz;
  std::ostringstream row;
  row << std::setw(3) << e.source_id << std::fixed << std::setprecision(3) << std::setw(12)
      << e.start << std::setw(10) << e.end << std::setw(15) << e.duration() << std::setprecision(1)
      << std::setw(14) << e.peak_db << "   " << std::left << std::setw(17) << hz.str() << std::right
      << clock_time(e.tv_sec, e.tv_usec);
  return row.str();
}

EventPrinter::EventPrinter() : EventPrinter(std::cout) {}

EventPrinter::EventPrinter(std::ostream& os) : NodeDef("EventPrinter"), os_(os) {
  *this << Terminal::in("INPUT", "detected events (SoundEvent)");
}

bool EventPrinter::operator()(std::size_t, DataSourceMap& in, DataSinkMap&) {
  zelk::data const value = in["INPUT"].last();
  std::string const line = event_row(value.cast<SoundEvent>()) + "\n";
  std::lock_guard<std::mutex> lock(printer_mutex());
  os_ << line << std::flush;
  return true;
}

void register_kinds(zelk::Registry& registry) {
  registry.try_add_node_kind<Framer>(
      "joins steps of audio into overlapping mono frames of FRAME_HOPS steps");
  registry.try_add_node_kind<FrameLevel>("a frame's level in dBFS");
  registry.try_add_node_kind<ZeroCrossings>("a frame's zero crossings per sample");
  registry.try_add_node_kind<Spectrum>(
      "a frame's spectral flatness and the frequency of its spectral peak");
  registry.try_add_node_kind<EventBuilder>(
      "turns per-frame decisions, levels and peaks into SoundEvent records");
  registry.try_add_node_kind<AppendSilence>(
      "passes steps of audio on and appends silent steps after the last one");
  registry.try_add_node_kind<EventPrinter>(
      "writes each SoundEvent to standard output as one row of a table");
}

std::string Burst::describe() const {
  std::ostringstream text;
  switch (shape) {
    case Shape::Tone:
      text << "tone " << f0 << " Hz";
      break;
    case Shape::Chirp:
      text << "chirp " << f0 << "-" << f1 << " Hz";
      break;
    case Shape::Noise:
      text << "noise burst";
      break;
  }
  return text.str();
}

std::vector<Burst> demo_plan() {
  using Shape = Burst::Shape;
  return {
      {Shape::Tone, 0.50, 0.80, 440, 440, -12},   {Shape::Tone, 1.20, 1.35, 1000, 1000, -18},
      {Shape::Chirp, 2.00, 3.00, 300, 3000, -14}, {Shape::Noise, 3.50, 3.65, 0, 0, -10},
      {Shape::Tone, 4.20, 4.70, 2000, 2000, -20}, {Shape::Tone, 5.20, 5.45, 660, 660, -15},
  };
}

Recording synthesize(std::vector<Burst> const& plan, double seconds, int sample_rate,
                     double noise_db, unsigned seed) {
  Recording recording;
  recording.sample_rate = sample_rate;
  auto const n = static_cast<std::size_t>(std::llround(seconds * sample_rate));
  recording.samples.resize(n);
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  double const noise_rms = std::pow(10.0, noise_db / 20.0);
  std::vector<double> x(n);
  for (double& v : x)
    v = noise_rms * gauss(random);

  double const ramp = 0.005;  // raised-cosine edges, so the bursts do not click
  for (Burst const& b : plan) {
    double const rms = std::pow(10.0, b.level_db / 20.0);
    double const length = b.end - b.start;
    auto const first = static_cast<std::size_t>(std::llround(b.start * sample_rate));
    auto const last = std::min(n, static_cast<std::size_t>(std::llround(b.end * sample_rate)));
    for (std::size_t i = first; i < last; ++i) {
      double const t = static_cast<double>(i - first) / sample_rate;
      double const edge = std::min(t, length - t) / ramp;
      double const envelope = edge >= 1 ? 1.0 : 0.5 - 0.5 * std::cos(kPi * std::max(edge, 0.0));
      double v = 0;
      switch (b.shape) {
        case Burst::Shape::Tone:
          v = std::sqrt(2.0) * rms * std::sin(2 * kPi * b.f0 * t);
          break;
        case Burst::Shape::Chirp:
          v = std::sqrt(2.0) * rms *
              std::sin(2 * kPi * (b.f0 * t + (b.f1 - b.f0) * t * t / (2 * length)));
          break;
        case Burst::Shape::Noise:
          v = rms * gauss(random);
          break;
      }
      x[i] += envelope * v;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    recording.samples[i] = static_cast<float>(std::max(-1.0, std::min(1.0, x[i])));
  return recording;
}

namespace {

// Writes what its "audio" node is given into a 16-bit WAV file through an `AudioFileSink`.
class WavWriter : public zelk::NetworkDef {
 public:
  explicit WavWriter(std::string path) : NetworkDef("WavWriter"), path_(std::move(path)) {}
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    audio = new zelk::node::PublishData;
    Node* source = net.create_node(audio, new zelk::dispatch::Repeat("audio"), "audio");
    Node* writer =
        net.create_node(new zelk::audio::AudioFileSink, new TriggeredOneShot("writer"), "writer");
    *writer << Input("INPUT", (*source)["OUTPUT"]) << Input("FILE", path_.c_str())
            << Input("FORMAT", "wav16");
  }
  zelk::node::PublishData* audio = nullptr;

 private:
  std::string path_;
};

// Mixes the frames it receives down to mono and appends them to a recording. `receive` runs on
// the node's dispatcher thread; the host reads the recording once the run's threads are joined.
class MonoRecorder : public zelk::node::SubscribeData {
 public:
  explicit MonoRecorder(Recording& recording) : recording_(recording) {}
  void receive(zelk::data const& value) override {
    AudioFrame const& frame = value.cast<AudioFrame>();
    recording_.sample_rate = frame.sample_rate;
    auto const channels = static_cast<float>(frame.channels());
    for (int i = 0; i < frame.length(); ++i) {
      float sum = 0;
      for (int c = 0; c < frame.channels(); ++c)
        sum += frame.samples(c, i);
      recording_.samples.push_back(sum / channels);
    }
  }

 private:
  Recording& recording_;
};

// Reads an audio file through an `AudioFileSource` into a recording.
class WavReader : public zelk::NetworkDef {
 public:
  WavReader(std::string path, Recording& recording)
      : NetworkDef("WavReader"), path_(std::move(path)), recording_(recording) {}
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    source = new zelk::audio::AudioFileSource;
    Node* reader = net.create_node(source, new zelk::dispatch::Repeat("reader"), "reader");
    *reader << Input("FILE", path_.c_str()) << Input("FRAME_LENGTH", 4096);
    Node* samples =
        net.create_node(new MonoRecorder(recording_), new TriggeredOneShot("samples"), "samples");
    *samples << Input("INPUT", (*reader)["OUTPUT"]);
  }
  zelk::audio::AudioFileSource* source = nullptr;

 private:
  std::string path_;
  Recording& recording_;
};

constexpr int kFileFrame = 4096;

}  // namespace

void write_wav(std::string const& path, Recording const& recording) {
  try {
    WavWriter* const def = new WavWriter(path);
    Network network(def, "write_wav");
    network.start();
    // At least one frame, so that an empty recording makes an empty file too.
    std::size_t const n = recording.samples.size();
    std::size_t const frames = std::max<std::size_t>(1, (n + kFileFrame - 1) / kFileFrame);
    for (std::size_t k = 0; k < frames; ++k) {
      std::size_t const begin = k * kFileFrame;
      int const length = static_cast<int>(std::min<std::size_t>(kFileFrame, n - begin));
      AudioFrame frame(1, length, recording.sample_rate, k);
      std::copy(recording.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                recording.samples.begin() + static_cast<std::ptrdiff_t>(begin) + length,
                frame.samples.data());
      def->audio->push(std::move(frame));
    }
    def->audio->close();
    network.wait();
  } catch (zelk::base_error const& error) {
    throw std::runtime_error(error.what());
  }
}

Recording read_wav(std::string const& path) {
  Recording recording;
  try {
    WavReader* const def = new WavReader(path, recording);
    Network network(def, "read_wav");
    network.execute();
    recording.sample_rate = def->source->sample_rate();
  } catch (zelk::base_error const& error) {
    throw std::runtime_error(error.what());
  }
  return recording;
}

}  // namespace sound_events
