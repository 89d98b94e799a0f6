// The shape of a YAML text, read without the parser.
#include "yaml-shape.h"

#include <cstddef>
#include <vector>

namespace zelk::files::detail {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// One line of block structure (outside flow collections, quoted and block scalars).
struct LineShape {
  int line = 0;
  int indent = 0;  // columns from 0
  // The column of the innermost level the line starts (`name` in `- name: a`).
  int entry = 0;
  // Whether the line leaves a level open for the lines below (`key:`, `-`, `|`, `[`).
  bool opens = false;
  // Set when the line dedents to a column no enclosing level starts at: those levels' columns.
  std::vector<int> misaligned;
  bool misaligned_line = false;
};

// One pass over the text. Block levels are the columns of the lines and block indicators
// (`- `, `? `, `: `) that start them; flow levels are open brackets. Quoted scalars are skipped
// only where a scalar may start, so a quote inside a plain scalar cannot hide brackets.
class Shape {
 public:
  // `limit` < 0: no limit. `diagnose` > 0: the lines up to that one are kept for
  // `indentation_fault`, and the scan stops after it.
  Shape(std::string const& text, int limit, int diagnose)
      : text_(text), limit_(limit), diagnose_(diagnose) {}

  void run() {
    std::size_t const size = text_.size();
    std::size_t i = 0;
    while (i < size && deep_.line == 0 && (diagnose_ == 0 || line_ <= diagnose_)) {
      begin_ = i;
      std::size_t const end = line_end(i);
      if (scalar_lines(end)) {
        i = end + 1;
        ++line_;
        continue;
      }
      std::size_t j = i;
      if (flow_ == 0) {
        int indent = 0;
        while (begin_ + indent < end && text_[begin_ + indent] == ' ')
          ++indent;
        j = begin_ + indent;
        while (j < end && is_blank(text_[j]))
          ++j;
        if (j == end || text_[j] == '#') {
          i = end + 1;
          ++line_;
          continue;
        }
        if (indent == 0 && (starts(j, "---") || starts(j, "..."))) {
          blocks_.clear();
          j += 3;
        }
        start_line(indent);
      }
      i = scan_content(j, end);
    }
    keep();
  }

  TextPlace deep() const { return deep_; }
  // The last line up to the diagnosed one that dedents between levels (line 0: none), the
  // diagnosed line and the line before it.
  LineShape const& misaligned() const { return misaligned_; }
  LineShape const& at_error() const { return at_error_; }
  LineShape const& before_error() const { return before_error_; }

 private:
  std::size_t line_end(std::size_t from) const {
    std::size_t const end = text_.find('\n', from);
    return end == std::string::npos ? text_.size() : end;
  }

  bool starts(std::size_t at, char const* word) const {
    std::size_t k = 0;
    for (; word[k] != '\0'; ++k)
      if (at + k >= text_.size() || text_[at + k] != word[k])
        return false;
    return at + k >= text_.size() || is_blank(text_[at + k]) || text_[at + k] == '\n';
  }

  // Whether the line ending at `end` belongs to a block scalar, whose lines are text.
  bool scalar_lines(std::size_t end) {
    if (!block_scalar_)
      return false;
    int indent = 0;
    while (begin_ + indent < end && text_[begin_ + indent] == ' ')
      ++indent;
    std::size_t k = begin_ + indent;
    while (k < end && is_blank(text_[k]))
      ++k;
    if (k == end)
      return true;
    if (scalar_indent_ < 0 && indent > scalar_parent_)
      scalar_indent_ = indent;
    if (scalar_indent_ >= 0 && indent >= scalar_indent_)
      return true;
    block_scalar_ = false;
    return false;
  }

  // Files the line scanned last where a diagnosis looks for it.
  void keep() {
    if (diagnose_ == 0 || current_.line == 0 || current_.line > diagnose_)
      return;
    if (current_.misaligned_line)
      misaligned_ = current_;
    if (current_.line == diagnose_)
      at_error_ = current_;
    else
      before_error_ = current_;
    current_.line = 0;
  }

  void start_line(int indent) {
    keep();
    LineShape& shape = current_;
    shape = LineShape{};
    shape.line = line_;
    shape.indent = indent;
    shape.entry = indent;
    std::vector<int> const before = diagnose_ > 0 ? blocks_ : std::vector<int>();
    bool popped = false;
    while (!blocks_.empty() && blocks_.back() > indent) {
      blocks_.pop_back();
      popped = true;
    }
    if (blocks_.empty() || blocks_.back() < indent) {
      if (popped && !blocks_.empty()) {
        shape.misaligned = before;
        shape.misaligned_line = true;
      }
      open_block(indent);
    }
  }

  void open_block(int column) {
    if (current_.line == line_)
      current_.entry = column;
    if (blocks_.empty() || blocks_.back() < column)
      blocks_.push_back(column);
    else
      blocks_.push_back(blocks_.back() + 1);
    check(column);
  }

  void check(int column) {
    if (limit_ >= 0 && deep_.line == 0 &&
        blocks_.size() + static_cast<std::size_t>(flow_) > static_cast<std::size_t>(limit_))
      deep_ = TextPlace{line_, column + 1};
  }

  void opens(bool value) {
    if (current_.line == line_)
      current_.opens = value;
  }

  // Scans a line's content from `j`; returns where the next line begins.
  std::size_t scan_content(std::size_t j, std::size_t end) {
    bool at_start = true;
    bool open = false;
    while (j < end && deep_.line == 0) {
      char const c = text_[j];
      int const column = static_cast<int>(j - begin_);
      bool const ends_token = j + 1 >= end || is_blank(text_[j + 1]);
      if (is_blank(c)) {
        ++j;
        continue;
      }
      if (c == '#' && (j == begin_ || is_blank(text_[j - 1])))
        break;
      if (at_start && (c == '\'' || c == '"')) {
        j = skip_quoted(j);
        if (j == std::string::npos)
          return text_.size();
        end = line_end(j);
        at_start = false;
        open = false;
        continue;
      }
      if (at_start && (c == '&' || c == '!')) {
        while (j < end && !is_blank(text_[j]))
          ++j;
        continue;
      }
      if (flow_ == 0) {
        if (at_start && (c == '-' || c == '?' || c == ':') && ends_token) {
          ++j;
          while (j < end && is_blank(text_[j]))
            ++j;
          if (j < end && text_[j] != '#')
            open_block(static_cast<int>(j - begin_));
          open = true;
          continue;
        }
        if (at_start && (c == '|' || c == '>')) {
          block_scalar_ = true;
          scalar_parent_ = blocks_.empty() ? -1 : blocks_.back();
          scalar_indent_ = -1;
          if (j + 1 < end && text_[j + 1] >= '1' && text_[j + 1] <= '9')
            scalar_indent_ = scalar_parent_ + (text_[j + 1] - '0');
          opens(true);
          ++line_;
          return end + 1;
        }
        if (c == ':' && ends_token) {
          at_start = true;
          open = true;
          ++j;
          continue;
        }
        if (at_start && (c == '[' || c == '{')) {
          ++flow_;
          check(column);
          at_start = true;
          open = true;
          ++j;
          continue;
        }
        at_start = false;
        open = false;
        ++j;
        continue;
      }
      if (c == '[' || c == '{') {
        ++flow_;
        check(column);
        at_start = true;
      } else if (c == ']' || c == '}') {
        --flow_;
        at_start = false;
      } else if (c == ',' || c == '?' ||
                 (c == ':' && (ends_token || text_[j + 1] == ',' || text_[j + 1] == ']' ||
                               text_[j + 1] == '}'))) {
        at_start = true;
      } else {
        at_start = false;
      }
      open = flow_ > 0;
      ++j;
    }
    opens(open);
    ++line_;
    return end + 1;
  }

  // Skips the quoted scalar opening at `j`, across lines; returns the position after its closing
  // quote (npos when it is never closed).
  std::size_t skip_quoted(std::size_t j) {
    char const quote = text_[j];
    ++j;
    while (j < text_.size()) {
      char const c = text_[j];
      if (c == '\n') {
        ++line_;
        begin_ = j + 1;
      } else if (quote == '"' && c == '\\') {
        if (j + 1 < text_.size() && text_[j + 1] == '\n') {
          ++line_;
          begin_ = j + 2;
        }
        ++j;
      } else if (c == quote) {
        if (quote == '\'' && j + 1 < text_.size() && text_[j + 1] == '\'') {
          ++j;
        } else {
          return j + 1;
        }
      }
      ++j;
    }
    return std::string::npos;
  }

  std::string const& text_;
  int const limit_;
  int const diagnose_;
  int line_ = 1;
  std::size_t begin_ = 0;  // where the current line begins
  std::vector<int> blocks_;
  int flow_ = 0;
  bool block_scalar_ = false;
  int scalar_parent_ = -1;
  int scalar_indent_ = -1;
  TextPlace deep_;
  // The line being scanned, and what is kept of the lines before it.
  LineShape current_;
  LineShape misaligned_;
  LineShape at_error_;
  LineShape before_error_;
};

std::string columns_text(std::vector<int> const& columns) {
  std::string text;
  for (int const column : columns)
    text += (text.empty() ? "" : ", ") + std::to_string(column + 1);
  return text;
}

}  // namespace

TextPlace too_deep(std::string const& text, int limit) {
  Shape shape(text, limit, 0);
  shape.run();
  return shape.deep();
}

std::string indentation_fault(std::string const& text, int error_line, TextPlace& at) {
  if (error_line <= 0)
    return std::string();
  Shape shape(text, -1, error_line);
  shape.run();
  LineShape const& misaligned = shape.misaligned();
  if (misaligned.line > 0) {
    at = TextPlace{misaligned.line, misaligned.indent + 1};
    return "the line is indented to column " + std::to_string(misaligned.indent + 1) +
           ", which lines up with no enclosing level (columns " +
           columns_text(misaligned.misaligned) + ")";
  }
  LineShape const& line = shape.at_error();
  LineShape const& above = shape.before_error();
  if (line.line > 0 && above.line > 0 && line.indent > above.indent && !above.opens) {
    at = TextPlace{line.line, line.indent + 1};
    return "the line is indented to column " + std::to_string(line.indent + 1) +
           ", deeper than the complete entry above it (column " + std::to_string(above.entry + 1) +
           ")";
  }
  return std::string();
}

}  // namespace zelk::files::detail
