// The pipe from a signal handler to the thread that acts on the signal (private to the library).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zelk {
namespace detail {

// Made by the first `open` that succeeds and never closed, since a handler may write to it at
// any time. Both ends are non-blocking: the handler never blocks, and stale bytes can be drained.
// The write end is atomic because the handler reads it on whichever thread takes the signal; the
// read end belongs to the one thread that reads, which starts after `open`.
struct SelfPipe {
  std::atomic<int> write_end{-1};
  int read_end = -1;

  // Whether the pipe exists now. A failure (a full descriptor table) is not remembered: the next
  // call tries again. Callers serialise their calls.
  bool open() {
    if (write_end.load() >= 0)
      return true;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
      return false;
    read_end = fds[0];
    write_end.store(fds[1]);
    return true;
  }

  // Reads whatever is waiting.
  void drain() const {
    char buffer[256];
    for (;;) {
      ssize_t const n = read(read_end, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR))
        continue;
      return;
    }
  }
};

}  // namespace detail
}  // namespace zelk
