// sound_events_dds: the sound-event detector of sound_events.cpp split across two processes over
// DDS, the C++ form of examples/networks/sound_events_features.yaml and sound_events_decide.yaml.
//
//   sound_events_dds --role decide [--domain N] [--frames N]
//   sound_events_dds --role features [--domain N] FILE.wav
//
// The features process reads the file in steps of 10 ms, frames and measures it, and writes the
// four feature streams, one sample per frame, to the ROS 2 topics /sound_events/level, /zcr,
// /flatness and /peak_hz (std_msgs/msg/Float64; reliable, keep_all, transient_local). The
// decision process reads them back, decides, holds over short gaps and prints every event as a
// row of the sound_events program's table. Start the decision process first; it ends after
// --frames samples of each stream (607, the demo's six-second recording; the features process
// says how many it wrote), or after a minute without one. Both use DDS domain 0 unless --domain
// says otherwise.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <zelk/audio/AudioFileSource.h>
#include <zelk/dds/registry.h>
#include <zelk/registry.h>
#include <zelk/zelk-lib.h>

#include "sound_events_lib.h"

namespace {

using zelk::Input;
using zelk::Network;
using zelk::Node;
using zelk::dispatch::Repeat;
using zelk::dispatch::TriggeredOneShot;

// The four feature streams: the features network's output and the node (and topic) of each.
struct Stream {
  char const* output;
  char const* node;
};
constexpr Stream kStreams[] = {
    {"LEVEL", "level"}, {"ZCR", "zcr"}, {"FLATNESS", "flatness"}, {"PEAK_HZ", "peak_hz"}};

// Samples a writer keeps for its readers, and a reader holds: more than the frames of the file.
constexpr int kDepth = 1000;

struct Options {
  std::string role;
  int domain = 0;
  long frames = 607;
  std::string file;
};

void usage(std::ostream& os) {
  os << "usage: sound_events_dds --role decide [--domain N] [--frames N]\n"
        "       sound_events_dds --role features [--domain N] FILE.wav\n";
}

// The lossless QoS and the domain of both sides.
void bind_topic(Node& node, Stream const& stream, int domain) {
  node << Input("TOPIC", std::string("/sound_events/") + stream.node)
       << Input("TYPE", "std_msgs/msg/Float64") << Input("RELIABILITY", "reliable")
       << Input("HISTORY", "keep_all") << Input("DEPTH", kDepth)
       << Input("DURABILITY", "transient_local") << Input("DOMAIN", domain);
}

// The file, its closing silence, the features and one publisher per stream.
class FeaturesSide : public zelk::NetworkDef {
 public:
  FeaturesSide(sound_events::Settings const& settings, int sample_rate, int hop, long steps,
               Options const& options)
      : NetworkDef("SoundEventFeatures"),
        settings_(settings),
        sample_rate_(sample_rate),
        hop_(hop),
        steps_(steps),
        options_(options) {}

  void build(Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    zelk::Registry& kinds = zelk::Registry::global();
    Node* audio = net.create_node(new zelk::audio::AudioFileSource, new Repeat("audio"), "audio");
    *audio << Input("FILE", options_.file) << Input("FRAME_LENGTH", hop_)
           << Input("REALTIME", false);
    Node* tail =
        net.create_node(kinds.make_node("AppendSilence"), new TriggeredOneShot("tail"), "tail");
    *tail << Input("INPUT", (*audio)["OUTPUT"]) << Input("LAST", steps_ - 1)
          << Input("TAIL", tail_steps(settings_)) << Input("HOP", hop_);
    Network* features = net.create_network(
        sound_events::make_features_network(hop_, settings_.frame_hops, sample_rate_), nullptr,
        "features");
    *features << Input("AUDIO", (*tail)["OUTPUT"]);
    for (Stream const& stream : kStreams) {
      Node* publish = net.create_node(kinds.make_node("DdsPublish"),
                                      new TriggeredOneShot(stream.node), stream.node);
      *publish << Input("INPUT", (*features)[stream.output]);
      bind_topic(*publish, stream, options_.domain);
      // A short file would be written and gone before the decision process finds the topics.
      *publish << Input("WAIT_READERS", 1);
    }
  }

  // Steps of silence after the file's last one, as the detector appends them.
  static int tail_steps(sound_events::Settings const& settings) {
    return settings.frame_hops + settings.hangover_frames + 1;
  }

 private:
  sound_events::Settings settings_;
  int sample_rate_;
  int hop_;
  long steps_;
  Options options_;
};

// One subscriber per stream, the decision, the hangover, the events and their printer.
class DecisionSide : public zelk::NetworkDef {
 public:
  DecisionSide(sound_events::Settings const& settings, double hop_seconds, Options const& options)
      : NetworkDef("SoundEventDecision"),
        settings_(settings),
        hop_seconds_(hop_seconds),
        options_(options) {}

  void build(Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    zelk::Registry& kinds = zelk::Registry::global();
    Node* streams[4] = {};
    for (int i = 0; i < 4; ++i) {
      Stream const& stream = kStreams[i];
      streams[i] =
          net.create_node(kinds.make_node("DdsSubscribe"), new Repeat(stream.node), stream.node);
      bind_topic(*streams[i], stream, options_.domain);
      // Ends after the last frame; a minute without a sample ends it too.
      *streams[i] << Input("COUNT", options_.frames) << Input("IDLE_SECONDS", 60.0);
    }
    auto const feature = [&](int i) -> zelk::DataSource& { return (*streams[i])["OUTPUT"]; };
    Network* decide =
        net.create_network(sound_events::make_decision_network(settings_), nullptr, "decide");
    *decide << Input("LEVEL", feature(0)) << Input("ZCR", feature(1))
            << Input("FLATNESS", feature(2));
    Network* hangover = net.create_network(
        sound_events::make_hangover_network(settings_.hangover_frames), nullptr, "hangover");
    *hangover << Input("ACTIVE", (*decide)["ACTIVE"]);
    Node* events =
        net.create_node(kinds.make_node("EventBuilder"), new TriggeredOneShot("events"), "events");
    *events << Input("HOP_SECONDS", hop_seconds_) << Input("FRAME_HOPS", settings_.frame_hops)
            << Input("MIN_SECONDS", settings_.min_event_seconds);
    *events << Input("ACTIVE", (*decide)["ACTIVE"]) << Input("HELD", (*hangover)["HELD"])
            << Input("LEVEL", feature(0)) << Input("PEAK_HZ", feature(3));
    Node* report =
        net.create_node(new sound_events::EventPrinter, new TriggeredOneShot("report"), "report");
    *report << Input("INPUT", (*events)["EVENT"]);
  }

 private:
  sound_events::Settings settings_;
  double hop_seconds_;
  Options options_;
};

int run(Options const& options) {
  zelk::Registry& kinds = zelk::Registry::global();
  sound_events::register_kinds(kinds);
  zelk::dds::register_kinds(kinds);
  sound_events::Settings const settings;
  if (options.role == "features") {
    zelk::audio::AudioFileInfo const info = zelk::audio::AudioFileSource::info(options.file);
    int const hop = static_cast<int>(settings.hop_seconds * info.sample_rate + 0.5);
    long const steps = static_cast<long>((info.frames + hop - 1) / hop);
    Network network(new FeaturesSide(settings, info.sample_rate, hop, steps, options),
                    "sound_events_features");
    zelk::StopOnSignals stop_on_signals(network);
    network.execute();
    std::cout << "wrote " << steps + FeaturesSide::tail_steps(settings)
              << " frames of 4 feature streams\n";
    return 0;
  }
  Network network(new DecisionSide(settings, settings.hop_seconds, options), "sound_events_decide");
  zelk::StopOnSignals stop_on_signals(network);
  network.execute();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--role" && i + 1 < argc) {
      options.role = argv[++i];
    } else if (arg == "--domain" && i + 1 < argc) {
      options.domain = std::atoi(argv[++i]);
    } else if (arg == "--frames" && i + 1 < argc) {
      options.frames = std::atol(argv[++i]);
    } else if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && options.file.empty()) {
      options.file = arg;
    } else {
      usage(std::cerr);
      return 1;
    }
  }
  bool const features = options.role == "features";
  if ((!features && options.role != "decide") || features == options.file.empty()) {
    usage(std::cerr);
    return 1;
  }
  try {
    return run(options);
  } catch (std::exception const& error) {
    std::cerr << "sound_events_dds: " << error.what() << "\n";
    return 1;
  }
}
