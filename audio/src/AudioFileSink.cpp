// `AudioFileSink`: writes `audio::Frame`s into an audio file through libsndfile.
#include <zelk/audio/AudioFileSink.h>

#include <sndfile.h>

#include <sstream>
#include <utility>

#include <zelk/audio/frame.h>
#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/terminal.h>

#include "settings.h"
#include "sndfile-open.h"

namespace zelk {
namespace audio {

namespace {

// Writes a stream of frames into one sound file. The first frame opens the file, because the
// channel count and sample rate come from the frame and not from a setting. Later frames must
// match that pair; each is interleaved and handed to libsndfile. The state of the open file sits
// in `writer_`, which is null while no file is open. Both `run_ended` and `reset` drop it, which
// closes the file; the count of written frames outlives `run_ended` and is zeroed by `reset`.
struct Format {
  char const* name;
  int value;
};

// The table of the header comment, in its order.
constexpr Format kFormats[] = {
    {"wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16}, {"wav24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"wav32", SF_FORMAT_WAV | SF_FORMAT_PCM_32}, {"wav32f", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}, {"flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
};

// The libsndfile format of a FORMAT name; "setting FORMAT: unknown format 'x' (known: wav16,
// ...)" for any other text.
int format_value(std::string const& text) {
  for (Format const& format : kFormats) {
    if (text == format.name)
      return format.value;
  }
  std::ostringstream message;
  message << "setting FORMAT: unknown format '" << text << "' (known:";
  char const* separator = " ";
  for (Format const& format : kFormats) {
    // The separator is a space before the first name and a comma after it: "(known: wav16, wav24,
    // ...".
    message << separator << format.name;
    separator = ", ";
  }
  message << ")";
  throw RuntimeError(message.str());
}

}  // namespace

// Owns the libsndfile handle, together with the channel count and rate the file was opened with,
// which later frames are compared against.
struct AudioFileSink::Writer {
  SNDFILE* file = nullptr;
  std::string path;
  int channels = 0;
  int sample_rate = 0;
  // One frame's samples interleaved, as libsndfile writes them.
  std::vector<float> interleaved;

  // Closing writes the header and flushes what libsndfile (or its FLAC encoder) still holds.
  ~Writer() {
    // The handle is still null when `open` failed and drops its half-built writer.
    if (file != nullptr)
      sf_close(file);
  }
};

AudioFileSink::AudioFileSink() : NodeDef("AudioFileSink") {
  *this << Terminal::in("INPUT", "the audio to write (audio::Frame)");
  *this << Terminal::in("FILE", "the audio file to write (a path)").def(data(std::string()));
  *this << Terminal::in("FORMAT", "wav16, wav24, wav32, wav32f, flac or flac24")
               .def(data(std::string("wav16")));
}

AudioFileSink::~AudioFileSink() = default;

// Reads the same table that `format_value` searches, so a name returned here is one that FORMAT
// accepts.
std::vector<std::string> AudioFileSink::formats() {
  std::vector<std::string> names;
  for (Format const& format : kFormats)
    names.emplace_back(format.name);
  return names;
}

// Both settings are read and checked before the file is touched, so an unknown FORMAT leaves an
// existing file at that path as it was.
void AudioFileSink::open(DataSourceMap& in, int channels, int sample_rate) {
  std::string const path = detail::text_setting(in["FILE"].last(), "FILE");
  int const format = format_value(detail::text_setting(in["FORMAT"].last(), "FORMAT"));
  if (path.empty())
    throw RuntimeError("setting FILE: no path given");

  std::unique_ptr<Writer> writer(new Writer);
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = format;
  std::string reason;
  writer->file = detail::open_sndfile(path, SFM_WRITE, info, reason);
  if (writer->file == nullptr) {
    std::ostringstream message;
    message << "cannot write '" << path << "': " << reason;
    throw RuntimeError(message.str());
  }
  // Out-of-range samples clip instead of wrapping around in the integer formats.
  sf_command(writer->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  writer->path = path;
  writer->channels = channels;
  writer->sample_rate = sample_rate;
  // Stored only once the file is open and set up. After a failure `writer_` stays null and the
  // local writer cleans up.
  writer_ = std::move(writer);
}

void AudioFileSink::close() {
  writer_.reset();
}

bool AudioFileSink::operator()(std::size_t, DataSourceMap& in, DataSinkMap&) {
  DataSource& input = in["INPUT"];
  // Must stay in scope for the whole call: `frame` below is a reference into this value.
  data const value = input.last();
  if (!value.is_type<Frame>()) {
    std::ostringstream message;
    message << "INPUT takes audio::Frame values, not '" << value << "'";
    throw RuntimeError(message.str());
  }
  Frame const& frame = value.cast<Frame>();
  if (writer_ == nullptr) {
    // Tested before `open`, so a first frame without channels or a rate creates no file.
    if (frame.channels() < 1 || frame.sample_rate < 1) {
      std::ostringstream message;
      message << "frame " << frame.sequence << " has " << detail::channels_text(frame.channels())
              << " at " << frame.sample_rate
              << " Hz; a file needs at least one channel and a sample rate";
      throw RuntimeError(message.str());
    }
    open(in, frame.channels(), frame.sample_rate);
  }
  Writer& writer = *writer_;
  // The file's layout is fixed when it is opened, so a change in mid-stream is refused. The length
  // is not compared: frames of different lengths may follow each other.
  if (frame.channels() != writer.channels || frame.sample_rate != writer.sample_rate) {
    std::ostringstream message;
    message << "frame " << frame.sequence << " has " << detail::channels_text(frame.channels())
            << " at " << frame.sample_rate << " Hz, but '" << writer.path << "' was opened for "
            << detail::channels_text(writer.channels) << " at " << writer.sample_rate << " Hz";
    throw RuntimeError(message.str());
  }

  auto const length = static_cast<std::size_t>(frame.length());
  auto const channels = static_cast<std::size_t>(writer.channels);
  writer.interleaved.resize(length * channels);
  // Samples are grouped by time, then by channel. With 2 channels, sample 3 of channel 1 lands at
  // 3 * 2 + 1 = 7.
  for (std::size_t i = 0; i < length; ++i) {
    for (std::size_t c = 0; c < channels; ++c)
      writer.interleaved[i * channels + c] =
          frame.samples(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(i));
  }
  auto const frames = static_cast<sf_count_t>(length);
  // The count is in samples per channel, not in single floats, on both sides of the comparison. A
  // short write is an error too.
  if (sf_writef_float(writer.file, writer.interleaved.data(), frames) != frames) {
    std::ostringstream message;
    message << "cannot write '" << writer.path << "': " << sf_strerror(writer.file);
    throw RuntimeError(message.str());
  }
  // Reached only after a complete write, so a frame that failed is not counted.
  written_.fetch_add(1);
  return true;
}

void AudioFileSink::reset() {
  close();
  written_.store(0);
}

void AudioFileSink::run_ended() {
  close();
}

void AudioFileSink::report_counts(std::vector<NamedCount>& out) const {
  out.push_back(NamedCount{"frames", written_.load()});
}

}  // namespace audio
}  // namespace zelk
