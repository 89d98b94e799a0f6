// A minimal logging facility for hosts.
#include <zelk/logger.h>

#include <iostream>

namespace zelk {

// No lock of its own: concurrent lines may interleave on the shared stream.
void Logger::info(std::string const& message) {
  std::cerr << message << '\n' << std::flush;
}

void Logger::warning(std::string const& message) {
  std::cerr << "zelk: warning: " << message << '\n' << std::flush;
}

LogHandler set_log_handler(LogHandler) {
  return LogHandler();
}

}  // namespace zelk
