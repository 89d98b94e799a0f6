// JSON string literals, written by hand so that the library and its tools need no JSON library:
// the trace file and zelk-inspect's output. Private to the library's tree.
#pragma once

#include <cstdio>
#include <string>

namespace zelk {
namespace detail {

// Appends `text` as the contents of a JSON string, without the quotes: the quote, the backslash
// and every control character are escaped (the common ones by their short forms, the rest as
// \u00XX). Other bytes, UTF-8 sequences included, pass unchanged.
inline void append_json_text(std::string& out, std::string const& text) {
  for (char const c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
}

// `text` as a JSON string literal, quotes included.
inline std::string json_string(std::string const& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_json_text(out, text);
  out += '"';
  return out;
}

}  // namespace detail
}  // namespace zelk
