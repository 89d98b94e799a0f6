// `data`: the type-erased, reference-counted value that travels through networks.
#include <zelk/data.h>

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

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

RuntimeError _failed_cast(std::type_info const& requested) {
  std::ostringstream message;
  message << "Failed to cast value to type '" << _raw_name(requested) << "'";
  return RuntimeError(message.str());
}

}  // namespace

data::holder::~holder() = default;

// An empty value has no type; it is rejected the way the conversions reject it.
std::type_info const& data::get_type() const {
  if (!holder_)
    throw std::bad_typeid();
  return holder_->get_type_info();
}

void data::fail_as(holder const* h, std::type_info const& requested) {
  _write_failure_line("data::as: failure: value-type=", h, requested);
  throw _failed_cast(requested);
}

void data::fail_cast(holder const* h, std::type_info const& requested) {
  _write_failure_line("data::cast: failure: value-type=", h, requested);
  std::ostringstream line;
  line << "data=";
  h->dump(line) << '\n';
  std::cerr << line.str() << std::flush;
  throw _failed_cast(requested);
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
