// A light look at the shape of a YAML text before (or after) the parser reads it: how deep its
// collections nest, and which line breaks the indentation. yaml-cpp's parser recurses once per
// level, so a text is measured before it is handed over.
#pragma once

#include <string>

namespace zelk::files::detail {

// A place in a text, lines and columns from 1; line 0: none.
struct TextPlace {
  int line = 0;
  int column = 0;
};

// Where the collections of `text` (block levels and flow brackets) first nest deeper than
// `limit`; line 0 when they never do. Quoted scalars, block scalars and comments are skipped;
// anything else that could open a level counts as one, so the depth is never underrated for a
// text the parser reads.
TextPlace too_deep(std::string const& text, int limit);

// For a text the parser refused at line `error_line`: the last line at or before it whose
// indentation is wrong, and what is wrong with it ("the line is indented to column 4, which lines
// up with no enclosing level (columns 1, 3, 5)"); an empty text when the indentation looks right.
std::string indentation_fault(std::string const& text, int error_line, TextPlace& at);

}  // namespace zelk::files::detail
