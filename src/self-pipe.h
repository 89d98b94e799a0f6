// The pipe from a signal handler to the thread that acts on the signal (private to the library).
#pragma once

#include <fcntl.h>
#include <poll.h>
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

  // Blocks until a byte can be read; false when the pipe cannot be waited on. A signal does
  // not end the wait.
  bool wait_readable() const {
    pollfd waiting = {};
    waiting.fd = read_end;
    waiting.events = POLLIN;
    for (;;) {
      int const ready = poll(&waiting, 1, -1);
      if (ready > 0)
        return true;
      if (ready < 0 && errno != EINTR)
        return false;
    }
  }

  // Reads every byte waiting and hands each to `take`, in order, until `take` returns false;
  // returns false then, true once nothing is left to read.
  template <typename Take>
  bool read_each(Take&& take) const {
    unsigned char buffer[64];
    for (;;) {
      ssize_t const n = read(read_end, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return true;
      for (ssize_t i = 0; i < n; ++i) {
        if (!take(buffer[i]))
          return false;
      }
    }
  }

  // Reads whatever is waiting.
  void drain() const {
    read_each([](unsigned char) { return true; });
  }
};

}  // namespace detail
}  // namespace zelk
