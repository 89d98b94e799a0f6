// The audio library's node kinds in a registry.
#include <zelk/audio/registry.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <zelk/audio/AudioCapture.h>
#include <zelk/audio/AudioFileSink.h>
#include <zelk/audio/AudioFileSource.h>
#include <zelk/audio/AudioPlayback.h>
#include <zelk/parameters.h>

#include "jack-client.h"
#include "settings.h"

namespace zelk {
namespace audio {

namespace {

template <typename T>
bool add(Registry& registry, char const* name, char const* description) {
  return registry.try_add_node_kind(name, description, [] { return static_cast<NodeDef*>(new T); });
}

std::optional<double> const open;

// Every setting of these kinds is read when the run starts (a device opened, a file opened), so
// none can change while the run goes on.
ValueRule at_start(ValueRule rule) {
  rule.fixed_during_run = true;
  return rule;
}

// The bounds are those the nodes check when a run starts, so that a literal out of them is
// refused at load instead; a bound that depends on another setting (LATENCY up to RING, the
// samples of a whole ring) is still checked at the start of the run only.
void add_live_rules(Registry& registry, char const* kind) {
  registry.set_input_rule(kind, "CLIENT",
                          at_start(ValueRule::of_range(open, open, "", "the JACK client's name")));
  registry.set_input_rule(
      kind, "CHANNELS",
      at_start(ValueRule::of_range(1, detail::kMaxLiveChannels, "channels",
                                   "ports of the client, one row of every frame each")));
  registry.set_input_rule(
      kind, "CONNECT",
      at_start(ValueRule::of_range(open, open, "",
                                   "\"physical\", \"\" (none) or comma-separated port names")));
  registry.set_input_rule(
      kind, "FRAME_LENGTH",
      at_start(ValueRule::of_range(0, detail::kMaxLiveFrameLength, "samples",
                                   "samples per channel per frame; 0: the server's period")));
  registry.set_input_rule(kind, "RING",
                          at_start(ValueRule::of_range(
                              1, detail::kMaxRingSlots, "frames",
                              "frames the ring between the JACK callback and the node holds")));
}

}  // namespace

void register_kinds(Registry& registry) {
  // A kind of these names that was there already (registered by an earlier call, or a host's
  // own) keeps the rules it has: a host's namesake gets none meant for these nodes.
  if (add<AudioCapture>(registry, "AudioCapture",
                        "captures audio from JACK input ports as audio::Frame values")) {
    add_live_rules(registry, "AudioCapture");
    registry.set_input_rule(
        "AudioCapture", "FRAMES",
        at_start(ValueRule::of_range(-1, INT_MAX, "frames",
                                     "frames to capture before the stream ends; 0 or -1: until "
                                     "stopped")));
  }
  if (add<AudioPlayback>(registry, "AudioPlayback",
                         "plays audio::Frame values through JACK output ports")) {
    add_live_rules(registry, "AudioPlayback");
    registry.set_input_rule(
        "AudioPlayback", "LATENCY",
        at_start(ValueRule::of_range(1, detail::kMaxRingSlots, "frames",
                                     "frames buffered before playing begins; at most RING")));
  }
  if (add<AudioFileSource>(registry, "AudioFileSource",
                           "reads an audio file and pushes it as audio::Frame values")) {
    registry.set_input_rule(
        "AudioFileSource", "FILE",
        at_start(ValueRule::of_range(open, open, "", "the path of the audio file to read")));
    registry.set_input_rule("AudioFileSource", "FRAME_LENGTH",
                            at_start(ValueRule::of_range(
                                1, detail::kMaxFileFrameLength, "samples",
                                "samples per channel of every frame (the last may be shorter)")));
    registry.set_input_rule(
        "AudioFileSource", "REALTIME",
        at_start(ValueRule::of_range(open, open, "",
                                     "whether the frames come at the file's own sample rate")));
  }
  if (add<AudioFileSink>(registry, "AudioFileSink",
                         "writes audio::Frame values into an audio file")) {
    registry.set_input_rule(
        "AudioFileSink", "FILE",
        at_start(ValueRule::of_range(open, open, "", "the path of the audio file to write")));
    ValueRule format =
        at_start(ValueRule::of_range(open, open, "", "the file's container and sample format"));
    for (std::string const& name : AudioFileSink::formats())
      format.choices.emplace_back(name);
    registry.set_input_rule("AudioFileSink", "FORMAT", std::move(format));
  }
}

}  // namespace audio
}  // namespace zelk
