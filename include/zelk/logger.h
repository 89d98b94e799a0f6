// A minimal logging facility for hosts, and the channel of the library's own warnings.
#pragma once

#include <functional>
#include <string>

#include <zelk/export.h>

namespace zelk {

enum class LogLevel {
  Info,
  Warning,
};

// Receives every line the logger writes, in place of standard error. Called on the thread that
// logs, possibly on several threads at once; it must not log itself.
using LogHandler = std::function<void(LogLevel level, std::string const& message)>;

// Writes lines to standard error, or hands them to the handler the host installed. No
// time stamps; lines written by several threads at once may interleave on standard error.
class ZELK_API Logger {
 public:
  // Writes `message`, a line end, and flushes standard error.
  void info(std::string const& message);
  // Writes "zelk: warning: ", `message`, a line end, and flushes standard error. The library
  // reports what it notices but does not fail for (a network wired so that a node can never
  // fire, a trace file that cannot be written) this way.
  void warning(std::string const& message);
};

// Installs `handler` for every later line of every logger of the process and returns the one it
// replaces; an empty handler restores standard error. Any thread.
ZELK_API LogHandler set_log_handler(LogHandler handler);

}  // namespace zelk
