// `AudioFileSource`: reads an audio file through libsndfile and emits it as `audio::Frame`s.
#include <zelk/audio/AudioFileSource.h>

#include <sndfile.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include <zelk/audio/frame.h>
#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/node-counters.h>
#include <zelk/terminal.h>

#include "settings.h"
#include "sndfile-open.h"

namespace zelk {
namespace audio {

namespace {

// "[<label>: ]cannot open '<path>': <libsndfile's reason>": labelled only where nothing wraps the
// text in the node's name (`info`, called by the host).
[[noreturn]] void fail_open(std::string const& label, std::string const& path,
                            std::string const& reason) {
  std::ostringstream message;
  if (!label.empty())
    message << label << ": ";
  message << "cannot open '" << path << "': " << reason;
  throw RuntimeError(message.str());
}

// The most samples one frame's buffer may hold over all channels (2^26 floats, 256 MiB), beside
// the longest frame (`detail::kMaxFileFrameLength`). Frames of real uses are far below both; a
// setting or a file header cannot make the node allocate more.
constexpr std::int64_t kMaxFrameSamples = std::int64_t{1} << 26;

}  // namespace

struct AudioFileSource::Reader {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  // One frame's samples as libsndfile reads them, interleaved.
  std::vector<float> interleaved;
  // Samples per channel read so far: the offset of the next frame in the file.
  std::int64_t position = 0;

  ~Reader() {
    if (file != nullptr)
      sf_close(file);
  }
};

AudioFileSource::AudioFileSource() : NodeDef("AudioFileSource"), waker_(*this) {
  *this << Terminal::in("FILE", "the audio file to read (a path)").def(data(std::string()));
  *this << Terminal::in("FRAME_LENGTH", "samples per frame").def(data(160));
  *this << Terminal::in("REALTIME", "emit the frames at the file's own rate").def(data(false));
  *this >> Terminal::out("OUTPUT", "the file's audio (audio::Frame)");
}

AudioFileSource::~AudioFileSource() = default;

AudioFileInfo AudioFileSource::info(std::string const& path) {
  SF_INFO info{};
  std::string reason;
  SNDFILE* const file = detail::open_sndfile(path, SFM_READ, info, reason);
  if (file == nullptr)
    fail_open("AudioFileSource", path, reason);
  sf_close(file);
  AudioFileInfo result;
  result.sample_rate = info.samplerate;
  result.channels = info.channels;
  result.frames = static_cast<std::int64_t>(info.frames);
  return result;
}

void AudioFileSource::open(DataSourceMap& in) {
  DataSource& file = in["FILE"];
  // Every setting is read before the file is touched.
  std::string const path = detail::text_setting(file.last(), "FILE");
  int const length = detail::int_setting(in["FRAME_LENGTH"].last(), "FRAME_LENGTH");
  bool const realtime = detail::bool_setting(in["REALTIME"].last(), "REALTIME");
  if (length < 1) {
    throw RuntimeError("setting FRAME_LENGTH: a frame holds at least one sample, not " +
                       std::to_string(length));
  }
  if (length > detail::kMaxFileFrameLength) {
    throw RuntimeError("setting FRAME_LENGTH: " + std::to_string(length) +
                       " samples is more than a frame may hold (" +
                       std::to_string(detail::kMaxFileFrameLength) + ")");
  }
  if (path.empty())
    throw RuntimeError("setting FILE: no path given");

  std::unique_ptr<Reader> reader(new Reader);
  std::string reason;
  reader->file = detail::open_sndfile(path, SFM_READ, reader->info, reason);
  if (reader->file == nullptr)
    fail_open(std::string(), path, reason);
  // A frame never holds more than the file has: the buffer is as long as the file when that is
  // shorter than a frame (a length libsndfile does not know counts as endless).
  std::int64_t const known = reader->info.frames > 0 ? reader->info.frames : length;
  std::int64_t const buffered = std::min<std::int64_t>(length, known);
  std::int64_t const channels = std::max(1, reader->info.channels);
  if (buffered * channels > kMaxFrameSamples) {
    std::ostringstream message;
    message << "setting FRAME_LENGTH: " << buffered << " samples of "
            << detail::channels_text(static_cast<int>(channels))
            << " are more than a frame may hold (" << kMaxFrameSamples << " samples)";
    throw RuntimeError(message.str());
  }
  reader->interleaved.resize(static_cast<std::size_t>(buffered * channels));
  reader_ = std::move(reader);
  path_ = path;
  frame_length_ = length;
  realtime_ = realtime;
  opened_ = true;
  began_ = std::chrono::steady_clock::now();
  began_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  sample_rate_.store(reader_->info.samplerate);
  channels_.store(reader_->info.channels);
}

void AudioFileSource::close() {
  reader_.reset();
}

void AudioFileSource::Waker::wake_for_quit() {
  // Taking the mutex orders the wake-up after the waiter's last look at the flag, so the
  // notification cannot fall between that look and the wait.
  MutexLock lock(owner_.mutex_);
  owner_.quit_ = true;
  owner_.wakeup_.notify_all();
}

bool AudioFileSource::wait_until(std::chrono::steady_clock::time_point deadline,
                                 dispatch::BaseDispatcher const* dispatcher) {
  auto const quit_requested = [dispatcher] {
    return dispatcher != nullptr && dispatcher->is_quit_requested();
  };
  UniqueLock lock(mutex_);
  while (!quit_ && !quit_requested()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return true;
    wakeup_.wait_until(lock, deadline);
  }
  return false;
}

bool AudioFileSource::operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) {
  if (ended_)
    return false;
  if (!opened_)
    open(in);
  Reader& reader = *reader_;
  int const rate = reader.info.samplerate;

  if (realtime_ && rate > 0) {
    // Null outside a dispatcher thread (a host calling the node by hand): then only the deadline
    // ends the wait.
    dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
    // The waker is registered before the first wait, with this node's mutex released (the
    // dispatcher's mutex comes first); a quit requested before it is seen by the wait itself.
    if (dispatcher != nullptr && armed_ != dispatcher) {
      dispatcher->set_quit_waker(&waker_);
      armed_ = dispatcher;
    }
    // Frame k is due k frame durations after the start; the end of the stream once the whole
    // file has sounded. The offset is counted in samples, so the schedule does not drift.
    auto const due = began_ + std::chrono::nanoseconds(reader.position * 1000000000 /
                                                       static_cast<std::int64_t>(rate));
    std::int64_t const wait_began = zelk::detail::now_ns();
    if (dispatcher != nullptr)
      dispatcher->begin_waiting();
    bool const reached = wait_until(due, dispatcher);
    if (dispatcher != nullptr)
      dispatcher->note_waiting(wait_began, zelk::detail::now_ns());
    if (!reached)
      return false;
  }

  // Never more than the buffer holds: a file that proves longer than its header said is read on
  // in frames of the buffer's length.
  sf_count_t const room = static_cast<sf_count_t>(
      reader.interleaved.size() / static_cast<std::size_t>(std::max(1, reader.info.channels)));
  sf_count_t const want = std::min<sf_count_t>(static_cast<sf_count_t>(frame_length_), room);
  sf_count_t const got = sf_readf_float(reader.file, reader.interleaved.data(), want);
  if (got < 0 || (got < want && sf_error(reader.file) != SF_ERR_NO_ERROR)) {
    std::ostringstream message;
    message << "cannot read '" << path_ << "': " << sf_strerror(reader.file);
    throw RuntimeError(message.str());
  }
  if (got == 0) {
    // The stream has ended: the consumers learn it through the closed output.
    ended_ = true;
    close();
    out["OUTPUT"].close();
    return false;
  }

  int const channels = reader.info.channels;
  Frame frame(channels, static_cast<int>(got), rate, next_);
  for (sf_count_t i = 0; i < got; ++i) {
    for (int c = 0; c < channels; ++c)
      frame.samples(c, static_cast<Eigen::Index>(i)) =
          reader.interleaved[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) +
                             static_cast<std::size_t>(c)];
  }
  std::int64_t const stamp_us =
      began_us_ + (rate > 0 ? reader.position * 1000000 / static_cast<std::int64_t>(rate) : 0);
  frame.time.setTime(static_cast<long>(stamp_us / 1000000), static_cast<long>(stamp_us % 1000000));
  reader.position += static_cast<std::int64_t>(got);
  ++next_;
  out["OUTPUT"].push(data(std::move(frame)));
  emitted_.fetch_add(1);
  return true;
}

void AudioFileSource::reset() {
  close();
  path_.clear();
  opened_ = false;
  ended_ = false;
  next_ = 0;
  sample_rate_.store(0);
  channels_.store(0);
  emitted_.store(0);
  // A run never wound down (a node driven by hand) may have left the waker registered; the next
  // paced firing registers it again.
  armed_ = nullptr;
  MutexLock lock(mutex_);
  quit_ = false;
}

void AudioFileSource::run_ended() {
  close();
  ended_ = opened_;
  if (armed_ != nullptr) {
    armed_->set_quit_waker(nullptr);
    armed_ = nullptr;
  }
}

void AudioFileSource::report_counts(std::vector<NamedCount>& out) const {
  out.push_back(NamedCount{"frames", emitted_.load()});
}

}  // namespace audio
}  // namespace zelk
