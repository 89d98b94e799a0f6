// Values of settings and parameters: their types, their rules and their text forms.
#include <zelk/parameters.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <zelk/error.h>

#include "setting-values.h"

namespace zelk {

namespace detail {

namespace {

// Reads `value` as a `T` if it holds exactly that type. Sign and magnitude are kept apart so that
// one `Number` can hold both the most negative `long long` and the largest `unsigned long long`.
template <typename T>
bool read_integer(data const& value, Number& number) {
  if (!value.is_type<T>())
    return false;
  T const held = value.cast<T>();
  number.kind = Number::Integer;
  number.negative = held < 0;
  // Adding 1 before negating avoids overflow at the most negative value, which has no positive
  // counterpart. For a `signed char` of -128: -(-128 + 1) is 127, plus 1 gives 128.
  number.magnitude = number.negative
                         ? static_cast<unsigned long long>(-(static_cast<long long>(held) + 1)) + 1
                         : static_cast<unsigned long long>(held);
  // A double is exact only up to 2^53, so this copy may be rounded; exact comparisons and text use
  // the magnitude.
  number.real = static_cast<double>(held);
  return true;
}

template <typename T>
bool read_real(data const& value, Number& number) {
  if (!value.is_type<T>())
    return false;
  number.kind = Number::Real;
  number.real = static_cast<double>(value.cast<T>());
  return true;
}

// Whether the whole number `number` fits `T`.
template <typename T>
bool fits(Number const& number) {
  // A negative number has a magnitude of at least 1, so the subtraction below cannot wrap. For
  // `signed char`, -128 gives 127 <= 127 and fits, while -129 gives 128 and does not. No negative
  // number fits an unsigned type.
  if (number.negative) {
    if (!std::numeric_limits<T>::is_signed)
      return false;
    // The magnitude of the most negative T is its maximum plus one.
    return number.magnitude - 1 <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
  }
  return number.magnitude <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
}

// Call only after `fits<T>` has accepted the number. It undoes the split made by `read_integer`: a
// negative magnitude of 128 becomes -(127) - 1 = -128, again without overflowing on the way.
template <typename T>
T integer_value(Number const& number) {
  if (number.negative)
    return static_cast<T>(-static_cast<long long>(number.magnitude - 1) - 1);
  return static_cast<T>(number.magnitude);
}

// `like`'s integer type `T` given `number`; false when `like` is not a `T`.
template <typename T>
bool convert_integer(data const& like, Number const& number, data& out, std::string& error) {
  // The return value says whether `like` is a `T`, not whether the conversion worked. A refusal
  // also returns true, with `error` set, so the caller's chain stops at the matching type.
  if (!like.is_type<T>())
    return false;
  // Reals are refused even when whole: 2.0 does not become 2.
  if (number.kind != Number::Integer) {
    error = "expects a whole number (" + readable_typename(typeid(T)) + ")";
    return true;
  }
  if (!fits<T>(number)) {
    error = number_text(number) + " is beyond the range of " + readable_typename(typeid(T));
    return true;
  }
  out = data(integer_value<T>(number));
  return true;
}

// Same contract as `convert_integer`, but whole numbers are welcome too, since `number.real` is
// filled in for both kinds.
template <typename T>
bool convert_real(data const& like, Number const& number, data& out, std::string& error) {
  if (!like.is_type<T>())
    return false;
  if (number.kind == Number::None) {
    error = "expects " + readable_typename(typeid(T));
    return true;
  }
  // Only finite values can be out of range: 1e39 is refused for `float`, whose maximum is about
  // 3.4e38, while infinity and nan pass through because `float` has them as well.
  if (std::is_same<T, float>::value && std::isfinite(number.real) &&
      std::fabs(number.real) > static_cast<double>(std::numeric_limits<float>::max())) {
    error = number_text(number) + " is beyond the range of float";
    return true;
  }
  out = data(static_cast<T>(number.real));
  return true;
}

// The shortest text that reads back as the same double, such as "0.1" or "10". Nan and infinity
// are spelled here, so a nan's sign is never shown.
std::string shortest(double value) {
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto const written = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (written.ec != std::errc())
    return std::to_string(value);
  return std::string(buffer, written.ptr);
}

// Two integers are compared exactly, by sign and magnitude; as soon as one side is real both are
// compared as doubles, so 1 equals 1.0. A bool matches only a bool, so `true` is not 1, and nan
// matches nothing, not even itself.
bool same_value(data const& a, data const& b) {
  Number const x = read_number(a);
  Number const y = read_number(b);
  if (x.kind != Number::None && y.kind != Number::None) {
    if (x.kind == Number::Integer && y.kind == Number::Integer)
      return x.negative == y.negative && x.magnitude == y.magnitude;
    return x.real == y.real;
  }
  if (a.is_type<bool>() && b.is_type<bool>())
    return a.cast<bool>() == b.cast<bool>();
  if (a.is_type<std::string>() && b.is_type<std::string>())
    return a.cast<std::string>() == b.cast<std::string>();
  return false;
}

}  // namespace

Number read_number(data const& value) {
  Number number;
  if (value.is_empty())
    return number;
  // Each reader tests for one exact type and the chain stops at the first match. `bool` and plain
  // `char` are not in the list, so they are not taken for numbers.
  read_integer<int>(value, number) || read_integer<long>(value, number) ||
      read_integer<unsigned long>(value, number) || read_integer<unsigned int>(value, number) ||
      read_integer<short>(value, number) || read_integer<unsigned short>(value, number) ||
      read_integer<long long>(value, number) || read_integer<unsigned long long>(value, number) ||
      read_integer<signed char>(value, number) || read_integer<unsigned char>(value, number) ||
      read_real<double>(value, number) || read_real<float>(value, number);
  return number;
}

std::string number_text(Number const& number) {
  // Printed from the magnitude, so large integers keep every digit: 9007199254740993 would come
  // out as ...992 through the double.
  if (number.kind == Number::Integer)
    return (number.negative ? "-" : "") + std::to_string(number.magnitude);
  return shortest(number.real);
}

std::string type_word(data const& value) {
  if (value.is_empty())
    return "no value";
  if (value.is_type<std::string>())
    return "text";
  return readable_typename(value.get_type());
}

}  // namespace detail

char const* parameter_type_name(ParameterType type) {
  switch (type) {
    case ParameterType::Bool:
      return "bool";
    case ParameterType::Int:
      return "int";
    case ParameterType::Float:
      return "float";
    case ParameterType::Text:
      return "text";
  }
  // Reached only by a value outside the enumerators.
  return "text";
}

// Searches through `parameter_type_name`, so each name is spelled in one place. The match is
// exact, including case, and `type` is left untouched when nothing matches.
bool parameter_type_from_name(std::string const& name, ParameterType& type) {
  for (ParameterType const candidate :
       {ParameterType::Bool, ParameterType::Int, ParameterType::Float, ParameterType::Text}) {
    if (name == parameter_type_name(candidate)) {
      type = candidate;
      return true;
    }
  }
  return false;
}

std::string value_text(data const& value) {
  if (value.is_empty())
    return "";
  if (value.is_type<bool>())
    return value.cast<bool>() ? "true" : "false";
  if (value.is_type<std::string>())
    return value.cast<std::string>();
  // A float's shortest text is its own, not that of the double it widens to ("0.05", not
  // "0.05000000074505806").
  if (value.is_type<float>() && std::isfinite(value.cast<float>())) {
    // Infinite and nan floats skip this branch and get their spelling from `number_text` further
    // down.
    char buffer[32];
    auto const written = std::to_chars(buffer, buffer + sizeof buffer, value.cast<float>());
    if (written.ec == std::errc())
      return std::string(buffer, written.ptr);
  }
  detail::Number const number = detail::read_number(value);
  if (number.kind != detail::Number::None)
    return detail::number_text(number);
  // Types that are neither bool, text nor number fall back to the value's own stream output.
  std::ostringstream text;
  text << value;
  return text.str();
}

// Returns `value` in the type `like` holds. Failure is an empty result with the reason in `error`,
// which is why an empty input has to be refused. An empty `like` sets no type, so the value passes
// unchanged.
data convert_setting_value(data const& value, data const& like, std::string& error) {
  error.clear();
  if (value.is_empty()) {
    error = "an empty value cannot be set";
    return data();
  }
  if (like.is_empty())
    return value;
  // Bool and text take only their own kind. They are settled before the numeric chain, so 1 is
  // never read as `true`, nor "5" as a number.
  if (like.is_type<bool>()) {
    if (value.is_type<bool>())
      return value;
    error = "expects bool, not " + detail::type_word(value);
    return data();
  }
  if (like.is_type<std::string>()) {
    if (value.is_type<std::string>())
      return value;
    error = "expects text, not " + detail::type_word(value);
    return data();
  }
  detail::Number const number = detail::read_number(value);
  data out;
  // At most one converter matches the type of `like`, and it fills either `out` or `error`. With
  // an `unsigned char` as `like`, 200 is converted, while 300 exceeds 255 and leaves a range
  // error.
  bool const numeric = detail::convert_integer<int>(like, number, out, error) ||
                       detail::convert_integer<long>(like, number, out, error) ||
                       detail::convert_integer<unsigned long>(like, number, out, error) ||
                       detail::convert_integer<unsigned int>(like, number, out, error) ||
                       detail::convert_integer<short>(like, number, out, error) ||
                       detail::convert_integer<unsigned short>(like, number, out, error) ||
                       detail::convert_integer<long long>(like, number, out, error) ||
                       detail::convert_integer<unsigned long long>(like, number, out, error) ||
                       detail::convert_integer<signed char>(like, number, out, error) ||
                       detail::convert_integer<unsigned char>(like, number, out, error) ||
                       detail::convert_real<double>(like, number, out, error) ||
                       detail::convert_real<float>(like, number, out, error);
  if (numeric) {
    // The converter saw only that there was no number; here the type of the offending value is
    // known, so the message is replaced by one that names it.
    if (!error.empty() && number.kind == detail::Number::None)
      error = "expects " + detail::type_word(like) + ", not " + detail::type_word(value);
    return error.empty() ? out : data();
  }
  // For any other type there is no conversion: the types must be identical.
  if (value.get_type() == like.get_type())
    return value;
  error = "expects " + detail::type_word(like) + ", not " + detail::type_word(value);
  return data();
}

// The sample values fix the storage types: `long` for Int and `double` for Float. An `int` 3 thus
// becomes 3.0 for a Float parameter, while 2.5 is refused for an Int one.
data convert_parameter_value(data const& value, ParameterType type, std::string& error) {
  switch (type) {
    case ParameterType::Bool:
      return convert_setting_value(value, data(false), error);
    case ParameterType::Int:
      return convert_setting_value(value, data(0L), error);
    case ParameterType::Float:
      return convert_setting_value(value, data(0.0), error);
    case ParameterType::Text:
      return convert_setting_value(value, data(std::string()), error);
  }
  return data();
}

// Returns an empty string when the value is acceptable. A list of choices decides alone: when
// there is one, the bounds are not consulted.
std::string ValueRule::problem(data const& value) const {
  if (!choices.empty()) {
    for (data const& choice : choices)
      if (detail::same_value(value, choice))
        return "";
    std::string text =
        value.is_type<std::string>() ? "'" + value_text(value) + "'" : value_text(value);
    text += " is not one of: ";
    for (std::size_t i = 0; i < choices.size(); ++i)
      text += (i == 0 ? "" : ", ") + value_text(choices[i]);
    return text;
  }
  detail::Number const number = detail::read_number(value);
  // Bounds apply to numbers only, so text and bools pass.
  if (number.kind == detail::Number::None)
    return "";
  // Every comparison with nan is false, so without this test nan would slip past both bounds.
  if (std::isnan(number.real) && (min || max))
    return "nan is outside the range " + range_text();
  // Both bounds are inclusive. With a maximum of 10, 10 passes and 10.5 gives "10.5 is above the
  // maximum 10".
  if (min && number.real < *min)
    return detail::number_text(number) + " is below the minimum " + detail::shortest(*min);
  if (max && number.real > *max)
    return detail::number_text(number) + " is above the maximum " + detail::shortest(*max);
  return "";
}

// Follows the same precedence as `problem`: choices first, then the bounds, and an empty text when
// there is neither.
std::string ValueRule::range_text() const {
  if (!choices.empty()) {
    std::string text = "one of: ";
    for (std::size_t i = 0; i < choices.size(); ++i)
      text += (i == 0 ? "" : ", ") + value_text(choices[i]);
    return text;
  }
  if (min && max)
    return detail::shortest(*min) + " .. " + detail::shortest(*max);
  if (min)
    return "at least " + detail::shortest(*min);
  if (max)
    return "at most " + detail::shortest(*max);
  return "";
}

// --- Parameter -----------------------------------------------------------------------------------

Parameter::Parameter(std::string name, ParameterType type, data const& value)
    : name_(std::move(name)), type_(type) {
  std::string error;
  // The default is stored in the parameter's own type, whatever integer or real type the caller
  // passed. The messages use `name_` because the argument `name` has already been moved from.
  default_ = convert_parameter_value(value, type, error);
  if (default_.is_empty())
    throw RuntimeError("parameter '" + name_ + "': " + error);
}

Parameter::Parameter(std::string name, bool value)
    : Parameter(std::move(name), ParameterType::Bool, data(value)) {}
// Without this overload a plain `int` would be ambiguous, as it converts equally well to `bool`,
// `long` and `double`.
Parameter::Parameter(std::string name, int value)
    : Parameter(std::move(name), ParameterType::Int, data(static_cast<long>(value))) {}
Parameter::Parameter(std::string name, long value)
    : Parameter(std::move(name), ParameterType::Int, data(value)) {}
Parameter::Parameter(std::string name, double value)
    : Parameter(std::move(name), ParameterType::Float, data(value)) {}
// Without this overload a string literal would pick the `bool` constructor, since pointer to bool
// ranks above the conversion to `std::string`. The pointer must not be null.
Parameter::Parameter(std::string name, char const* value)
    : Parameter(std::move(name), ParameterType::Text, data(std::string(value))) {}
Parameter::Parameter(std::string name, std::string const& value)
    : Parameter(std::move(name), ParameterType::Text, data(value)) {}

Parameter& Parameter::range(double low, double high) {
  rule_.min = low;
  rule_.max = high;
  return *this;
}

Parameter& Parameter::min(double value) {
  rule_.min = value;
  return *this;
}

Parameter& Parameter::max(double value) {
  rule_.max = value;
  return *this;
}

// Replaces any earlier list. Each choice is converted to the parameter's type, so a Float
// parameter given the choice 1 keeps 1.0, and a choice that cannot be converted throws.
Parameter& Parameter::choices(std::vector<data> values) {
  rule_.choices.clear();
  for (data const& value : values) {
    std::string error;
    data converted = convert_parameter_value(value, type_, error);
    if (converted.is_empty())
      throw RuntimeError("parameter '" + name_ + "': a choice " + error);
    rule_.choices.push_back(std::move(converted));
  }
  return *this;
}

Parameter& Parameter::unit(std::string text) {
  rule_.unit = std::move(text);
  return *this;
}

Parameter& Parameter::description(std::string text) {
  description_ = std::move(text);
  // The text is kept both here and in the rule, so any other code that changes one has to change
  // the other.
  rule_.help = description_;
  return *this;
}

}  // namespace zelk
