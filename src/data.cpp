// `data`: the type-erased, reference-counted value that travels through networks.
#include <zelk/data.h>

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelk/error.h>

#include "texts.h"

namespace zelk {

namespace {

// The platform marks some type names with a leading '*' (compare-by-address); it is not part of
// the mangled name.
char const* _raw_name(std::type_info const& type) {
  char const* name = type.name();
  return name[0] == '*' ? name + 1 : name;
}

// Writes the first diagnostic line of a failed conversion. An empty value has no type to name:
// only the fragment is written and the failure becomes `std::bad_typeid`.
void _write_failure_line(char const* operation, data::holder const* held,
                         std::type_info const& requested) {
  if (held == nullptr) {
    std::cerr << operation << std::flush;
    throw std::bad_typeid();
  }
  // Compose the whole line first so that a demangling failure writes nothing.
  std::ostringstream line;
  line << operation << data_typename(held->get_type_info())
       << ", trying to cast to=" << data_typename(requested) << '\n';
  std::cerr << line.str() << std::flush;
}

ConversionError _failed_cast(data const& value, std::type_info const& requested) {
  std::ostringstream message;
  message << "Failed to cast value to type '" << _raw_name(requested) << "'";
  return ConversionError(message.str(), value, value.get_holder()->get_type_info(), requested);
}

}  // namespace

data::holder::~holder() = default;

// An empty value has no type; it is rejected the way the conversions reject it.
std::type_info const& data::get_type() const {
  if (!holder_)
    throw std::bad_typeid();
  return holder_->get_type_info();
}

void data::fail_as(data const& value, std::type_info const& requested) {
  _write_failure_line("data::as: failure: value-type=", value.get_holder(), requested);
  throw _failed_cast(value, requested);
}

void data::fail_cast(data const& value, std::type_info const& requested) {
  holder const* const h = value.get_holder();
  _write_failure_line("data::cast: failure: value-type=", h, requested);
  std::ostringstream line;
  line << "data=";
  h->dump(line) << '\n';
  std::cerr << line.str() << std::flush;
  throw _failed_cast(value, requested);
}

std::ostream& operator<<(std::ostream& os, data const& value) {
  if (!value.holder_)
    return os << "(empty)";
  return value.holder_->dump(os);
}

std::string data_typename(std::type_info const& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(_raw_name(type), nullptr, nullptr, &status);
  // The demangler gives no text for a name it cannot decode; a string is never built from null.
  if (readable == nullptr)
    throw std::logic_error(detail::kStringFromNull);
  std::unique_ptr<char, void (*)(void*)> buffer(readable, &std::free);
  return std::string(buffer.get());
}

namespace {

// A demangled name rewritten as a person writes it. The text is read once, left to right: a
// template's arguments are rewritten first, then the template drops the trailing arguments the
// standard library gives it by default, and the standard strings become their aliases. A text
// whose brackets do not pair up is not rewritten at all.
class TypeNameRewriter {
 public:
  explicit TypeNameRewriter(std::string const& text) : text_(text) {}

  // The rewritten name, or an empty text when the brackets do not pair up.
  std::string rewrite() {
    std::string out = sequence(false);
    if (failed_ || pos_ != text_.size())
      return std::string();
    return out;
  }

 private:
  // Names may nest only so deep; deeper ones are left as the demangler gave them.
  static constexpr int kMaxDepth = 64;

  static bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':';
  }
  static bool starts_with(std::string const& text, char const* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
  }
  // Whether `out` ends with the namespace "std::" (not with "xstd::").
  static bool ends_with_std(std::string const& out) {
    std::size_t const n = out.size();
    return n >= 5 && out.compare(n - 5, 5, "std::") == 0 && (n == 5 || !is_name_char(out[n - 6]));
  }
  // Whether `arg` is one of the standard library's default template arguments.
  static bool is_default_argument(std::string const& arg) {
    return starts_with(arg, "std::allocator<") || starts_with(arg, "std::less<") ||
           starts_with(arg, "std::hash<") || starts_with(arg, "std::equal_to<") ||
           starts_with(arg, "std::char_traits<") || starts_with(arg, "std::default_delete<");
  }

  // Text up to an unpaired ',' or '>' (inside a template's arguments, `in_template`) or ')' or
  // ']', which is left unread.
  std::string sequence(bool in_template) {
    std::string out;
    if (++depth_ > kMaxDepth)
      failed_ = true;
    while (!failed_ && pos_ < text_.size()) {
      char const c = text_[pos_];
      if (c == ')' || c == ']' || (in_template && (c == ',' || c == '>')))
        break;
      if (c == '(' || c == '[') {
        char const close = c == '(' ? ')' : ']';
        ++pos_;
        out += c;
        // Parameter lists and bounds hold commas of their own.
        while (!failed_ && pos_ < text_.size() && text_[pos_] != close) {
          out += sequence(false);
          if (pos_ < text_.size() && text_[pos_] == (close == ')' ? ']' : ')'))
            failed_ = true;
        }
        if (pos_ >= text_.size())
          failed_ = true;
        else
          out += text_[pos_++];
      } else if (c == '<') {
        ++pos_;
        out = with_arguments(out, arguments());
      } else if (c == '>') {
        failed_ = true;
      } else {
        out += c;
        ++pos_;
        // The inline namespaces of the standard library are not part of the names people use.
        if (c == ':' && ends_with_std(out))
          for (char const* inline_namespace : {"__cxx11::", "__1::"}) {
            std::size_t const length = std::char_traits<char>::length(inline_namespace);
            if (text_.compare(pos_, length, inline_namespace) == 0)
              pos_ += length;
          }
      }
    }
    --depth_;
    return out;
  }

  // The arguments of a template, after its '<', up to and with its '>'.
  std::vector<std::string> arguments() {
    std::vector<std::string> args;
    for (;;) {
      while (pos_ < text_.size() && text_[pos_] == ' ')
        ++pos_;
      std::string arg = sequence(true);
      while (!arg.empty() && arg.back() == ' ')
        arg.pop_back();
      args.push_back(std::move(arg));
      if (failed_ || pos_ >= text_.size()) {
        failed_ = true;
        return args;
      }
      if (text_[pos_++] == '>')
        return args;
      if (text_[pos_ - 1] != ',') {
        failed_ = true;
        return args;
      }
    }
  }

  // `before` (which ends with the template's name) with the template's arguments.
  static std::string with_arguments(std::string before, std::vector<std::string> args) {
    std::size_t start = before.size();
    while (start > 0 && is_name_char(before[start - 1]))
      --start;
    std::string const name = before.substr(start);
    if (starts_with(name, "std::"))
      while (args.size() > 1 && is_default_argument(args.back()))
        args.pop_back();
    if (name == "std::basic_string" && args.size() == 1) {
      struct Alias {
        char const* of;
        char const* alias;
      };
      static Alias const aliases[] = {{"char", "std::string"},
                                      {"wchar_t", "std::wstring"},
                                      {"char16_t", "std::u16string"},
                                      {"char32_t", "std::u32string"}};
      for (Alias const& a : aliases)
        if (args[0] == a.of)
          return before.substr(0, start) + a.alias;
    }
    before += '<';
    for (std::size_t i = 0; i < args.size(); ++i)
      before += (i == 0 ? "" : ", ") + args[i];
    before += '>';
    return before;
  }

  std::string const& text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
};

}  // namespace

std::string readable_typename(std::type_info const& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(_raw_name(type), nullptr, nullptr, &status);
  if (demangled == nullptr)
    return std::string(_raw_name(type));
  std::unique_ptr<char, void (*)(void*)> buffer(demangled, &std::free);
  std::string const text(buffer.get());
  std::string rewritten = TypeNameRewriter(text).rewrite();
  return rewritten.empty() ? text : rewritten;
}

namespace detail {

std::string text_of(char const* text) {
  if (text == nullptr)
    throw std::logic_error(detail::kStringFromNull);
  return std::string(text);
}

std::ostream& dump_pointer_type(std::ostream& os, std::type_info const& pointee) {
  return os << "object[type=" << data_typename(pointee) << "]";
}

void throw_clone_of_owning_pointer() {
  throw RuntimeError("data::holder::clone: a value that owns a pointer cannot be cloned");
}

template <typename T>
std::ostream& dump_number(std::ostream& os, T value) {
  // Wide characters have no narrow insertion of their own; they print as their code.
  if constexpr (std::is_same<T, wchar_t>::value || std::is_same<T, char16_t>::value ||
                std::is_same<T, char32_t>::value) {
    return os << static_cast<unsigned long>(value);
  } else {
    return os << value;
  }
}

template std::ostream& dump_number<bool>(std::ostream&, bool);
template std::ostream& dump_number<char>(std::ostream&, char);
template std::ostream& dump_number<signed char>(std::ostream&, signed char);
template std::ostream& dump_number<unsigned char>(std::ostream&, unsigned char);
template std::ostream& dump_number<wchar_t>(std::ostream&, wchar_t);
template std::ostream& dump_number<char16_t>(std::ostream&, char16_t);
template std::ostream& dump_number<char32_t>(std::ostream&, char32_t);
template std::ostream& dump_number<short>(std::ostream&, short);
template std::ostream& dump_number<unsigned short>(std::ostream&, unsigned short);
template std::ostream& dump_number<int>(std::ostream&, int);
template std::ostream& dump_number<unsigned int>(std::ostream&, unsigned int);
template std::ostream& dump_number<long>(std::ostream&, long);
template std::ostream& dump_number<unsigned long>(std::ostream&, unsigned long);
template std::ostream& dump_number<long long>(std::ostream&, long long);
template std::ostream& dump_number<unsigned long long>(std::ostream&, unsigned long long);
template std::ostream& dump_number<float>(std::ostream&, float);
template std::ostream& dump_number<double>(std::ostream&, double);
template std::ostream& dump_number<long double>(std::ostream&, long double);

std::ostream& dump_text(std::ostream& os, std::string const& text) {
  return os << text;
}

std::ostream& dump_nullptr(std::ostream& os) {
  return os << "nullptr";
}

}  // namespace detail

}  // namespace zelk
