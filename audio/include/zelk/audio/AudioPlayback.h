// `audio::AudioPlayback`: frames from a network out through JACK output ports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <zelk/audio/export.h>
#include <zelk/audio/live-ring.h>
#include <zelk/dispatch.h>
#include <zelk/nodedef.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace audio {

// Definition "AudioPlayback": a sink node that registers CHANNELS output ports
// on the process's one JACK client ("<CLIENT>:out_1", ..., or "<client>:<CLIENT>_out_1", ... when
// the client is another node's; see "One client" below) and plays the `audio::Frame` values that
// arrive on "INPUT", one per firing, in order. Run it under a lock-step dispatcher
// (`dispatch::TriggeredOneShot`).
//
// Settings (inputs with defaults, read when the run starts; texts are parsed):
//   CLIENT        text  "zelk-playback" the JACK client's name (JACK adds a suffix when taken);
//                                       with a client open already, the prefix of the ports
//   CHANNELS      int   1               ports, and the rows every frame must have, 1 to 64
//   CONNECT       text  "physical"      what port c connects to: "physical" (the server's
//                                       physical playback ports, in order, as many as there
//                                       are up to CHANNELS), "" (nothing) or comma-separated
//                                       port names ("system:playback_1, system:playback_2")
//   FRAME_LENGTH  int   0               the samples per channel every frame must have; 0: the
//                                       server's period
//   RING          int   16              frames the ring between the node and the JACK callback
//                                       holds, 1 to 4096, and at most 2^26
//                                       samples in all (RING x CHANNELS x
//                                       the frame length)
//   LATENCY       int   2               frames buffered before playing begins, 1 to RING
//
// Latency: the callback writes silence until LATENCY frames wait in the ring, then plays one
// frame per frame time. With frames as long as the period and a producer that keeps pace (a
// capture on the same server, say), a frame therefore leaves LATENCY periods after it reached
// the ring, and the path from a capture callback to the playback callback takes LATENCY periods
// when the network carries each frame within a period; LATENCY - 1 periods is the jitter the
// network may add before the ring runs dry. The ports are registered and connected when the
// run starts, before any node fires (see `run_starting`), so no frame piles up in front of the
// ring and LATENCY 1 and 2 hold as they read.
//
// The firing copies the frame into a free slot of a `PlaybackRing`; with the ring full it sleeps
// until the callback frees one (no polling), and `Network::stop` wakes it at once. The callback
// never blocks, locks or allocates. Once playing, a period that finds the ring empty writes
// silence and counts one underrun: the count shows as "underruns" in `Network::metrics()` and in
// the status dump's metrics line. When the run ends the node plays out what the ring still holds
// (at most RING frames, waiting at most that long plus half a second) without counting
// underruns, then closes the client. The node cannot tell the last frame of a stream from a late
// one: should winding the run down take longer than the frames left in the ring last, the
// periods in between count as underruns.
//
// Errors ("Exception in AudioPlayback(<node>): <what>" in what `execute` throws, which alone
// names the node): when the run starts, no JACK server, a port
// in CONNECT that does not exist ("no JACK port '<name>' to connect to") and a setting out of
// range; on the dispatcher thread, a value on INPUT that is not an `audio::Frame`, a frame of
// another shape or sample rate than the node plays, and the server shutting down ("the JACK server
// went away: <reason>"), which wakes a firing waiting for room at once and fails the next one.
//
// One client: every live node of the process shares one JACK client, opened (and activated) by
// the first node that needs it, under its CLIENT name, and closed when the last node lets go; one
// process callback serves the ports of every node (see audio/src/jack-client.h). A node whose
// CLIENT is the client's name keeps plain port names; the others prefix theirs with their CLIENT.
//
// Stall watch: as `AudioCapture`'s, on the waits for room in a full ring: a callback that has
// not run for 16 periods (and at least half a second) fails the run with "the JACK process
// callback has not run for <ms> ms: the server stalled".
//
// Threads: the node's dispatcher thread fires; JACK's threads run the callbacks; `underruns`,
// `buffered` and `report_counts` are thread-safe.
class ZELK_AUDIO_API AudioPlayback : public NodeDef,
                                     public zelk::detail::RunStartObserver,
                                     public zelk::detail::RunEndObserver {
 public:
  AudioPlayback();
  ~AudioPlayback() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Drops the last run's client and ring: the counts start from zero. Host thread, before a run.
  void reset() override;
  // Reads the settings, makes the ring, registers the ports on the shared JACK client and
  // connects them, so that the callback plays from the start of the run and the first frame
  // finds everything ready: the ring then holds LATENCY frames at most when the first one is
  // played. Host thread, before the run's threads start.
  void run_starting(DataSourceMap& in) override;
  // Plays out the ring and closes the JACK client. Host thread, after the run's threads are
  // joined.
  void run_ended() override;
  // Appends {"underruns", n}.
  void report_counts(std::vector<NamedCount>& out) const override;
  // Periods of the current (or last) run that found the ring empty while playing. Thread-safe.
  std::uint64_t underruns() const;
  // Frames waiting in the ring of the current run (0 before the run starts). Thread-safe.
  std::size_t buffered() const;

  // Test hook: as `AudioCapture::set_test_driver`; the host stands in for the JACK callback with
  // `run_period`, which fills `channels[c]` (CHANNELS of them) with `count` samples as the
  // process callback would and returns true, or returns false (and writes nothing) before the
  // start of the run has made the ring and once the run has ended. At the end of a run
  // with a test driver nothing is played out.
  void set_test_driver(int sample_rate, int period);
  // As `AudioCapture::set_test_driver(sample_rate, period, watched)`.
  void set_test_driver(int sample_rate, int period, bool watched);
  bool run_period(float* const* channels, std::uint32_t count);
  // Test hook: the stall watch's waits (for a free slot) of the current (or last) run that timed
  // out, whether the callback had run meanwhile or not; the one that finds it has not fails the
  // run. Thread-safe.
  std::uint64_t stall_timeouts() const;

 private:
  struct Live;
  class Waker : public dispatch::QuitWaker {
   public:
    explicit Waker(AudioPlayback& owner) : owner_(owner) {}
    // Called with the dispatcher's mutex held; posts the ring's semaphore, takes no lock.
    void wake_for_quit() override;

   private:
    AudioPlayback& owner_;
  };

  void prepare(DataSourceMap& in);

  // Guards `live_`: the start of a run installs it, the host thread ends it (`run_ended`,
  // `reset`) and the counts are read from any thread. Taken alone, never across a wait or a call
  // into JACK.
  mutable Mutex mutex_;
  std::unique_ptr<Live> live_ ZELK_GUARDED_BY(mutex_);
  // The dispatcher thread's view of the current run (set when the run starts, cleared by
  // `reset` before the threads start).
  PlaybackRing* ring_ = nullptr;
  int rate_ = 0;
  // As in `AudioCapture`: the ring for the quit waker and the test driver. Atomic: read on their
  // threads while the dispatcher thread sets it.
  std::atomic<PlaybackRing*> current_{nullptr};
  // The dispatcher the waker is registered with in this run, so that `run_ended` takes it back.
  // Atomic: set on the dispatcher thread, read on the host thread.
  std::atomic<dispatch::BaseDispatcher*> armed_dispatcher_{nullptr};
  Waker quit_waker_;
  int test_rate_ = 0;
  int test_period_ = 0;
  bool test_watched_ = false;
  // The stall watch of the current run (dispatcher thread): 0 when off (a test driver not
  // watched), else how long a wait may pass without a callback.
  long stall_ms_ = 0;
  // The watch's waits of the current run that timed out. Atomic: the dispatcher thread counts,
  // any thread may read (`stall_timeouts`).
  std::atomic<std::uint64_t> timed_out_waits_{0};
};

}  // namespace audio
}  // namespace zelk
