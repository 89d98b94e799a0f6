// Reading the settings of the audio nodes (files and live devices) from the current value of a
// setting input. Private to the audio library's units.
//
// A setting is normally left at its typed default or bound to a literal, and a literal holds a
// `std::string`. Text is parsed here, strictly, as the core library's builtin nodes parse theirs;
// every other value goes through the ordinary conversions of `data::as<T>()`.
#pragma once

#include <sstream>
#include <string>

#include <zelk/data.h>
#include <zelk/error.h>

#include "node/settings.h"

namespace zelk {
namespace audio {
namespace detail {

// An error raised in a firing or at the start of a run reaches the caller wrapped as
// "Exception in DEF(node): <what>", which names the node already: the texts made here begin with
// what went wrong, never with the node again.

// "setting <terminal>: <what>"
[[noreturn]] inline void fail_setting(char const* terminal, std::string const& what) {
  throw RuntimeError(std::string("setting ") + terminal + ": " + what);
}

// The builtin nodes' readers, whose messages the audio nodes share; with no node name, their
// texts begin with "setting <terminal>: ".
inline int int_setting(data const& value, char const* terminal) {
  return zelk::node::detail::int_setting(value, std::string(), terminal);
}

inline bool bool_setting(data const& value, char const* terminal) {
  return zelk::node::detail::bool_setting(value, std::string(), terminal);
}

// A whole decimal number (as `int_setting` reads it) in [low, high].
inline int int_setting(data const& value, char const* terminal, int low, int high) {
  int const result = int_setting(value, terminal);
  if (result < low || result > high)
    fail_setting(terminal, std::to_string(result) + " is outside " + std::to_string(low) + " to " +
                               std::to_string(high));
  return result;
}

// A text; any other value is refused (a path or a format name has no numeric form).
inline std::string text_setting(data const& value, char const* terminal) {
  if (value.is_type<std::string>())
    return value.cast<std::string>();
  std::ostringstream text;
  text << value;
  zelk::node::detail::fail_setting(std::string(), terminal, text.str(), "a text");
}

// The longest frame of AudioFileSource, in samples per channel (2^24: minutes of audio at any
// rate): what its FRAME_LENGTH takes and the registry's rule says.
constexpr int kMaxFileFrameLength = 1 << 24;

// "1 channel", "2 channels".
inline std::string channels_text(int channels) {
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

}  // namespace detail
}  // namespace audio
}  // namespace zelk
