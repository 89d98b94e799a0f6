// Reading the settings of the builtin nodes (a delay, a period, a flag) from the current value of
// a setting input. Private to the builtin node units.
//
// A setting is normally left at its typed default or bound to a literal, and a literal holds a
// `std::string`. Text is parsed here, strictly; every other value goes through the ordinary
// conversions of `data::as<T>()`, which never parse text themselves.
#pragma once

#include <charconv>
#include <sstream>
#include <string>
#include <system_error>

#include <zelk/data.h>
#include <zelk/error.h>

namespace zelk {
namespace node {
namespace detail {

// "<node>: setting <terminal>: cannot read '<text>' as <what>"; with an empty `node`, the text
// begins with "setting " (for a node whose errors reach the caller wrapped in its own name).
[[noreturn]] inline void fail_setting(std::string const& node, char const* terminal,
                                      std::string const& text, char const* what) {
  std::ostringstream message;
  if (!node.empty())
    message << node << ": ";
  message << "setting " << terminal << ": cannot read '" << text << "' as " << what;
  throw RuntimeError(message.str());
}

// A whole decimal number with an optional sign ("-2", "+3", "10"); nothing else around it, and it
// must fit an `int`.
inline int int_setting(data const& value, std::string const& node, char const* terminal) {
  if (!value.is_type<std::string>())
    return value.as<int>();
  std::string const& text = value.cast<std::string>();
  char const* first = text.data();
  char const* const last = text.data() + text.size();
  // `from_chars` takes a minus sign but no plus sign.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
    ++first;
  int result = 0;
  auto const parsed = std::from_chars(first, last, result);
  if (first == last || parsed.ec != std::errc() || parsed.ptr != last)
    fail_setting(node, terminal, text, "an integer");
  return result;
}

// "true", "false", "1" or "0".
inline bool bool_setting(data const& value, std::string const& node, char const* terminal) {
  if (!value.is_type<std::string>())
    return value.as<bool>();
  std::string const& text = value.cast<std::string>();
  if (text == "true" || text == "1")
    return true;
  if (text == "false" || text == "0")
    return false;
  fail_setting(node, terminal, text, "a Boolean");
}

// A decimal number with an optional sign, fraction and exponent ("0.5", "-1e-3", ".25", "2");
// infinities, not-a-number and hexadecimal forms are refused, as is a value outside `float`.
inline float float_setting(data const& value, std::string const& node, char const* terminal) {
  if (!value.is_type<std::string>())
    return value.as<float>();
  std::string const& text = value.cast<std::string>();
  char const* first = text.data();
  char const* const last = text.data() + text.size();
  bool const negative = first != last && *first == '-';
  if (first != last && (*first == '+' || *first == '-'))
    ++first;
  // A digit or a point must come first: this keeps out "inf", "nan" and a second sign.
  if (first == last || !((*first >= '0' && *first <= '9') || *first == '.'))
    fail_setting(node, terminal, text, "a number");
  float result = 0.0f;
  auto const parsed = std::from_chars(first, last, result, std::chars_format::general);
  if (parsed.ec != std::errc() || parsed.ptr != last)
    fail_setting(node, terminal, text, "a number");
  return negative ? -result : result;
}

}  // namespace detail
}  // namespace node
}  // namespace zelk
