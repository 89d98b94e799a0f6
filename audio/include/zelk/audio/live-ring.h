// `audio::CaptureRing` and `audio::PlaybackRing`: the realtime halves of the live audio nodes.
//
// Each ring carries frames between an audio callback (the JACK process callback, or a test or
// benchmark driver that stands in for it) and one ordinary thread (a node's dispatcher thread).
// The callback side never blocks, locks or allocates: the samples move through slots allocated
// when the ring is made, the two indices are atomics (one writer each), and the callback wakes
// the thread with `sem_post`, which takes no lock. The nodes `AudioCapture` and `AudioPlayback`
// (<zelk/audio/AudioCapture.h>, <zelk/audio/AudioPlayback.h>) own one each; they are public so that
// tests and benchmarks can drive the same code without a server, and so that a host with a device
// of its own can reuse them.
//
// Threads: exactly one thread calls the callback side (`process`, `shut_down` may come from a
// second one), exactly one thread calls the consumer (or producer) side, and `wake` and the
// counters are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zelk/audio/export.h>
#include <zelk/audio/frame.h>

namespace zelk {
namespace audio {

// Callback -> thread. The callback cuts what it is given into frames of `frame_length` samples
// per channel, whatever the size of each call; a finished frame goes into a free slot and wakes
// the thread. A frame that finds no free slot is dropped and counted as an overrun; frames are
// numbered in capture order, dropped ones included, so a gap in the sequence numbers shows a
// drop. With a frame limit, the callback takes that many frames (dropped ones included) and
// then ignores what comes, and the stream ends once the thread has taken the last of them.
class ZELK_AUDIO_API CaptureRing {
 public:
  // `slots`: frames the ring holds. Channels, frame length, slots and rate are at least 1 (a
  // smaller value counts as 1). `frame_limit` 0: no end.
  CaptureRing(int channels, int frame_length, int slots, int sample_rate,
              std::uint64_t frame_limit = 0);
  CaptureRing(CaptureRing const&) = delete;
  CaptureRing& operator=(CaptureRing const&) = delete;
  ~CaptureRing();

  // Callback side. `channels[c]` holds `count` samples of channel c. Never blocks, locks or
  // allocates.
  void process(float const* const* channels, std::uint32_t count) noexcept;
  // The source went away (the JACK server shut down): the waiting thread wakes, and `gone`
  // holds from now on. `reason` is copied (truncated to 255 bytes); no allocation.
  void shut_down(char const* reason) noexcept;

  // Thread side. Takes the oldest frame into `out` (reshaped as needed; its time is the system
  // clock time of its first sample, as the callback saw it); false when none is waiting.
  bool pop(Frame& out);
  // Blocks until the callback finishes a frame, the stream ends, the source goes away or `wake`
  // is called; may return early (it is a wake-up, not a condition: look again).
  void wait();
  // As `wait`, for at most `timeout_ms`: false when that time passed without a wake-up.
  bool wait(long timeout_ms);
  // Whether the frame limit has been reached and every frame was taken.
  bool finished() const;
  bool gone() const;
  // Why the source went away (empty while it has not). Only after `gone` returned true.
  std::string reason() const;

  // Any thread.
  void wake() noexcept;
  std::uint64_t overruns() const noexcept;
  // How many times `process` has been called: a count that stands still while the callback
  // does not run.
  std::uint64_t calls() const noexcept;
  // Frames waiting for the thread.
  std::size_t size() const noexcept;
  int channels() const noexcept;
  int frame_length() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Thread -> callback. The thread hands frames of `frame_length` samples per channel in; the
// callback plays them out across its calls, whatever their size. The callback plays nothing
// (silence) until `latency` frames are waiting, then one frame's worth per frame time: from then
// on a call that finds the ring empty writes silence for what it lacks and counts one underrun.
// So a frame waits `latency` frame times in the ring when the thread keeps pace; at the end of a
// run `drain` plays what is left without counting underruns.
class ZELK_AUDIO_API PlaybackRing {
 public:
  // `slots`: frames the ring holds; channels, frame length and slots are at least 1, `latency` 1
  // to `slots` (a value outside counts as the nearest bound).
  PlaybackRing(int channels, int frame_length, int slots, int latency);
  PlaybackRing(PlaybackRing const&) = delete;
  PlaybackRing& operator=(PlaybackRing const&) = delete;
  ~PlaybackRing();

  // Callback side. Fills `channels[c]` with `count` samples of channel c. Never blocks, locks or
  // allocates.
  void process(float* const* channels, std::uint32_t count) noexcept;
  // As `CaptureRing::shut_down`: a thread waiting for room wakes, and `gone` holds.
  void shut_down(char const* reason) noexcept;

  // Thread side. Copies `frame` (of the ring's shape: the caller checks) into a free slot; false
  // when the ring is full.
  bool push(Frame const& frame);
  // Blocks until the callback frees a slot, the sink goes away or `wake` is called; may return
  // early (look again).
  void wait_for_room();
  // As `wait_for_room`, for at most `timeout_ms` (negative: no limit): false when that time
  // passed without a wake-up while the ring was full.
  bool wait_for_room(long timeout_ms);
  // From now on the callback plays whatever is waiting, without waiting for `latency` frames,
  // and counts no underruns; returns at once.
  void drain() noexcept;
  // After `drain`: blocks until the ring is empty or `timeout_ms` have passed; true when empty.
  bool wait_drained(long timeout_ms);
  bool gone() const;
  std::string reason() const;

  // Any thread.
  void wake() noexcept;
  std::uint64_t underruns() const noexcept;
  // As `CaptureRing::calls`.
  std::uint64_t calls() const noexcept;
  // Whether the callback has begun to play (`latency` frames were waiting once).
  bool started() const noexcept;
  // Frames waiting for the callback, the one it is playing out included.
  std::size_t size() const noexcept;
  int channels() const noexcept;
  int frame_length() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace audio
}  // namespace zelk
