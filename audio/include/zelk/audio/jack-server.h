// What a host may ask of the JACK server before it builds a network for it.
#pragma once

#include <string>
#include <vector>

#include <zelk/audio/export.h>

namespace zelk {
namespace audio {

// The JACK server the live nodes of this process would talk to.
struct ZELK_AUDIO_API JackServerInfo {
  // $JACK_DEFAULT_SERVER, or "default".
  std::string name;
  int sample_rate = 0;
  // Samples per period, the frame length of the live nodes by default.
  int period = 0;
  // The physical ports, in the server's order: where "physical" connects capture and playback.
  std::vector<std::string> capture_ports;
  std::vector<std::string> playback_ports;
};

// Asks the server for its rate, period and physical ports through a short-lived client, never
// starting a server. Throws `RuntimeError` ("no JACK server 'default' is running") when none
// runs. Any thread.
//
// libjack's own messages (each failed attempt to reach a server, and more) are dropped by the
// audio nodes and this call, which say what went wrong in their errors; set ZELK_JACK_MESSAGES=1
// to see them when a server refuses for reasons of its own.
ZELK_AUDIO_API JackServerInfo jack_server_info();

}  // namespace audio
}  // namespace zelk
