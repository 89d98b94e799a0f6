// The root of the library's class tree.
#include <zelk/object.h>

#include <ostream>

namespace zelk {

object::~object() = default;

std::ostream& object::write(std::ostream& os) const {
  return os << "object";
}

std::ostream& operator<<(std::ostream& os, object const& value) {
  return value.write(os);
}

}  // namespace zelk
