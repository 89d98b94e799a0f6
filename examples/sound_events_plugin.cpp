// The sound-event detector's host kinds as a plugin, so that zelk-launch runs the detector from
// examples/networks/sound_events.yaml without a program of its own:
//
//   ZELK_PLUGIN_PATH=build/examples build/tools/zelk-launch
//     examples/networks/sound_events.yaml --set audio.FILE=recording.wav
//
// (one command line).
#include <zelk/registry.h>

#include "sound_events_lib.h"

ZELK_PLUGIN(registry) {
  sound_events::register_kinds(registry);
}
