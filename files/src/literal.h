// Literals of network files: a scalar's text turned into a `data` value of the type its terminal
// takes.
#pragma once

#include <string>
#include <typeinfo>

#include <zelk/data.h>

namespace zelk::files::detail {

// A scalar as the file wrote it: its text, and whether it was quoted (a quoted scalar is always
// text where the type is free).
struct Scalar {
  std::string text;
  bool quoted = false;
};

// The value of `scalar` for a terminal whose default is `like` (its type decides), or, without a
// default (an empty `like`), the type the literal reads as: true/false a bool, an integer an int
// (a long beyond an int's range), another number a double, anything else text; a number that fits
// none of them (1e400) is an error, not text. An empty result and `error` set ("does not convert
// to double", "... which a file cannot write", "... beyond the range of double") when it does not
// convert.
data convert_literal(Scalar const& scalar, data const& like, std::string& error);

// A literal of an explicit type ("bool", "int", "long", "unsigned long", "float", "double",
// "text"); false when the type's name is none of them.
bool convert_typed_literal(Scalar const& scalar, std::string const& type, data& value,
                           std::string& error);

// The readable name of a value's type: "text" for `std::string`, the C++ name otherwise.
std::string literal_type_name(std::type_info const& type);

}  // namespace zelk::files::detail
