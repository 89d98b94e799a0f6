// Small networks around the audio file nodes, shared by their tests: frames written into a file
// through an `AudioFileSink`, a file read back through an `AudioFileSource` into a collector.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <zelk/audio/zelk-audio.h>
#include <zelk/zelk-lib.h>

namespace audio_test {

using zelk::audio::Frame;

// A network whose `build` hook is a function.
class Wired : public zelk::NetworkDef {
 public:
  explicit Wired(std::function<void(zelk::Network&)> wire) : wire_(std::move(wire)) {}
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override { wire_(net); }

 private:
  std::function<void(zelk::Network&)> wire_;
};

// Keeps every frame it receives. `receive` runs on the node's dispatcher thread while a test
// thread may look, hence the lock.
class FrameCollector : public zelk::node::SubscribeData {
 public:
  void receive(zelk::data const& value) override {
    zelk::MutexLock lock(mutex_);
    frames_.push_back(value.cast<Frame>());
  }
  void reset() override {
    SubscribeData::reset();
    zelk::MutexLock lock(mutex_);
    frames_.clear();
  }
  std::vector<Frame> frames() const {
    zelk::MutexLock lock(mutex_);
    return frames_;
  }
  std::size_t size() const {
    zelk::MutexLock lock(mutex_);
    return frames_.size();
  }

 private:
  // Guards `frames_`.
  mutable zelk::Mutex mutex_;
  std::vector<Frame> frames_ ZELK_GUARDED_BY(mutex_);
};

// `channels` x `length` samples numbered from `first`: sample i of channel c is
// ((first + i) * 37 + c * 1001) mod 2^bits - 2^(bits-1), over 2^(bits-1), which every PCM format
// of at least `bits` bits holds exactly. The values sweep the whole range, both ends included.
inline Frame numbered_frame(int channels, int length, int rate, std::uint64_t sequence, long first,
                            int bits) {
  Frame frame(channels, length, rate, sequence);
  long const full = 1L << bits;
  auto const half = static_cast<float>(full / 2);
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < length; ++i) {
      long const k = ((first + i) * 37 + c * 1001) % full - full / 2;
      frame.samples(c, i) = static_cast<float>(k) / half;
    }
  }
  return frame;
}

// `count` frames of `length` samples each, numbered on from frame to frame.
inline std::vector<Frame> numbered_frames(int count, int channels, int length, int rate, int bits) {
  std::vector<Frame> frames;
  for (int n = 0; n < count; ++n)
    frames.push_back(numbered_frame(channels, length, rate, static_cast<std::uint64_t>(n),
                                    static_cast<long>(n) * length, bits));
  return frames;
}

// A network that writes what a `PublishData` ("audio") is given into `path` through an
// `AudioFileSink` ("writer").
struct Writer {
  Writer(std::string const& path, std::string const& format)
      : network(
            new Wired([this, path, format](zelk::Network& net) {
              audio = new zelk::node::PublishData;
              zelk::Node* source = net.create_node(audio, new zelk::dispatch::Repeat, "audio");
              zelk::Node* writer = net.create_node(new zelk::audio::AudioFileSink,
                                                   new zelk::dispatch::TriggeredOneShot, "writer");
              *writer << zelk::Input("INPUT", (*source)["OUTPUT"])
                      << zelk::Input("FILE", path.c_str()) << zelk::Input("FORMAT", format.c_str());
            }),
            "write") {}

  // Runs the network on `values`; rethrows a node's error.
  void write(std::vector<zelk::data> const& values) {
    network.start();
    for (zelk::data const& value : values)
      audio->push(value);
    audio->close();
    network.wait();
  }

  zelk::node::PublishData* audio = nullptr;
  zelk::Network network;
};

inline void write_frames(std::string const& path, std::string const& format,
                         std::vector<Frame> const& frames) {
  std::vector<zelk::data> values(frames.begin(), frames.end());
  Writer(path, format).write(values);
}

// A network that reads `path` through an `AudioFileSource` ("reader", on a `Repeat` dispatcher)
// into a `FrameCollector` ("frames").
struct Reader {
  Reader(std::string const& path, zelk::data const& frame_length, bool realtime = false)
      : network(new Wired([this, path, frame_length, realtime](zelk::Network& net) {
                  source = new zelk::audio::AudioFileSource;
                  zelk::Node* reader =
                      net.create_node(source, new zelk::dispatch::Repeat, "reader");
                  *reader << zelk::Input("FILE", path.c_str())
                          << zelk::Input("FRAME_LENGTH", frame_length)
                          << zelk::Input("REALTIME", realtime);
                  collector = new FrameCollector;
                  zelk::Node* frames =
                      net.create_node(collector, new zelk::dispatch::TriggeredOneShot, "frames");
                  *frames << zelk::Input("INPUT", (*reader)["OUTPUT"]);
                }),
                "read") {}

  zelk::audio::AudioFileSource* source = nullptr;
  FrameCollector* collector = nullptr;
  zelk::Network network;
};

// The frames of `path`, read `frame_length` samples at a time.
inline std::vector<Frame> read_frames(std::string const& path, int frame_length) {
  Reader reader(path, frame_length);
  reader.network.execute();
  return reader.collector->frames();
}

}  // namespace audio_test
