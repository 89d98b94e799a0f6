// `audio::Frame`.
#include <zelk/audio/frame.h>

#include <ostream>

namespace zelk {
namespace audio {

// Builds a frame of zeroed samples, with one row per channel and one column per sample, and prints
// a frame's number, shape, rate and time stamp without the samples themselves.
Frame::Frame(int channels, int length, int sample_rate_, std::uint64_t sequence_)
    : samples(Matrix<float>::Zero(channels, length)),
      sample_rate(sample_rate_),
      sequence(sequence_) {}

Frame::~Frame() = default;

std::ostream& Frame::write(std::ostream& os) const {
  return os << "{frame: " << sequence << ", channels: " << channels() << ", samples: " << length()
            << ", sample_rate: " << sample_rate << ", tv_sec: " << time.tv_sec
            << ", tv_usec: " << time.tv_usec << "}";
}

}  // namespace audio
}  // namespace zelk
