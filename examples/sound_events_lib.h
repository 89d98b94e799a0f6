// A sound-event detector built as a zelk network, shared by the `sound_events` program and its
// test: the test drives exactly the code path the program runs.
//
// The network (built once per `Detector`):
//
//   audio (the source: PublishData, or AudioFileSource) -> [pacer (Sleep) or tail]
//     -> features (nested network): framer -> level, zcr, spectrum
//     -> decide   (nested network): loud AND (tonal OR steady)
//     -> hangover (nested network): the decision OR-ed with its last frames (Delay, IF, IterCount)
//     -> events (host node) -> report (SubscribeData)
//   features.LEVEL -> progress (SubscribeData)
//
// Whatever the source, it emits one `zelk::audio::Frame` per step of `hop_seconds` (any number
// of channels; the framer mixes them down to mono). From memory, a host thread cuts the recording
// into steps and pushes them into a `PublishData` (paced by a `Sleep` node in real time); from a
// file, an `AudioFileSource` reads them (paced by itself in real time) and a `tail` node appends
// the silence that closes an event still sounding at the end. Every other node runs on its own
// dispatcher thread. Events reach the host as `SoundEvent` records (an `UtteranceInfo` with the
// event's times and levels).
//
// The host node definitions are kinds of a `zelk::Registry` too (`register_kinds`), so that a
// network described in a file can use them: each is default-constructible and takes its
// parameters from inputs with defaults, the detector's own at 16 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zelk/nodedef.h>
#include <zelk/source.h>

namespace zelk {
class DataSinkMap;
class DataSourceMap;
class Network;
class NetworkDef;
class Registry;
}  // namespace zelk

namespace sound_events {

// Settings of the detector. The defaults suit recordings whose events stand at least 10 dB above
// a -30 dBFS threshold.
struct Settings {
  // Frame step; every pushed block of audio is one step long.
  double hop_seconds = 0.010;
  // A frame spans this many steps (30 ms by default), so consecutive frames overlap.
  int frame_hops = 3;
  // A frame is loud when its level (dBFS, RMS relative to full scale) is above this.
  double level_threshold_db = -30.0;
  // A frame is tonal when its spectral flatness is below this (white noise is near 0.56) ...
  double max_flatness = 0.30;
  // ... or steady when its zero-crossing rate (per sample) is below this.
  double max_zero_crossing_rate = 0.25;
  // An event goes on while any of this many previous frames was active (1 to 15).
  int hangover_frames = 3;
  // Shorter events are dropped.
  double min_event_seconds = 0.03;
  // Pace the input at the audio's own rate: a `Sleep` node paces a recording from memory, an
  // `AudioFileSource` paces itself.
  bool realtime = false;
  // Declare the three thresholds above as parameters of the "decide" network, bound to the
  // settings they decide with, so that a running detector is tuned by path
  // ("decide.level_threshold", "decide.max_flatness", "decide.max_zero_crossing_rate"; a studio
  // shows them as sliders). Off, the thresholds are plain settings, as a network file has them.
  bool tunable = false;
};

// Where a detector's audio comes from. Every kind is one source node named "audio" whose "OUTPUT"
// emits `zelk::audio::Frame` values of one step each, so nothing after it depends on the kind.
struct Source {
  enum class Kind {
    // `Detector::run(recording)` pushes a recording from memory through a `PublishData` node.
    Memory,
    // An `AudioFileSource` node reads `path`; `Detector::run()` runs it.
    File,
    // An `AudioCapture` node records one channel from the JACK port(s) `path` names ("physical":
    // the server's first capture port) for `seconds` (0: until `stop`); `Detector::run()` runs
    // it. The detector's sample rate must be the server's (`zelk::audio::jack_server_info`).
    Live,
  };
  Kind kind = Kind::Memory;
  std::string path;
  double seconds = 0;

  static Source memory() { return Source(); }
  static Source file(std::string path) { return Source{Kind::File, std::move(path), 0}; }
  static Source live(std::string ports = "physical", double seconds = 0) {
    return Source{Kind::Live, std::move(ports), seconds};
  }
};

// Mono audio in memory, samples in [-1, 1].
struct Recording {
  int sample_rate = 16000;
  std::vector<float> samples;
  double seconds() const { return static_cast<double>(samples.size()) / sample_rate; }
};

// One burst that the generator puts into a synthetic recording.
struct Burst {
  enum class Shape { Tone, Chirp, Noise };
  Shape shape = Shape::Tone;
  double start = 0;       // seconds
  double end = 0;         // seconds
  double f0 = 0;          // Hz; start frequency of a chirp
  double f1 = 0;          // Hz; end frequency of a chirp
  double level_db = -12;  // RMS level, dBFS
  // Tones and chirps are events; a broadband noise burst is not and must be ignored.
  bool is_event() const { return shape != Shape::Noise; }
  // "tone 440 Hz", "chirp 300-3000 Hz", "noise burst".
  std::string describe() const;
};

// The demo's recording: tone bursts, a chirp and a noise burst over 6 seconds.
std::vector<Burst> demo_plan();
constexpr double demo_seconds = 6.0;

// Bursts over white background noise at `noise_db` (dBFS RMS); deterministic for one seed.
Recording synthesize(std::vector<Burst> const& plan, double seconds, int sample_rate = 16000,
                     double noise_db = -45.0, unsigned seed = 1);

// 16-bit PCM WAV, written by an `AudioFileSink` and read by an `AudioFileSource` (any format
// libsndfile reads), each in a network of its own; read_wav mixes several channels down to mono.
// Both throw std::runtime_error with the node's message, which carries libsndfile's.
void write_wav(std::string const& path, Recording const& recording);
Recording read_wav(std::string const& path);

// A detected event as the network delivers it: an utterance record (`source_id` is the event's
// number, the time stamp is the wall-clock time of its start) with the event's times in the
// recording and its levels.
class SoundEvent : public zelk::UtteranceInfo {
 public:
  double start = 0;  // seconds from the start of the recording
  double end = 0;
  double peak_db = 0;  // level of the loudest frame, dBFS
  double peak_hz = 0;  // frequency of the spectral peak in the loudest frame
  double low_hz = 0;   // range of the spectral peak over the event's frames
  double high_hz = 0;
  std::size_t first_frame = 0;
  std::size_t last_frame = 0;

  double duration() const { return end - start; }
  // "{event: 1, start: 0.5, end: 0.8, peak_db: -12, peak_hz: 440, low_hz: 437, high_hz: 440,
  // utterance: {client_id: ...}}" (one line).
  std::ostream& write(std::ostream& os) const override;
};

// The event as one row of the `sound_events` program's table, without the line end: its number,
// start, end and duration in seconds, peak level, frequency (a sweep's range, otherwise the peak's
// frequency) and the local clock time of its time stamp, in aligned columns.
std::string event_row(SoundEvent const& event);

// Definition "EventPrinter": input "INPUT" (`SoundEvent` values). Writes each event as its
// `event_row` and a line end, and flushes the stream after each line. Printers on different
// dispatcher threads write whole lines. A default printer writes to standard output.
class EventPrinter : public zelk::NodeDef {
 public:
  EventPrinter();
  // Writes to `os`, which must outlive the definition.
  explicit EventPrinter(std::ostream& os);
  bool operator()(std::size_t count, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override;
  void reset() override {}

 private:
  std::ostream& os_;
};

// Adds the detector's host kinds to `registry` (usually `zelk::Registry::global()`). A kind
// already registered under one of these names is kept, so a second call changes nothing. Their
// parameters are inputs with defaults, read on the first firing of a run, as numbers or as
// decimal text; a value out of range fails the run with "<kind>: <TERMINAL> must be ...":
//   Framer         INPUT (zelk::audio::Frame steps) -> OUTPUT (frames);
//                  HOP (int, samples per step, 160), FRAME_HOPS (int, steps per frame, 3)
//   FrameLevel     INPUT (frames) -> OUTPUT (double, dBFS)
//   ZeroCrossings  INPUT (frames) -> OUTPUT (double, crossings per sample)
//   Spectrum       INPUT (frames) -> FLATNESS, PEAK_HZ (double);
//                  FRAME_LENGTH (int, samples, 480), SAMPLE_RATE (int, 16000)
//   EventBuilder   ACTIVE, HELD (bool), LEVEL, PEAK_HZ (double) -> EVENT (SoundEvent);
//                  HOP_SECONDS (double, 0.01), FRAME_HOPS (int, 3), MIN_SECONDS (double, 0.03)
//   AppendSilence  INPUT (zelk::audio::Frame steps) -> OUTPUT; LAST (long, the sequence number
//                  of the last step, -1: none), TAIL (int, silent steps, 7), HOP (int, 160)
//   EventPrinter   INPUT (SoundEvent), written to standard output
void register_kinds(zelk::Registry& registry);

// The detector's three nested networks, for a host that assembles the detector from its parts
// (examples/sound_events_dds.cpp runs them in two processes). Each call makes a fresh definition
// for `Network::create_network`, which takes it over:
//   features  AUDIO (zelk::audio::Frame steps of `hop` samples) -> LEVEL, ZCR, FLATNESS, PEAK_HZ
//             (double, one per frame of `frame_hops` steps)
//   decision  LEVEL, ZCR, FLATNESS -> ACTIVE (bool): loud AND (tonal OR steady), with the
//             thresholds of `settings`
//   hangover  ACTIVE -> HELD (bool): ACTIVE OR its previous `frames` values (1 to 15)
zelk::NetworkDef* make_features_network(int hop, int frame_hops, int sample_rate);
zelk::NetworkDef* make_decision_network(Settings const& settings);
zelk::NetworkDef* make_hangover_network(int frames);

struct Progress {
  std::size_t frames_done = 0;
  std::size_t frames_total = 0;
  std::size_t events = 0;
};

// Builds the network for one sample rate and one source, and runs it. Not thread-safe: one host
// thread constructs it and calls `run`; `stop` may come from any thread while `run` runs. With
// `realtime` from memory, the `Sleep` pacer counts its periods from the construction of the
// detector, so build it right before running. A source that is a file is looked at when the
// detector is built (its length, for the progress and the closing silence); build the detector
// for the file's own sample rate (`zelk::audio::AudioFileSource::info`). A file that cannot be
// read fails the construction with the `zelk::RuntimeError` of `info`, one of another rate with
// `std::invalid_argument`.
class Detector {
 public:
  Detector(Settings const& settings, int sample_rate, Source const& source = Source::memory());
  ~Detector();
  Detector(Detector const&) = delete;
  Detector& operator=(Detector const&) = delete;

  // Runs the recording through the network (a detector whose source is `Source::Kind::Memory`)
  // and returns the events in time order. `progress` is called on a dispatcher thread every ten
  // frames, and once more on the calling thread when the run has ended. A node error reaches the
  // caller as the `zelk::RuntimeError` that `Network::execute` throws.
  std::vector<SoundEvent> run(Recording const& recording,
                              std::function<void(Progress const&)> progress = {});
  // The same for a source that feeds itself (a file): the run ends when the source does, or on
  // `stop`.
  std::vector<SoundEvent> run(std::function<void(Progress const&)> progress = {});
  // Ends a running `run` early; the events found so far are returned.
  void stop();
  // The network's graph in the DOT language (`Network::dump_graph`).
  void dump_graph(std::ostream& os) const;
  // The whole data flow with the nested networks as clusters (`Network::dump_clustered_graph`).
  void dump_clustered_graph(std::ostream& os) const;
  zelk::Network& network();

  int hop_samples() const { return hop_; }
  double hop_seconds() const;

 private:
  struct Parts;
  Settings settings_;
  int sample_rate_;
  int hop_;
  Source source_;
  // Steps of silence after the last one: the last frame must pass the whole frame and the
  // hangover.
  std::size_t tail_;
  // The file's length in samples, when the source is a file.
  std::int64_t file_samples_ = 0;
  std::unique_ptr<Parts> parts_;
};

}  // namespace sound_events
