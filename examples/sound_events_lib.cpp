// The sound-event detector: host node definitions, the nested networks and the host side of a run.
#include "sound_events_lib.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include <sndfile.h>
#include <Eigen/Dense>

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

namespace {

constexpr double kPi = 3.14159265358979323846;

// One step of audio, as the host pushes it.
class Chunk : public zelk::object {
 public:
  std::size_t index = 0;
  std::vector<float> samples;
  std::ostream& write(std::ostream& os) const override {
    return os << "{chunk: " << index << ", samples: " << samples.size() << "}";
  }
};

// A frame: the newest step and the steps before it, oldest first.
class Frame : public zelk::object {
 public:
  std::size_t index = 0;
  Eigen::VectorXf samples;
  std::ostream& write(std::ostream& os) const override {
    return os << "{frame: " << index << ", samples: " << samples.size() << "}";
  }
};

// ---- host node definitions -------------------------------------------------------------------

// Joins the newest step with the `hops - 1` steps before it into one frame. The earlier steps stay
// in the input's look-back window, which this definition opens on its first firing; before the
// window has filled, the missing steps are silence.
class Framer : public zelk::NodeDef {
 public:
  Framer(int hop, int hops) : NodeDef("Framer"), hop_(hop), hops_(hops) {
    *this << Terminal::in("INPUT", "steps of audio (Chunk)");
    *this >> Terminal::out("OUTPUT", "overlapping frames (Frame)");
  }

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    DataSource& input = in["INPUT"];
    long const back = hops_ - 1;
    if (count == 0)
      input.set_look_window(back, 0);
    long const have = std::min(static_cast<long>(count), back);
    Frame frame;
    frame.index = count;
    frame.samples = Eigen::VectorXf::Zero(static_cast<Eigen::Index>(hop_) * hops_);
    Eigen::Index offset = static_cast<Eigen::Index>(back - have) * hop_;
    for (long j = have; j >= 0; --j) {
      zelk::data const value = input.relative(static_cast<int>(-j));
      Chunk const& step = value.cast<Chunk>();
      frame.samples.segment(offset, hop_) =
          Eigen::Map<Eigen::VectorXf const>(step.samples.data(), hop_);
      offset += hop_;
    }
    out["OUTPUT"].push(std::move(frame));
    return true;
  }
  void reset() override {}

 private:
  int hop_;
  int hops_;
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
// near 0 for a tone, near 0.56 for white noise) and the frequency of its peak.
class Spectrum : public zelk::NodeDef {
 public:
  Spectrum(int frame_length, int sample_rate) : NodeDef("Spectrum") {
    *this << Terminal::in("INPUT", "frames");
    *this >> Terminal::out("FLATNESS", "spectral flatness (double)");
    *this >> Terminal::out("PEAK_HZ", "frequency of the strongest bin (double)");
    int size = 1;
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
  }

  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    zelk::data const value = in["INPUT"].last();
    Eigen::VectorXf const& x = value.cast<Frame>().samples;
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
  Eigen::MatrixXf cos_;
  Eigen::MatrixXf sin_;
  double bin_hz_ = 0;
};

// Turns the per-frame decisions into events. An event opens when the held decision rises and
// closes when it falls; it spans the frames whose own decision was active, and its level and
// frequency range are taken over those frames. A frame covers its newest step and the steps
// before it, so an event starts at the newest step of its first frame and ends with the oldest
// step of its last frame.
class EventBuilder : public zelk::NodeDef {
 public:
  EventBuilder(double hop_seconds, int frame_hops, double min_seconds)
      : NodeDef("EventBuilder"),
        hop_seconds_(hop_seconds),
        frame_hops_(frame_hops),
        min_seconds_(min_seconds) {
    *this << Terminal::in("ACTIVE", "the frame's own decision (bool)");
    *this << Terminal::in("HELD", "the decision after hangover (bool)");
    *this << Terminal::in("LEVEL", "level, dBFS (double)");
    *this << Terminal::in("PEAK_HZ", "frequency of the spectral peak (double)");
    *this >> Terminal::out("EVENT", "one SoundEvent per finished event");
  }

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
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

  double hop_seconds_;
  int frame_hops_;
  double min_seconds_;
  // The state of the event being built; touched by the node's dispatcher thread during a run and
  // by `reset` on the host thread before it.
  bool open_ = false;
  int next_id_ = 1;
  std::int64_t origin_us_ = 0;
  SoundEvent current_;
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
    Node* framer =
        net.create_node(new Framer(hop_, frame_hops_), new TriggeredOneShot("framer"), "framer");
    *framer << Input("INPUT", in["AUDIO"]);
    Node* level = net.create_node(new FrameLevel, new TriggeredOneShot("level"), "level");
    Node* zcr = net.create_node(new ZeroCrossings, new TriggeredOneShot("zcr"), "zcr");
    Node* spectrum = net.create_node(new Spectrum(hop_ * frame_hops_, sample_rate_),
                                     new TriggeredOneShot("spectrum"), "spectrum");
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

// Decides per frame: loud AND (tonal OR steady). The thresholds are typed literals.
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
  DetectorNetwork(Settings const& settings, int sample_rate, int hop, Handles& parts)
      : NetworkDef("SoundEventDetector"),
        settings_(settings),
        sample_rate_(sample_rate),
        hop_(hop),
        parts_(parts) {}

  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    double const hop_seconds = static_cast<double>(hop_) / sample_rate_;
    parts_.audio = new AudioInput;
    Node* audio = net.create_node(parts_.audio, new zelk::dispatch::Repeat("audio"), "audio");
    DataSource* steps = &(*audio)["OUTPUT"];
    if (settings_.realtime) {
      // One step per period of the pacer's clock: the audio's own rate.
      Node* pacer = net.create_node(new zelk::node::Sleep, new TriggeredOneShot("pacer"), "pacer");
      *pacer << Input("INPUT", *steps) << Input("SECONDS", static_cast<float>(hop_seconds))
             << Input("USE_INPUT_OUTPUT", true) << Input("INTERRUPT_CYCLE", 1);
      steps = &(*pacer)["OUTPUT"];
    }
    Network* features = net.create_network(new Features(hop_, settings_.frame_hops, sample_rate_),
                                           nullptr, "features");
    *features << Input("AUDIO", *steps);
    Network* decide = net.create_network(new Decision(settings_), nullptr, "decide");
    *decide << Input("LEVEL", (*features)["LEVEL"]) << Input("ZCR", (*features)["ZCR"])
            << Input("FLATNESS", (*features)["FLATNESS"]);
    Network* hangover =
        net.create_network(new Hangover(settings_.hangover_frames), nullptr, "hangover");
    *hangover << Input("ACTIVE", (*decide)["ACTIVE"]);

    Node* events = net.create_node(
        new EventBuilder(hop_seconds, settings_.frame_hops, settings_.min_event_seconds),
        new TriggeredOneShot("events"), "events");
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
  Settings settings_;
  int sample_rate_;
  int hop_;
  Handles& parts_;
};

}  // namespace

struct Detector::Parts : Handles {
  std::unique_ptr<Network> network;
};

// ---- Detector --------------------------------------------------------------------------------

Detector::Detector(Settings const& settings, int sample_rate)
    : settings_(settings),
      sample_rate_(sample_rate),
      hop_(static_cast<int>(std::lround(settings.hop_seconds * sample_rate))),
      parts_(std::make_unique<Parts>()) {
  if (sample_rate <= 0 || hop_ < 1)
    throw std::invalid_argument("sound_events: the frame step must hold at least one sample");
  if (settings.frame_hops < 1)
    throw std::invalid_argument("sound_events: a frame spans at least one step");
  if (settings.hangover_frames < 1 || settings.hangover_frames > 15)
    throw std::invalid_argument("sound_events: the hangover spans 1 to 15 frames");
  parts_->network = std::make_unique<Network>(
      new DetectorNetwork(settings_, sample_rate_, hop_, *parts_), "sound_events");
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
  if (recording.sample_rate != sample_rate_) {
    std::ostringstream message;
    message << "sound_events: the detector was built for " << sample_rate_
            << " Hz, the recording has " << recording.sample_rate << " Hz";
    throw std::invalid_argument(message.str());
  }
  std::size_t const hop = static_cast<std::size_t>(hop_);
  std::size_t const steps = (recording.samples.size() + hop - 1) / hop;
  // Silence after the end closes an event that still sounds there: the last frame must pass the
  // whole frame and the hangover.
  std::size_t const tail =
      static_cast<std::size_t>(settings_.frame_hops + settings_.hangover_frames) + 1;
  parts_->progress->prepare(steps + tail, std::move(progress), parts_->report);
  parts_->audio->arm();

  AudioInput* audio = parts_->audio;
  std::thread feeder([audio, &recording, hop, steps, tail] {
    if (!audio->wait_for_run())
      return;
    for (std::size_t i = 0; i < steps + tail; ++i) {
      Chunk chunk;
      chunk.index = i;
      chunk.samples.assign(hop, 0.0f);
      std::size_t const begin = i * hop;
      if (begin < recording.samples.size()) {
        std::size_t const end = std::min(begin + hop, recording.samples.size());
        std::copy(recording.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                  recording.samples.begin() + static_cast<std::ptrdiff_t>(end),
                  chunk.samples.begin());
      }
      audio->push(std::move(chunk));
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

// ---- records, synthesis, files -----------------------------------------------------------------

std::ostream& SoundEvent::write(std::ostream& os) const {
  os << "{event: " << source_id << ", start: " << start << ", end: " << end
     << ", peak_db: " << peak_db << ", peak_hz: " << peak_hz << ", low_hz: " << low_hz
     << ", high_hz: " << high_hz << ", utterance: ";
  UtteranceInfo::write(os);
  return os << "}";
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
struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;
}  // namespace

void write_wav(std::string const& path, Recording const& recording) {
  SF_INFO info{};
  info.samplerate = recording.sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file)
    throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  auto const frames = static_cast<sf_count_t>(recording.samples.size());
  if (sf_writef_float(file.get(), recording.samples.data(), frames) != frames)
    throw std::runtime_error("cannot write " + path + ": " + sf_strerror(file.get()));
}

Recording read_wav(std::string const& path) {
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file)
    throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  if (info.channels < 1 || info.frames < 0)
    throw std::runtime_error("cannot read " + path + ": no audio channels");
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                 static_cast<std::size_t>(info.channels));
  sf_count_t const got = sf_readf_float(file.get(), interleaved.data(), info.frames);
  Recording recording;
  recording.sample_rate = info.samplerate;
  recording.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  auto const channels = static_cast<std::size_t>(info.channels);
  for (std::size_t i = 0; i < recording.samples.size(); ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c)
      sum += interleaved[i * channels + c];
    recording.samples[i] = sum / static_cast<float>(channels);
  }
  return recording;
}

}  // namespace sound_events
