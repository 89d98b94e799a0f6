// The root of zelk's class tree: every library object can write itself to a text stream.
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
