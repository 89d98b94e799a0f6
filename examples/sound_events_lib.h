// A sound-event detector built as a zelk network, shared by the `sound_events` program and its
// test: the test drives exactly the code path the program runs.
//
// The network (built once per `Detector`):
//
//   audio (PublishData) -> [pacer (Sleep), only in real time]
//     -> features (nested network): framer -> level, zcr, spectrum
//     -> decide   (nested network): loud AND (tonal OR steady)
//     -> hangover (nested network): the decision OR-ed with its last frames (Delay, IF, IterCount)
//     -> events (host node) -> report (SubscribeData)
//   features.LEVEL -> progress (SubscribeData)
//
// A host thread cuts the recording into steps of `hop_seconds` and pushes them into `audio`; every
// other node runs on its own dispatcher thread. Events reach the host as `SoundEvent` records
// (an `UtteranceInfo` with the event's times and levels).
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelk/source.h>

namespace zelk {
class Network;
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
  // Pace the input with a `Sleep` node at the audio's own rate.
  bool realtime = false;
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

// 16-bit PCM WAV through libsndfile; read_wav mixes several channels down to mono. Both throw
// std::runtime_error with libsndfile's message.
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

struct Progress {
  std::size_t frames_done = 0;
  std::size_t frames_total = 0;
  std::size_t events = 0;
};

// Builds the network for one sample rate and runs recordings through it. Not thread-safe: one
// host thread constructs it and calls `run`; `stop` may come from any thread while `run` runs.
// With `realtime`, the `Sleep` pacer counts its periods from the construction of the detector,
// so build it right before running.
class Detector {
 public:
  Detector(Settings const& settings, int sample_rate);
  ~Detector();
  Detector(Detector const&) = delete;
  Detector& operator=(Detector const&) = delete;

  // Runs the recording through the network and returns the events in time order. `progress` is
  // called on a dispatcher thread every ten frames, and once more on the calling thread when the
  // run has ended. A node error reaches the caller as the `zelk::RuntimeError` that
  // `Network::execute` throws.
  std::vector<SoundEvent> run(Recording const& recording,
                              std::function<void(Progress const&)> progress = {});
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
  std::unique_ptr<Parts> parts_;
};

}  // namespace sound_events
