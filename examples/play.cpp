// play: plays an audio file through JACK with two nodes of zelk-audio, an `AudioFileSource` and
// an `AudioPlayback`, with a host node between them that pads the last frame. The playback's ring
// paces the file: a full ring holds the reader back.
//
//   play FILE [PORTS]
//
// PORTS: the JACK ports to play to, comma-separated (default: the server's physical playback
// ports). The file must have the server's sample rate.
#include <cmath>
#include <iostream>
#include <string>

#include <zelk/audio/zelk-audio.h>
#include <zelk/zelk-lib.h>

namespace {

// Passes frames on, the file's short last one padded with silence to the playback's length.
class PadFrames : public zelk::NodeDef {
 public:
  explicit PadFrames(int length) : NodeDef("PadFrames"), length_(length) {
    *this << zelk::Terminal::in("INPUT", "a frame, perhaps short");
    *this >> zelk::Terminal::out("OUTPUT", "the frame, whole");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    zelk::data const value = in["INPUT"].last();
    auto const& frame = value.cast<zelk::audio::Frame>();
    if (frame.length() >= length_) {
      out["OUTPUT"].push(value);
      return true;
    }
    zelk::audio::Frame whole(frame.channels(), length_, frame.sample_rate, frame.sequence);
    whole.time = frame.time;
    whole.samples.leftCols(frame.length()) = frame.samples;
    out["OUTPUT"].push(zelk::data(std::move(whole)));
    return true;
  }

 private:
  int length_;
};

class Player : public zelk::NetworkDef {
 public:
  Player(std::string file, std::string ports, int channels, int period)
      : NetworkDef("Player"),
        file_(std::move(file)),
        ports_(std::move(ports)),
        channels_(channels),
        period_(period) {}

  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    auto* reader =
        net.create_node(new zelk::audio::AudioFileSource, new zelk::dispatch::Repeat, "reader");
    *reader << zelk::Input("FILE", file_.c_str()) << zelk::Input("FRAME_LENGTH", period_);
    auto* pad =
        net.create_node(new PadFrames(period_), new zelk::dispatch::TriggeredOneShot, "pad");
    *pad << zelk::Input("INPUT", (*reader)["OUTPUT"]);
    auto* player = net.create_node(new zelk::audio::AudioPlayback,
                                   new zelk::dispatch::TriggeredOneShot, "player");
    *player << zelk::Input("INPUT", (*pad)["OUTPUT"]) << zelk::Input("CLIENT", "play")
            << zelk::Input("CHANNELS", channels_) << zelk::Input("CONNECT", ports_.c_str())
            << zelk::Input("FRAME_LENGTH", period_);
  }

 private:
  std::string file_;
  std::string ports_;
  int channels_;
  int period_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: play FILE [PORTS]\n";
    return 1;
  }
  try {
    zelk::audio::AudioFileInfo const file = zelk::audio::AudioFileSource::info(argv[1]);
    zelk::audio::JackServerInfo const server = zelk::audio::jack_server_info();
    if (file.sample_rate != server.sample_rate) {
      std::cerr << "play: " << argv[1] << " has " << file.sample_rate << " Hz, the JACK server "
                << server.sample_rate << " Hz\n";
      return 1;
    }
    zelk::Network net(
        new Player(argv[1], argc == 3 ? argv[2] : "physical", file.channels, server.period),
        "play");
    net.execute();
    std::cout << "played " << argv[1] << "\n";
    return 0;
  } catch (std::exception const& error) {
    std::cerr << "play: " << error.what() << "\n";
    return 1;
  }
}
