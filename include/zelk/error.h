// The library's exception types.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/object.h>

namespace zelk {

// An exception that is both a library `object` and a standard exception, so hosts can catch it as
// `std::exception` and read its text with `what()`. The message is fixed at construction.
class ZELK_API base_error : public object, public std::exception {
 public:
  explicit base_error(std::string const& message);
  ~base_error() override;

  // The stored message; valid as long as the error object lives.
  char const* what() const noexcept override;

 private:
  std::string message_;
};

// The one exception type the library throws for its own failures.
class ZELK_API RuntimeError : public base_error {
 public:
  explicit RuntimeError(std::string const& message);
};

// A value read as a type it does not convert to (`data::as`, `data::cast`). Its text is the
// conversion's own ("Failed to cast value to type 'd'"); it also keeps the value that failed and
// names the held and the requested type, so that the report of a run can tell where the value
// came from (see `Network::execute`). Catching `RuntimeError` catches it too.
class ZELK_API ConversionError : public RuntimeError {
 public:
  ConversionError(std::string const& message, data value, std::type_info const& held,
                  std::type_info const& requested);

  // The value that failed to convert (shares its holder).
  data const& value() const noexcept { return value_; }
  std::type_info const& held_type() const noexcept { return *held_; }
  std::type_info const& requested_type() const noexcept { return *requested_; }

 private:
  data value_;
  // Pointers rather than references, so that the error stays copy-assignable.
  std::type_info const* held_;
  std::type_info const* requested_;
};

}  // namespace zelk
