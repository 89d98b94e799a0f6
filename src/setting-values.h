// Numbers held by values, read whatever their type, for the conversions and rules of settings
// (private to the library).
#pragma once

#include <string>

#include <zelk/data.h>

namespace zelk::detail {

// A held number: a whole number by sign and magnitude (so every integer type fits), or a real.
struct Number {
  enum Kind { None, Integer, Real };
  Kind kind = None;
  bool negative = false;
  unsigned long long magnitude = 0;
  // The value as a double, for ranges; exact for reals.
  double real = 0;
};

// The number `value` holds; `None` for a bool, a text, an empty value or any other type.
Number read_number(data const& value);
// "-3", "0.5": the shortest text that reads back as the number.
std::string number_text(Number const& number);
// "text" for a std::string, "no value" for an empty value, the readable type name otherwise.
std::string type_word(data const& value);

}  // namespace zelk::detail
