// `AudioFileSink`: writes `audio::Frame`s into an audio file through libsndfile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zelk/audio/export.h>
#include <zelk/metrics.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace audio {

// Definition "AudioFileSink": inputs "INPUT" (`audio::Frame` values), "FILE" (a path as text,
// default "") and "FORMAT" (text, default "wav16"); no output. Run it on a lock-step dispatcher
// (`dispatch::TriggeredOneShot`).
//
// The first firing of a run reads the settings and creates (or truncates) the file with the
// sample rate and the channels of the first frame; every firing appends its frame. The formats:
//
//   "wav16"   WAV, 16-bit PCM         "wav32f"  WAV, 32-bit float
//   "wav24"   WAV, 24-bit PCM         "flac"    FLAC, 16-bit
//   "wav32"   WAV, 32-bit PCM         "flac24"  FLAC, 24-bit
//
// Samples beyond [-1, 1] are clipped in the integer formats (libsndfile's clipping is on). The
// file is closed, and so complete on disk, when the run ends however it ends (`run_ended`, on
// the host thread before `Network::execute` or `wait` returns), and by `reset` and the
// destructor if it is still open.
//
// Errors fail the firing with a `RuntimeError`, which the run reports as "Exception in
// AudioFileSink(<node>): <what>" (the node named there once, not again in <what>): a value that is
// not an `audio::Frame`, a frame without channels or with a sample rate below 1, a later frame
// whose channels or sample rate differ from the file's, an unknown FORMAT (the message lists the
// known ones), and a file that cannot be created or written ("cannot write 'x.wav': " and
// libsndfile's message).
//
// Threads: the firings run on the node's dispatcher thread, `reset` and `run_ended` on the host
// thread while no firing runs; the counts may be read from any thread. One definition serves one
// node.
class ZELK_AUDIO_API AudioFileSink : public NodeDef, public zelk::detail::RunEndObserver {
 public:
  AudioFileSink();
  ~AudioFileSink() override;

  // The names FORMAT takes, in the order of the table above.
  static std::vector<std::string> formats();

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Closes a file left open and forgets the last run.
  void reset() override;
  // Closes the file.
  void run_ended() override;
  // "frames": the frames written in this run.
  void report_counts(std::vector<NamedCount>& out) const override;

 private:
  // The open file and its write buffer (libsndfile's types stay out of this header).
  struct Writer;

  // Reads the settings and creates the file for `channels` at `sample_rate`.
  void open(DataSourceMap& in, int channels, int sample_rate);
  void close();

  // Touched by the dispatcher thread during a run, and by `reset` and `run_ended` on the host
  // thread while no firing runs.
  std::unique_ptr<Writer> writer_;
  // Atomic: read by the metrics on other threads while the firings count.
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace audio
}  // namespace zelk
