// A minimal logging facility for hosts, and the channel of the library's own warnings.
#include <zelk/logger.h>

#include <iostream>
#include <memory>
#include <utility>

#include <zelk/threads.h>

namespace zelk {

namespace {

// The process-wide handler. Every line copies the shared pointer under the mutex and calls the
// handler after releasing it, so a slow handler never holds up `set_log_handler` (or another
// thread's line), and a handler replaced while a call is in flight lives until that call returns.
struct HandlerSlot {
  // Guards `handler`, and only that: never held while a handler runs or a stream is written.
  Mutex mutex;
  // Null: lines go to standard error.
  std::shared_ptr<LogHandler const> handler ZELK_GUARDED_BY(mutex);
};

// Made once and never destroyed, so that a thread that logs while the process exits (or a
// static destructor that logs) never meets a destroyed mutex.
HandlerSlot& slot() {
  static HandlerSlot* const instance = new HandlerSlot;
  return *instance;
}

std::shared_ptr<LogHandler const> current_handler() {
  HandlerSlot& s = slot();
  MutexLock lock(s.mutex);
  return s.handler;
}

// Hands `message` to the installed handler, or writes `prefix`, `message` and a line end to
// standard error in one piece and flushes. No lock of its own around the stream: concurrent
// lines may interleave there.
void emit(LogLevel level, char const* prefix, std::string const& message) {
  if (std::shared_ptr<LogHandler const> const handler = current_handler()) {
    (*handler)(level, message);
    return;
  }
  std::string line(prefix);
  line += message;
  line += '\n';
  std::cerr << line << std::flush;
}

}  // namespace

void Logger::info(std::string const& message) {
  emit(LogLevel::Info, "", message);
}

void Logger::warning(std::string const& message) {
  emit(LogLevel::Warning, "zelk: warning: ", message);
}

LogHandler set_log_handler(LogHandler handler) {
  std::shared_ptr<LogHandler const> next;
  if (handler)
    next = std::make_shared<LogHandler const>(std::move(handler));
  // Declared before the lock, so the replaced handler (when no call holds it any more) is
  // destroyed after the mutex has been released.
  std::shared_ptr<LogHandler const> previous;
  {
    HandlerSlot& s = slot();
    MutexLock lock(s.mutex);
    previous = std::move(s.handler);
    s.handler = std::move(next);
  }
  return previous ? *previous : LogHandler();
}

}  // namespace zelk
