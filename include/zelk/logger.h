// A minimal logging facility for hosts.
#pragma once

#include <string>

#include <zelk/export.h>

namespace zelk {

// Writes lines to standard error. No levels, prefixes or time stamps; lines written by several
// threads at once may interleave.
class ZELK_API Logger {
 public:
  // Writes `message`, a line end, and flushes standard error.
  void info(std::string const& message);
};

}  // namespace zelk
