// `audio::AudioCapture`: live audio from JACK input ports into a network.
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

class DataSink;
class DataSourceMap;
class DataSinkMap;

namespace audio {

// Definition "AudioCapture": a source node that registers CHANNELS input ports
// on the process's one JACK client ("<CLIENT>:in_1", ..., or "<client>:<CLIENT>_in_1", ... when
// the client is another node's; see "One client" below) and emits what they receive as
// `audio::Frame` values on "OUTPUT", one frame of FRAME_LENGTH samples per channel per firing,
// numbered 0, 1, 2, ... in capture order. Run it under a `dispatch::Repeat` dispatcher, like
// `PublishData`.
//
// Settings (inputs with defaults, read on the first firing of a run; texts are parsed):
//   CLIENT        text  "zelk-capture"  the JACK client's name (JACK adds a suffix when taken);
//                                       with a client open already, the prefix of the ports
//   CHANNELS      int   1               ports and rows of every frame, 1 to 64
//   CONNECT       text  "physical"      what port c connects to: "physical" (the server's
//                                       physical capture ports, in order, as many as there are
//                                       up to CHANNELS), "" (nothing) or comma-separated port
//                                       names ("system:capture_1, system:capture_2")
//   FRAME_LENGTH  int   0               samples per channel per frame; 0: the server's period
//   RING          int   16              frames the ring between the JACK callback and the node
//                                       holds, 1 to 4096, and at most 2^26
//                                       samples in all (RING x CHANNELS x
//                                       the frame length)
//   FRAMES        int   0               frames to capture before the stream ends (the output is
//                                       closed, and the run can end by itself); 0 or -1: until
//                                       the run is stopped
//
// The JACK process callback cuts the samples into frames and puts them into a `CaptureRing`
// without blocking, locking or allocating, and wakes the node's firing with a semaphore; a
// firing with no frame waiting sleeps until one comes (no polling), and `Network::stop` wakes it
// at once. A frame that finds the ring full is dropped and counted: the count shows as
// "overruns" in `Network::metrics()` and in the status dump's metrics line, and a gap in the
// sequence numbers marks it. A frame's time is the system clock time of its first sample.
//
// Errors (thrown on the dispatcher thread, so `execute` rethrows them as "Exception in
// AudioCapture(<node>): <what>", which alone names the node): no JACK server ("no JACK
// server '<name>' is running"), a port in CONNECT that does not exist ("no JACK port '<name>' to
// connect to"), a setting out of range, and the server shutting down during the run ("the JACK
// server went away: <reason>"), which wakes a waiting firing at once. The client is taken when the
// run starts (no server and a bad CLIENT, CHANNELS, CONNECT, FRAME_LENGTH or RING fail the start
// then), its ports are registered and connected on the first firing, and it is closed when the
// run ends, however it ends.
//
// One client: every live node of the process shares one JACK client, opened (and activated) by
// the first node that needs it, under its CLIENT name, and closed when the last node lets go; one
// process callback serves the ports of every node (see audio/src/jack-client.h). A node whose
// CLIENT is the client's name keeps plain port names; the others prefix theirs with their CLIENT.
//
// Stall watch: a server that stops calling the process callback (it happens when other JACK
// clients come and go beside two clients of one process) would leave a capture waiting for
// ever and the run looking merely quiet. A firing waits for a frame at most 16 periods (and at
// least half a second) at a time; when the callback has not run once in such a wait, the run
// fails: "the JACK process callback has not run for <ms> ms: the server stalled". The
// watch costs no polling: it is the timeout of the wait the firing makes anyway.
//
// Threads: the node's dispatcher thread fires; JACK's threads run the callbacks; `overruns` and
// `report_counts` are thread-safe.
class ZELK_AUDIO_API AudioCapture : public NodeDef,
                                    public zelk::detail::RunStartObserver,
                                    public zelk::detail::RunEndObserver {
 public:
  AudioCapture();
  ~AudioCapture() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Drops the last run's client and ring: the counts start from zero. Host thread, before a run.
  void reset() override;
  // Takes the process's shared JACK client under CLIENT (none with a test driver), so that it
  // bears this node's name though the playback, told of the start after it, registers its ports
  // first. The ports come with the first firing: made earlier, the callback would fill the ring
  // before anything takes frames from it, and those frames would add to the latency. Host
  // thread, before the run's threads start.
  void run_starting(DataSourceMap& in) override;
  // Closes the JACK client. Host thread, after the run's threads are joined.
  void run_ended() override;
  // Appends {"overruns", n}.
  void report_counts(std::vector<NamedCount>& out) const override;
  // Frames the current (or last) run dropped because the ring was full. Thread-safe.
  std::uint64_t overruns() const;

  // Test hook: with a driver, the node opens no JACK client; the host stands in for the JACK
  // callback instead, calling `run_period` from one thread of its own at the pace it chooses.
  // `sample_rate` and `period` stand for the server's (the frames' rate, and the frame length
  // when FRAME_LENGTH is 0); CLIENT and CONNECT are then ignored. Call before `start`/`execute`;
  // kept for later runs.
  void set_test_driver(int sample_rate, int period);
  // As above; `watched`: the stall watch holds the driver to a server's pace, so a driver that
  // stops calling `run_period` for the stall time fails the run as a stalled server would.
  void set_test_driver(int sample_rate, int period, bool watched);
  // With a test driver: does what the process callback does with `count` samples per channel
  // (`channels[c]`, CHANNELS of them) and returns true; never blocks, locks or allocates. False
  // (and nothing done) before the first firing of the run has made the ring, and once the run
  // has ended. The driver stops calling before the next run starts and before the node is
  // destroyed.
  bool run_period(float const* const* channels, std::uint32_t count);
  // Test hook: the stall watch's waits (for a frame) of the current (or last) run that timed
  // out, whether the callback had run meanwhile or not; the one that finds it has not fails the
  // run. Thread-safe.
  std::uint64_t stall_timeouts() const;

 private:
  struct Live;
  class Waker : public dispatch::QuitWaker {
   public:
    explicit Waker(AudioCapture& owner) : owner_(owner) {}
    // Called with the dispatcher's mutex held; posts the ring's semaphore, takes no lock.
    void wake_for_quit() override;

   private:
    AudioCapture& owner_;
  };

  // Reads the settings, makes the ring and opens the client (first firing of a run).
  void prepare(DataSourceMap& in);

  // Guards `live_`: the first firing of a run installs it, the host thread ends it (`run_ended`,
  // `reset`) and `report_counts` reads its counts from any thread. Taken alone, never across a
  // wait or a call into JACK.
  mutable Mutex mutex_;
  std::unique_ptr<Live> live_ ZELK_GUARDED_BY(mutex_);
  // The ring of the current run; the dispatcher thread's (set by the first firing, cleared by
  // `reset` before the threads start).
  CaptureRing* ring_ = nullptr;
  DataSink* output_ = nullptr;
  bool closed_ = false;
  // The ring of the current run for other threads (the quit waker and the test driver):
  // published by the first firing once the ring is ready, cleared when the run ends. Atomic:
  // those threads read it while the dispatcher thread sets it.
  std::atomic<CaptureRing*> current_{nullptr};
  // The dispatcher the waker is registered with in this run, so that `run_ended` takes it back.
  // Atomic: set on the dispatcher thread, read on the host thread.
  std::atomic<dispatch::BaseDispatcher*> armed_dispatcher_{nullptr};
  Waker quit_waker_;
  // The shared client taken by `run_starting`, kept until the run ends. Host thread only
  // (`run_starting`, `run_ended`, `reset`).
  std::shared_ptr<void> client_hold_;
  // The test driver's stand-ins for the server; 0: use JACK. Host thread, between runs.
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
