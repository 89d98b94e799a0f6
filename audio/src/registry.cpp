// The audio library's node kinds in a registry.
#include <zelk/audio/registry.h>

#include <zelk/audio/AudioCapture.h>
#include <zelk/audio/AudioFileSink.h>
#include <zelk/audio/AudioFileSource.h>
#include <zelk/audio/AudioPlayback.h>

namespace zelk {
namespace audio {

namespace {

// Registers the four audio node types with a registry, each under a name and a description, with a
// factory that `add` derives from the type.
template <typename T>
void add(Registry& registry, char const* name, char const* description) {
  // Each call of the lambda makes a new `T` and hands out a raw pointer. The cast gives every
  // factory the same return type, so `T` must derive from `NodeDef` and be default-constructible.
  registry.try_add_node_kind(name, description, [] { return static_cast<NodeDef*>(new T); });
}

}  // namespace

void register_kinds(Registry& registry) {
  // The name is a separate string, so renaming the class leaves the registered name unchanged.
  add<AudioCapture>(registry, "AudioCapture",
                    "captures audio from JACK input ports as audio::Frame values");
  add<AudioPlayback>(registry, "AudioPlayback",
                     "plays audio::Frame values through JACK output ports");
  add<AudioFileSource>(registry, "AudioFileSource",
                       "reads an audio file and pushes it as audio::Frame values");
  add<AudioFileSink>(registry, "AudioFileSink", "writes audio::Frame values into an audio file");
}

}  // namespace audio
}  // namespace zelk
