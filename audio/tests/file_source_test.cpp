// `AudioFileSource`: a run ends by itself once the file is read, a paced read takes the file's
// own time and ends at once on `stop()`, and files it cannot read fail with messages that name
// the node, the path and libsndfile's reason.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_networks.h"
#include "file_support.h"
#include "test_support.h"

namespace {

using audio_test::Frame;
using audio_test::numbered_frames;
using zelk_test::TempFile;

// A file of `seconds` of silence at 8 kHz, mono, 16-bit.
void write_silence(std::string const& path, int seconds) {
  std::vector<Frame> frames;
  for (int n = 0; n < seconds; ++n)
    frames.emplace_back(1, 8000, 8000, static_cast<std::uint64_t>(n));
  audio_test::write_frames(path, "wav16", frames);
}

TEST(AudioFileSource, RunEndsOnceTheFileIsReadAndTheNextRunReadsItAgain) {
  TempFile file(".wav");
  audio_test::write_frames(file.path(), "wav16", numbered_frames(4, 1, 160, 16000, 16));
  audio_test::Reader reader(file.path(), 160);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    zelk_test::RunOutcome const outcome =
        zelk_test::within_deadline(reader.network, [&] { reader.network.execute(); });
    ASSERT_TRUE(outcome.in_time) << "the run did not end once the file was read";
    EXPECT_EQ(outcome.error, "");
    std::vector<Frame> const frames = reader.collector->frames();
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k].sequence, k);
      EXPECT_EQ(frames[k].length(), 160);
    }
  }
}

// A frame never takes more memory than the file fills: a 0.1 s file read with a frame length of
// 2^24 samples comes as one frame of the file's 1600 samples, in a child process whose address
// space leaves room for far less than a 2^24-sample buffer of two channels (128 MiB).
TEST(AudioFileSource, AFrameLongerThanTheFileCostsOnlyWhatTheFileFills) {
  TempFile file(".wav");
  audio_test::write_frames(file.path(), "wav16", numbered_frames(1, 2, 1600, 16000, 16));
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t const cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                       (rlim_t{64} << 20);
    rlimit const limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    int code = 3;
    try {
      audio_test::Reader reader(file.path(), zelk::data(1 << 24));
      reader.network.execute();
      std::vector<Frame> const frames = reader.collector->frames();
      code = frames.size() == 1 && frames[0].length() == 1600 && frames[0].channels() == 2 ? 0 : 1;
    } catch (...) {
      code = 2;
    }
    _exit(code);
  }
  int status = 0;
  // The child's run ends once the file is read; the ctest TIMEOUT is the backstop.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not one frame of the file; 2: the run failed (the "
                                       "buffer did not fit under the cap)";
}

TEST(AudioFileSource, InfoTellsTheFormatBeforeARun) {
  TempFile file(".wav");
  audio_test::write_frames(file.path(), "wav24", numbered_frames(3, 2, 100, 22050, 24));
  zelk::audio::AudioFileInfo const info = zelk::audio::AudioFileSource::info(file.path());
  EXPECT_EQ(info.sample_rate, 22050);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 300);
  std::string const missing = file.path() + ".missing";
  try {
    zelk::audio::AudioFileSource::info(missing);
    FAIL() << "a missing file was read";
  } catch (zelk::RuntimeError const& error) {
    EXPECT_EQ(error.what(), "AudioFileSource: cannot open '" + missing +
                                "': System error : No such file or directory.");
  }
}

// Paced, the run cannot end before the file has sounded; only the lower bound is asserted.
TEST(AudioFileSource, PacedReadTakesAtLeastTheFilesDuration) {
  TempFile file(".wav");
  // 0.3 s at 8 kHz, 15 frames of 20 ms.
  audio_test::write_frames(file.path(), "wav16", numbered_frames(3, 1, 800, 8000, 16));
  audio_test::Reader reader(file.path(), 160, true);
  auto const began = std::chrono::steady_clock::now();
  zelk_test::RunOutcome const outcome =
      zelk_test::within_deadline(reader.network, [&] { reader.network.execute(); });
  auto const took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(reader.collector->size(), 15u);
  EXPECT_GE(took, std::chrono::milliseconds(300) - std::chrono::milliseconds(2));
  // The time spent waiting for the frames' times is the node's waiting time.
  auto const metrics = reader.network.metrics();
  ASSERT_NE(metrics.node("reader"), nullptr);
  EXPECT_GT(metrics.node("reader")->waiting.count(), 0);
}

// Frames of 30 s: the first comes at once, the second is due half a minute later. A stop after
// the first ends the waiting firing, and the run, long before that.
TEST(AudioFileSource, StopEndsAPacedReadAtOnce) {
  TempFile file(".wav");
  write_silence(file.path(), 60);
  audio_test::Reader reader(file.path(), 30 * 8000, true);
  reader.network.start();
  bool const first = zelk_test::wait_until([&] { return reader.collector->size() >= 1; });
  reader.network.stop();
  zelk_test::RunOutcome const outcome =
      zelk_test::run_with_deadline([&] { reader.network.wait(); }, [] {}, std::chrono::seconds(15));
  ASSERT_TRUE(outcome.in_time) << "stop() did not end the paced read";
  EXPECT_TRUE(first) << "the first frame never came";
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(reader.collector->size(), 1u);
}

struct BadFile {
  char const* name;
  // The file's text, written before the run; null: no file at all.
  char const* contents;
  zelk::data frame_length;
  std::string message;  // {path} stands for the path
};

std::string with_path(std::string text, std::string const& path) {
  std::string const key = "{path}";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key))
    text.replace(at, key.size(), path);
  return text;
}

TEST(AudioFileSource, RefusesWhatItCannotRead) {
  std::string const prefix = "Exception in AudioFileSource(reader): ";
  std::vector<BadFile> const cases = {
      {"missing file", nullptr, zelk::data(160),
       prefix + "cannot open '{path}': System error : No such file or directory."},
      {"not audio", "just some text, not a sound\n", zelk::data(160),
       prefix + "cannot open '{path}': Format not recognised."},
      {"empty frames", "", zelk::data(0),
       prefix + "setting FRAME_LENGTH: a frame holds at least one sample, not 0"},
      {"frame beyond any file", "", zelk::data(2147483647),
       prefix + "setting FRAME_LENGTH: 2147483647 samples is more than a frame may hold "
                "(16777216)"},
      {"length not a number", "", zelk::data(std::string("many")),
       prefix + "setting FRAME_LENGTH: cannot read 'many' as an integer"},
  };
  for (BadFile const& bad : cases) {
    SCOPED_TRACE(bad.name);
    TempFile file(".wav");
    std::string path = file.path();
    if (bad.contents == nullptr)
      path += ".missing";
    else
      std::ofstream(path) << bad.contents;
    audio_test::Reader reader(path, bad.frame_length);
    zelk_test::RunOutcome const outcome =
        zelk_test::within_deadline(reader.network, [&] { reader.network.execute(); });
    ASSERT_TRUE(outcome.in_time);
    EXPECT_EQ(outcome.error, with_path(bad.message, path));
    EXPECT_EQ(reader.collector->size(), 0u);
  }
}

}  // namespace
