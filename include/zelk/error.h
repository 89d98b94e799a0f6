// The library's exception types.
#pragma once

#include <exception>
#include <string>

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

}  // namespace zelk
