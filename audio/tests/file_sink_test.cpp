// `AudioFileSink`: frames written through a network come back from `AudioFileSource` exactly (in
// the PCM and float formats), the file is complete when the run ends however it ends, and wrong
// input fails with messages that name the node.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_networks.h"
#include "file_support.h"

namespace {

using audio_test::Frame;
using audio_test::numbered_frames;
using zelk_test::TempFile;

struct RoundTrip {
  char const* format;
  char const* suffix;
  int channels;
  // The sample values use this many bits, which the format holds exactly.
  int bits;
};

void PrintTo(RoundTrip const& trip, std::ostream* os) {
  *os << trip.format << ", " << trip.channels << " channels, " << trip.bits << "-bit values";
}

class AudioFileRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Five frames of 100 samples are read back 160 at a time: three whole frames and a short one,
// the same samples, numbered 0 to 3 and stamped at their offsets in the file.
TEST_P(AudioFileRoundTrip, ReadsBackTheSamplesWritten) {
  RoundTrip const& trip = GetParam();
  TempFile file(trip.suffix);
  ASSERT_FALSE(file.path().empty());
  int const rate = 16000;
  std::vector<Frame> const written = numbered_frames(5, trip.channels, 100, rate, trip.bits);
  audio_test::write_frames(file.path(), trip.format, written);

  audio_test::Reader reader(file.path(), 160);
  reader.network.execute();
  EXPECT_EQ(reader.source->sample_rate(), rate);
  EXPECT_EQ(reader.source->channels(), trip.channels);
  std::vector<Frame> const read = reader.collector->frames();
  ASSERT_EQ(read.size(), 4u);
  for (std::size_t k = 0; k < read.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    Frame const& frame = read[k];
    EXPECT_EQ(frame.sequence, k);
    EXPECT_EQ(frame.sample_rate, rate);
    ASSERT_EQ(frame.channels(), trip.channels);
    ASSERT_EQ(frame.length(), k < 3 ? 160 : 20);
    // The time stamps are the first frame's plus the offset (10 ms per frame at 16 kHz).
    std::int64_t const first_us = read[0].time.tv_sec * 1000000 + read[0].time.tv_usec;
    EXPECT_EQ(frame.time.tv_sec * 1000000 + frame.time.tv_usec,
              first_us + static_cast<std::int64_t>(k) * 10000);
    for (int c = 0; c < trip.channels; ++c) {
      for (int i = 0; i < frame.length(); ++i) {
        int const at = static_cast<int>(k) * 160 + i;
        ASSERT_EQ(frame.samples(c, i), written[at / 100].samples(c, at % 100))
            << "channel " << c << ", sample " << at;
      }
    }
  }
  // Both nodes count their frames into the run metrics.
  auto const metrics = reader.network.metrics();
  ASSERT_NE(metrics.node("reader"), nullptr);
  ASSERT_EQ(metrics.node("reader")->counts.size(), 1u);
  EXPECT_EQ(metrics.node("reader")->counts[0].name, "frames");
  EXPECT_EQ(metrics.node("reader")->counts[0].value, 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFileRoundTrip,
    ::testing::Values(RoundTrip{"wav16", ".wav", 1, 16}, RoundTrip{"wav24", ".wav", 1, 24},
                      RoundTrip{"wav32f", ".wav", 1, 24}, RoundTrip{"flac", ".flac", 1, 16},
                      RoundTrip{"flac24", ".flac", 1, 24}, RoundTrip{"wav16", ".wav", 2, 16},
                      RoundTrip{"wav24", ".wav", 5, 24}),
    [](::testing::TestParamInfo<RoundTrip> const& info) {
      return std::string(info.param.format) + "_" + std::to_string(info.param.channels) + "ch";
    });

TEST(AudioFileSink, WritesTheFramesAndCountsThem) {
  TempFile file(".wav");
  audio_test::Writer writer(file.path(), "wav16");
  std::vector<Frame> const frames = numbered_frames(3, 1, 80, 8000, 16);
  writer.write(std::vector<zelk::data>(frames.begin(), frames.end()));
  auto const metrics = writer.network.metrics();
  ASSERT_NE(metrics.node("writer"), nullptr);
  ASSERT_EQ(metrics.node("writer")->counts.size(), 1u);
  EXPECT_EQ(metrics.node("writer")->counts[0].name, "frames");
  EXPECT_EQ(metrics.node("writer")->counts[0].value, 3u);
  zelk::audio::AudioFileInfo const info = zelk::audio::AudioFileSource::info(file.path());
  EXPECT_EQ(info.sample_rate, 8000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.frames, 240);
}

struct BadInput {
  char const* name;
  std::vector<zelk::data> values;
  char const* format;
  // The message after the path, when the file is named; {path} stands for it.
  std::string message;
  // Samples per channel the file holds once the run has failed: what came before the error.
  long frames_kept;
};

std::string with_path(std::string text, std::string const& path) {
  std::string const key = "{path}";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key))
    text.replace(at, key.size(), path);
  return text;
}

// Each bad input fails the run with its message; a file begun before the error is closed by the
// end of the run, complete with the frames written before it.
TEST(AudioFileSink, RefusesWhatItCannotWriteAndKeepsWhatCameBefore) {
  Frame const stereo = numbered_frames(1, 2, 50, 16000, 16)[0];
  Frame mono = numbered_frames(1, 1, 50, 16000, 16)[0];
  mono.sequence = 1;
  Frame other_rate = numbered_frames(1, 2, 50, 8000, 16)[0];
  other_rate.sequence = 1;
  std::string const prefix = "Exception in AudioFileSink(writer): ";
  std::vector<BadInput> const cases = {
      {"not a frame",
       {zelk::data(42)},
       "wav16",
       prefix + "INPUT takes audio::Frame values, not '42'",
       -1},
      {"fewer channels",
       {stereo, mono},
       "wav16",
       prefix + "frame 1 has 1 channel at 16000 Hz, but '{path}' was opened for 2 channels at "
                "16000 Hz",
       50},
      {"another rate",
       {stereo, other_rate},
       "wav24",
       prefix + "frame 1 has 2 channels at 8000 Hz, but '{path}' was opened for 2 channels at "
                "16000 Hz",
       50},
      {"no channels",
       {Frame(0, 10, 16000)},
       "wav16",
       prefix + "frame 0 has 0 channels at 16000 Hz; a file needs at least one channel and a "
                "sample rate",
       -1},
      {"unknown format",
       {stereo},
       "mp3",
       prefix + "setting FORMAT: unknown format 'mp3' (known: wav16, wav24, wav32, wav32f, "
                "flac, flac24)",
       -1},
  };
  for (BadInput const& bad : cases) {
    SCOPED_TRACE(bad.name);
    TempFile file(".wav");
    audio_test::Writer writer(file.path(), bad.format);
    try {
      writer.write(bad.values);
      ADD_FAILURE() << "the run did not fail";
    } catch (zelk::RuntimeError const& error) {
      EXPECT_EQ(error.what(), with_path(bad.message, file.path()));
    }
    if (bad.frames_kept >= 0) {
      EXPECT_EQ(zelk::audio::AudioFileSource::info(file.path()).frames, bad.frames_kept);
    }
  }
}

TEST(AudioFileSink, NamesAPathItCannotCreate) {
  zelk_test::TempDir dir;
  std::string const path = dir.path() + "/missing/x.wav";
  audio_test::Writer writer(path, "wav16");
  try {
    writer.write({numbered_frames(1, 1, 10, 8000, 16)[0]});
    FAIL() << "the run did not fail";
  } catch (zelk::RuntimeError const& error) {
    EXPECT_EQ(error.what(), "Exception in AudioFileSink(writer): cannot write '" + path +
                                "': System error : No such file or directory.");
  }
}

// What stands at FILE is written through, never replaced: a link's target, and a full device,
// whose refusal fails the run instead of passing for a file written. The link and the device
// node are made in the test's own directory.
TEST(AudioFileSink, WritesThroughALinkAndSaysADeviceIsFull) {
  zelk_test::TempDir dir;
  std::string const target = dir.file("target.wav");
  std::string const link = dir.file("link.wav");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  audio_test::write_frames(link, "wav16", numbered_frames(2, 1, 40, 8000, 16));
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(zelk::audio::AudioFileSource::info(target).frames, 80);

  std::string const full = dir.file("full");
  if (!zelk_test::make_full_device(full))
    GTEST_SKIP() << "no device node can be made here";
  for (char const* format : {"wav16", "flac"}) {
    SCOPED_TRACE(format);
    audio_test::Writer writer(full, format);
    try {
      writer.write({numbered_frames(1, 1, 10, 8000, 16)[0]});
      ADD_FAILURE() << "the run did not fail";
    } catch (zelk::RuntimeError const& error) {
      EXPECT_NE(std::string(error.what())
                    .find("Exception in AudioFileSink(writer): cannot write '" + full + "': "),
                std::string::npos)
          << error.what();
    }
    ASSERT_EQ(::lstat(full.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
  }
}

}  // namespace
