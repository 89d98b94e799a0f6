// Reading the settings of the live audio nodes from the current value of a setting input,
// private to the audio library. A setting is left at its typed default or bound to a literal,
// which holds a `std::string`: text is parsed strictly, any other value goes through
// `data::as<T>()`.
#pragma once

#include <charconv>
#include <string>
#include <system_error>

#include <zelk/data.h>
#include <zelk/error.h>

namespace zelk {
namespace audio {
namespace detail {

// "<who>: setting <terminal>: <what>"
[[noreturn]] inline void fail_setting(std::string const& who, char const* terminal,
                                      std::string const& what) {
  throw RuntimeError(who + ": setting " + terminal + ": " + what);
}

// A whole decimal number in [low, high].
inline int int_setting(data const& value, std::string const& who, char const* terminal, int low,
                       int high) {
  int result = 0;
  if (value.is_type<std::string>()) {
    std::string const& text = value.cast<std::string>();
    char const* const first = text.data();
    char const* const last = first + text.size();
    auto const parsed = std::from_chars(first, last, result);
    if (first == last || parsed.ec != std::errc() || parsed.ptr != last)
      fail_setting(who, terminal, "cannot read '" + text + "' as an integer");
  } else {
    result = value.as<int>();
  }
  if (result < low || result > high)
    fail_setting(who, terminal,
                 std::to_string(result) + " is outside " + std::to_string(low) + " to " +
                     std::to_string(high));
  return result;
}

inline std::string text_setting(data const& value, std::string const& who, char const* terminal) {
  if (!value.is_type<std::string>())
    fail_setting(who, terminal, "wants a text");
  return value.cast<std::string>();
}

}  // namespace detail
}  // namespace audio
}  // namespace zelk
