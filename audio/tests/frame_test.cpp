// The audio frame record: its shape, its text form, and its trip through a data handle.
#include <sstream>

#include <gtest/gtest.h>
#include <zelk/audio/zelk-audio.h>
#include <zelk/data.h>

namespace {

using zelk::audio::Frame;

TEST(AudioFrame, HoldsChannelsBySamplesOfSilenceAndWritesItsHeader) {
  Frame frame(2, 160, 16000, 7);
  EXPECT_EQ(frame.channels(), 2);
  EXPECT_EQ(frame.length(), 160);
  // A largest magnitude of zero covers all 2 x 160 = 320 samples in one check.
  EXPECT_EQ(frame.samples.cwiseAbs().maxCoeff(), 0.0f);
  frame.time.setTime(1678179903, 42);
  std::ostringstream text;
  text << frame;
  // The text must match exactly: samples is the length per channel, 160 rather than 320, and the
  // microseconds appear unpadded as 42.
  EXPECT_EQ(text.str(),
            "{frame: 7, channels: 2, samples: 160, sample_rate: 16000, tv_sec: 1678179903, "
            "tv_usec: 42}");
}

TEST(AudioFrame, TravelsInADataHandleUnchanged) {
  Frame frame(1, 4, 8000, 3);
  // The comma initializer needs exactly as many values as the matrix holds, here 1 x 4.
  frame.samples << 0.5f, -0.25f, 1.0f, -1.0f;
  zelk::data const value(frame);
  Frame const& back = value.cast<Frame>();
  EXPECT_EQ(back.sequence, 3u);
  EXPECT_EQ(back.sample_rate, 8000);
  EXPECT_EQ(back.samples, frame.samples);
}

}  // namespace
