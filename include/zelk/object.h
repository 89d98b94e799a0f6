// The root of zelk's class tree: every library object can write itself to a text stream.
#pragma once

#include <iosfwd>

#include <zelk/export.h>

namespace zelk {

// Base of nearly every class of the library. `write` gives the object's text form; the default
// writes "object" (no line end). Not thread-aware: writing is as safe as the derived `write`.
class ZELK_API object {
 public:
  // Type codes of terminals. The only code is `any`.
  struct types {
    static constexpr int any = 0;
  };

  object() = default;
  object(object const&) = default;
  object& operator=(object const&) = default;
  virtual ~object();

  virtual std::ostream& write(std::ostream& os) const;
};

// Calls `value.write(os)` and returns the stream.
ZELK_API std::ostream& operator<<(std::ostream& os, object const& value);

}  // namespace zelk
