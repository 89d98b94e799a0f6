// DOT text: names written as Graphviz DOT identifiers and quoted strings, for the graph exports
// (`BaseNode::dump_graph`, `Network::dump_clustered_graph`; private to the library).
#pragma once

#include <string>

namespace zelk {
namespace detail {

// DOT's keywords, which it recognises in any case.
inline bool is_dot_keyword(std::string const& name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "node" || lower == "edge" || lower == "graph" || lower == "digraph" ||
         lower == "subgraph" || lower == "strict";
}

// A name stands bare in DOT when it is an identifier (ASCII letters, digits and underscores, not
// starting with a digit) and not a keyword.
inline bool is_bare_dot_id(std::string const& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
    return false;
  for (char const c : name) {
    bool const plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain)
      return false;
  }
  return !is_dot_keyword(name);
}

// The text of a DOT quoted string, without its quotes: quotes and backslashes escaped and a line
// break written as "\n", so that the string stays valid DOT, stays on one line and (as a label)
// shows the text itself, line breaks included.
inline std::string dot_escaped(std::string const& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char const c : text) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The text as a DOT quoted string (see `dot_escaped`).
inline std::string dot_quoted(std::string const& text) {
  return '"' + dot_escaped(text) + '"';
}

// The name as a DOT identifier: as it is when it can stand bare, else a quoted string.
inline std::string dot_id(std::string const& name) {
  return is_bare_dot_id(name) ? name : dot_quoted(name);
}

}  // namespace detail
}  // namespace zelk
