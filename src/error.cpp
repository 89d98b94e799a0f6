// The library's exception types.
#include <zelk/error.h>

namespace zelk {

base_error::base_error(std::string const& message) : message_(message) {}

base_error::~base_error() = default;

char const* base_error::what() const noexcept {
  // The pointer leads into `message_`, so a caller that needs the text after this exception is
  // destroyed must copy it.
  return message_.c_str();
}

RuntimeError::RuntimeError(std::string const& message) : base_error(message) {}

}  // namespace zelk
