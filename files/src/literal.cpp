// Literal conversion for network files.
#include "literal.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zelk::files::detail {

namespace {

// Turns the text of a scalar into a `data` value whose held type is the one wanted. One entry
// point takes that type from a default value or, lacking one, tries the possible readings in a
// fixed order; the other takes it from a type's name. Given a type, both go through `convert_to`,
// whose templates parse into the widest type of the family, check the range and only then narrow.
// The parsers accept a text only when all of it is consumed and leave their result untouched on
// failure; the entry points put the failure into words.
bool is_true(std::string const& t) {
  return t == "true" || t == "True" || t == "TRUE";
}
// Not the negation of `is_true`: a text such as "yes" is neither, so callers test both before they
// take a bool.
bool is_false(std::string const& t) {
  return t == "false" || t == "False" || t == "FALSE";
}

// A whole decimal (or 0x hexadecimal) integer, with an optional sign.
bool parse_signed(std::string const& text, long long& out) {
  // strtoll skips leading blanks by itself, so " 5" would pass the end check below without this
  // test.
  if (text.empty() || text.find_first_of(" \t") != std::string::npos)
    return false;
  // strtoll sets errno on overflow but never clears it; a stale value would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long const v = std::strtoll(text.c_str(), &end, 0);
  // A leftover character rejects the whole text, so "12ab" is no integer rather than 12.
  if (errno != 0 || end == text.c_str() || *end != '\0')
    return false;
  // strtoll reads a leading 0 as octal; a file means decimal.
  std::size_t const digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // Example: "010" came out as 8 above and is read again as 10. A lone "0" is too short for this
  // branch, and "0x10" stays hexadecimal, 16.
  if (text.size() > digits + 1 && text[digits] == '0' && text[digits + 1] != 'x' &&
      text[digits + 1] != 'X') {
    errno = 0;
    long long const decimal = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
      return false;
    out = decimal;
    return true;
  }
  out = v;
  return true;
}

// Digits with an optional sign, or 0x and hexadecimal digits: what `parse_signed` reads when the
// value fits.
bool is_whole_number(std::string const& text) {
  std::size_t at = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  bool hex = false;
  // At least one character must follow the prefix, so a bare "0x" is not taken as hexadecimal and
  // fails on its 'x' below.
  if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    hex = true;
    at += 2;
  }
  if (at >= text.size())
    return false;
  // The casts matter: the ctype functions are undefined for negative char values, which bytes
  // above 127 can be.
  for (; at < text.size(); ++at)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(text[at]))
              : std::isdigit(static_cast<unsigned char>(text[at]))))
      return false;
  return true;
}

bool parse_unsigned(std::string const& text, unsigned long long& out) {
  // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest value;
  // hence the sign is refused first.
  if (text.empty() || text[0] == '-' || text.find_first_of(" \t") != std::string::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  // Base 10 takes a leading 0 as decimal, and stops at the 'x' of "0x10", which is therefore
  // refused here although `parse_signed` accepts it.
  unsigned long long const v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0')
    return false;
  out = v;
  return true;
}

// A number as YAML writes one: decimals, exponents, and .inf, -.inf, .nan. `beyond` is set when
// the text is a number that no double holds (1e400).
bool parse_real(std::string const& text, double& out, bool* beyond = nullptr) {
  if (text == ".inf" || text == "+.inf" || text == ".Inf" || text == ".INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // strtod also reads "nan", "inf", "infinity" and hexadecimal floats; barring their letters
  // leaves the dotted spellings above as the only special values.
  if (text.empty() || text.find_first_of(" \tnNiIxX") != std::string::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  double const v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0')
    return false;
  // ERANGE also reports underflow, so the infinity test separates the two: "1e400" is refused,
  // while "1e-400" passes as zero or a tiny value.
  if (errno == ERANGE && std::isinf(v)) {
    if (beyond != nullptr)
      *beyond = true;
    return false;
  }
  out = v;
  return true;
}

// The bounds are compared as long long, before the cast could change the value: for a short,
// "40000" exceeds 32767 and is refused.
template <typename T>
bool to_signed(std::string const& text, data& value) {
  long long v = 0;
  if (!parse_signed(text, v) || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
      v > static_cast<long long>(std::numeric_limits<T>::max()))
    return false;
  value = data(static_cast<T>(v));
  return true;
}

// The same scheme for unsigned types: where unsigned has 32 bits, "4294967296" is one too many and
// fails.
template <typename T>
bool to_unsigned(std::string const& text, data& value) {
  unsigned long long v = 0;
  if (!parse_unsigned(text, v) || v > std::numeric_limits<T>::max())
    return false;
  value = data(static_cast<T>(v));
  return true;
}

template <typename T>
bool to_real(std::string const& text, data& value) {
  double v = 0;
  if (!parse_real(text, v))
    return false;
  // Only finite values are checked, so ".inf" and ".nan" reach a float too, while "1e39" exceeds
  // the largest float and is refused before the narrowing cast.
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max()))
    return false;
  value = data(static_cast<T>(v));
  return true;
}

// The value of `text` as a `type`; false when it does not convert, or when a file cannot write
// that type at all (`writable` false then).
bool convert_to(std::type_info const& type, std::string const& text, data& value, bool& writable) {
  // Stays true when the text merely fails to convert, which lets the caller tell a bad literal
  // from a type that has no literal form.
  writable = true;
  if (type == typeid(bool)) {
    if (!is_true(text) && !is_false(text))
      return false;
    value = data(is_true(text));
    return true;
  }
  // Text takes every scalar as it stands, even an empty one or "true".
  if (type == typeid(std::string)) {
    value = data(text);
    return true;
  }
  if (type == typeid(int))
    return to_signed<int>(text, value);
  if (type == typeid(long))
    return to_signed<long>(text, value);
  if (type == typeid(long long))
    return to_signed<long long>(text, value);
  if (type == typeid(short))
    return to_signed<short>(text, value);
  if (type == typeid(unsigned))
    return to_unsigned<unsigned>(text, value);
  if (type == typeid(unsigned long))
    return to_unsigned<unsigned long>(text, value);
  if (type == typeid(unsigned long long))
    return to_unsigned<unsigned long long>(text, value);
  if (type == typeid(double))
    return to_real<double>(text, value);
  if (type == typeid(float))
    return to_real<float>(text, value);
  writable = false;
  return false;
}

}  // namespace

std::string literal_type_name(std::type_info const& type) {
  if (type == typeid(std::string))
    return "text";
  return readable_typename(type);
}

data convert_literal(Scalar const& scalar, data const& like, std::string& error) {
  data value;
  // With a default the quotes don't count: a quoted "5" still converts for an int. Nor do the null
  // spellings below apply, so "~" is plain text for a text input.
  if (!like.is_empty()) {
    bool writable = true;
    if (convert_to(like.get_type(), scalar.text, value, writable))
      return value;
    std::string const type = literal_type_name(like.get_type());
    error = writable ? "the literal '" + scalar.text + "' does not convert to " + type
                     : "the input takes a " + type + ", which a file cannot write";
    return data();
  }
  // From here the literal's form decides, and the order of the tests matters. Quotes come first,
  // so that a quoted "true" or "12" stays text.
  if (scalar.quoted)
    return data(scalar.text);
  if (scalar.text.empty() || scalar.text == "~" || scalar.text == "null" || scalar.text == "Null" ||
      scalar.text == "NULL") {
    error = "an empty literal is no value";
    return data();
  }
  if (is_true(scalar.text) || is_false(scalar.text))
    return data(is_true(scalar.text));
  long long whole = 0;
  if (parse_signed(scalar.text, whole)) {
    // The narrowest fit wins: with a 32-bit int, "2147483647" gives an int and "2147483648" a
    // long.
    if (whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max())
      return data(static_cast<int>(whole));
    return data(static_cast<long>(whole));
  }
  // A literal that reads as a number is one: when it does not fit, it is an error, never text.
  if (is_whole_number(scalar.text)) {
    error = "the literal '" + scalar.text + "' is a whole number beyond the range of long";
    return data();
  }
  double real = 0;
  bool beyond = false;
  if (parse_real(scalar.text, real, &beyond))
    return data(real);
  // Without this flag "1e400" would look like any other text that is no number and fall through to
  // the last line.
  if (beyond) {
    error = "the literal '" + scalar.text + "' is a number beyond the range of double";
    return data();
  }
  return data(scalar.text);
}

// The result says only whether the type's name is known. A literal that fails to convert also
// returns true, with `error` set and `value` unchanged, so a caller has to look at `error` as
// well.
bool convert_typed_literal(Scalar const& scalar, std::string const& type, data& value,
                           std::string& error) {
  static std::pair<char const*, std::type_info const*> const types[] = {
      {"bool", &typeid(bool)},        {"int", &typeid(int)},
      {"long", &typeid(long)},        {"unsigned long", &typeid(unsigned long)},
      {"float", &typeid(float)},      {"double", &typeid(double)},
      {"text", &typeid(std::string)},
  };
  for (auto const& entry : types) {
    if (type != entry.first)
      continue;
    // Needed for the call only: `convert_to` handles each type of the table, so it never comes
    // back false here.
    bool writable = true;
    if (!convert_to(*entry.second, scalar.text, value, writable))
      error = "the literal '" + scalar.text + "' does not convert to " + type;
    return true;
  }
  return false;
}

}  // namespace zelk::files::detail
