// `AudioFileSource`: reads an audio file through libsndfile and emits it as `audio::Frame`s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zelk/audio/export.h>
#include <zelk/dispatch.h>
#include <zelk/metrics.h>
#include <zelk/nodedef.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace audio {

// What libsndfile tells of an audio file before it is read: its sample rate, its channels and
// its length in samples per channel.
struct ZELK_AUDIO_API AudioFileInfo {
  int sample_rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
};

// Definition "AudioFileSource": inputs "FILE" (a path as text, default ""), "FRAME_LENGTH" (`int`
// 160, samples per frame) and "REALTIME" (`bool` false); output "OUTPUT".
//
// A source: run it on a `dispatch::Repeat` dispatcher. Its first firing of a run reads the
// settings and opens the file (any format libsndfile reads); every firing then emits one
// `audio::Frame` on "OUTPUT": all channels of the file, FRAME_LENGTH samples, the file's sample
// rate, numbers 0, 1, 2, ... and as time stamp the system-clock time at which the first firing
// opened the file plus the frame's offset in the file. The last frame holds what is left of the
// file and may be shorter; it is not padded (a consumer that needs whole frames pads it). Once
// the file is exhausted the firing closes the file and "OUTPUT" and reports that it did not
// fire: the `Repeat` dispatcher then waits for an event that never comes, so the run ends by
// itself once the frames have drained (as a closed `PublishData` ends it). Every later firing of
// the run does the same without touching the output.
//
// With "REALTIME" true the frames come at the file's own rate: frame k is emitted no earlier than
// k frame durations (FRAME_LENGTH / sample rate) after the file was opened, on the steady clock,
// and the end of the stream no earlier than the duration of the file. A firing waits for its
// time on a condition with that deadline; a quit request (`Network::stop`, an error of another
// node) ends the wait at once, and the firing then returns without emitting. The time waited is
// the node's waiting time in the run metrics.
//
// Errors fail the firing with a `RuntimeError`, which the run reports as "Exception in
// AudioFileSource(<node>): <what>" (the node named there once, not again in <what>): a file
// that does not exist or that libsndfile cannot read as audio ("cannot open 'x.wav': " and
// libsndfile's message), a
// FRAME_LENGTH below 1 or above 2^24 ("setting FRAME_LENGTH: <n> samples is more than a frame may
// hold (16777216)"), a failed read, or a setting that does not parse. A frame's buffer is as long
// as the file when the file is shorter than FRAME_LENGTH, so a long FRAME_LENGTH costs no more
// memory than the file fills; a buffer of more than 2^26 samples over all channels is refused.
//
// `sample_rate()` and `channels()` tell a host the file's format once the run has opened it;
// `info(path)` tells it before a run (to build the rest of a network for the file's rate). The
// run metrics count the frames emitted ("frames"). The file is closed when the stream ends, when
// the run ends however it ends (`run_ended`), by the next `reset` and by the destructor.
//
// Threads: the firings run on the node's dispatcher thread, `reset` and `run_ended` on the host
// thread while no firing runs; `sample_rate`, `channels` and the counts may be read from any
// thread. One definition serves one node.
class ZELK_AUDIO_API AudioFileSource : public NodeDef, public zelk::detail::RunEndObserver {
 public:
  AudioFileSource();
  ~AudioFileSource() override;

  // The format of the file at `path`; fails with a `RuntimeError` ("AudioFileSource: cannot open
  // 'x.wav': " and libsndfile's message) when libsndfile cannot read it. Thread-safe.
  static AudioFileInfo info(std::string const& path);

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Closes a file left open and forgets the last run: the next firing opens the file anew.
  void reset() override;
  // Closes the file, and takes the quit waker back from the dispatcher.
  void run_ended() override;
  // "frames": the frames emitted in this run.
  void report_counts(std::vector<NamedCount>& out) const override;

  // The sample rate and the channels of the file opened in this run; 0 before it is open.
  int sample_rate() const { return sample_rate_.load(); }
  int channels() const { return channels_.load(); }

 private:
  // Wakes a waiting firing when its dispatcher is asked to quit.
  class Waker : public dispatch::QuitWaker {
   public:
    explicit Waker(AudioFileSource& owner) : owner_(owner) {}
    // Called with the dispatcher's mutex held; takes only this node's mutex.
    void wake_for_quit() override;

   private:
    AudioFileSource& owner_;
  };
  // The open file and its read buffer (libsndfile's types stay out of this header).
  struct Reader;

  // Reads the settings and opens the file; on the first firing of a run.
  void open(DataSourceMap& in);
  // Waits until `deadline` or a quit request; true when the deadline was reached.
  bool wait_until(std::chrono::steady_clock::time_point deadline,
                  dispatch::BaseDispatcher const* dispatcher);
  void close();

  // The state of a run below is touched by the dispatcher thread during the run, and by `reset`
  // and `run_ended` on the host thread while no firing runs.
  std::unique_ptr<Reader> reader_;
  std::string path_;
  int frame_length_ = 160;
  bool realtime_ = false;
  // The first firing of the run has opened the file (or found it empty).
  bool opened_ = false;
  // The stream has ended: the file is exhausted and "OUTPUT" closed.
  bool ended_ = false;
  // The number of the next frame.
  std::uint64_t next_ = 0;
  // When the first firing opened the file: the pacing's origin on the steady clock, the frames'
  // time stamps' on the system clock (in microseconds since the epoch).
  std::chrono::steady_clock::time_point began_;
  std::int64_t began_us_ = 0;

  // Atomic: read by hosts and the metrics on other threads while the firings write them.
  std::atomic<int> sample_rate_{0};
  std::atomic<int> channels_{0};
  std::atomic<std::uint64_t> emitted_{0};

  // Guards `quit_`, and the wait of a paced firing for it. Taken after the dispatcher's mutex
  // (the waker is called under it), never before it.
  Mutex mutex_;
  // A paced firing sleeps on it until its deadline; a quit request wakes it.
  ConditionVariable wakeup_;
  bool quit_ ZELK_GUARDED_BY(mutex_) = false;
  Waker waker_;
  // The dispatcher the waker is registered with in this run, null before the first paced firing.
  // Written by the firing and by `run_ended`, which never run at once.
  dispatch::BaseDispatcher* armed_ = nullptr;
};

}  // namespace audio
}  // namespace zelk
