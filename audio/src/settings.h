// Reading the settings of the audio nodes (files and live devices) from the current value of a
// setting input, and naming the node in their messages. Private to the audio library's units.
//
// A setting is normally left at its typed default or bound to a literal, and a literal holds a
// `std::string`. Text is parsed here, strictly, as the core library's builtin nodes parse theirs;
// every other value goes through the ordinary conversions of `data::as<T>()`.
#pragma once

#include <sstream>
#include <string>

#include <zelk/basenode.h>
#include <zelk/data.h>
#include <zelk/datasource.h>
#include <zelk/error.h>

#include "node/settings.h"

namespace zelk {
namespace audio {
namespace detail {

// "<definition> <node>" (the definition's name alone when the source belongs to no node, as for
// a definition called by hand): how every message of an audio node begins.
inline std::string node_label(std::string const& definition, DataSource const& source) {
  BaseNode const* const node = source.get_node();
  return node != nullptr ? definition + " " + node->name() : definition;
}

// "<label>: setting <terminal>: <what>"
[[noreturn]] inline void fail_setting(std::string const& label, char const* terminal,
                                      std::string const& what) {
  throw RuntimeError(label + ": setting " + terminal + ": " + what);
}

// The builtin nodes' readers, whose messages the audio nodes share.
using zelk::node::detail::bool_setting;
using zelk::node::detail::fail_setting;
using zelk::node::detail::int_setting;

// A whole decimal number (as `int_setting` reads it) in [low, high].
inline int int_setting(data const& value, std::string const& label, char const* terminal, int low,
                       int high) {
  int const result = int_setting(value, label, terminal);
  if (result < low || result > high)
    fail_setting(label, terminal,
                 std::to_string(result) + " is outside " + std::to_string(low) + " to " +
                     std::to_string(high));
  return result;
}

// A text; any other value is refused (a path or a format name has no numeric form).
inline std::string text_setting(data const& value, std::string const& label, char const* terminal) {
  if (value.is_type<std::string>())
    return value.cast<std::string>();
  std::ostringstream text;
  text << value;
  fail_setting(label, terminal, text.str(), "a text");
}

// "1 channel", "2 channels".
inline std::string channels_text(int channels) {
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

}  // namespace detail
}  // namespace audio
}  // namespace zelk
