// `audio::Frame`: a block of multichannel audio as it travels between nodes.
#pragma once

#include <cstdint>
#include <iosfwd>

#include <zelk/audio/export.h>
#include <zelk/object.h>
#include <zelk/tensor.h>
#include <zelk/timepoint.h>

namespace zelk {
namespace audio {

// One block of audio: the samples as a channels x samples matrix (one row per channel, values
// in [-1, 1]), the sample rate, the block's number in its stream (0, 1, 2, ...) and the
// system-clock time of its first sample. Writing it gives "{frame: 3, channels: 2, samples: 160,
// sample_rate: 16000, tv_sec: 1678179903, tv_usec: 42}" (no line end).
//
// A plain value without locks: copies own their samples. The audio nodes emit and take it inside
// `data` handles, which share one frame between the consumers of an output.
class ZELK_AUDIO_API Frame : public object {
 public:
  // No channels, no samples, sample rate 0, number 0, time at the epoch.
  Frame() = default;
  // `channels` x `length` samples of silence.
  Frame(int channels, int length, int sample_rate, std::uint64_t sequence = 0);
  Frame(Frame const& other) = default;
  Frame& operator=(Frame const& other) = default;
  ~Frame() override;

  int channels() const { return static_cast<int>(samples.rows()); }
  int length() const { return static_cast<int>(samples.cols()); }

  std::ostream& write(std::ostream& os) const override;

  Matrix<float> samples;
  int sample_rate = 0;
  std::uint64_t sequence = 0;
  TimeStamp time;
};

}  // namespace audio
}  // namespace zelk
