// Running a piece of a test in a child process, so that what it does to the process (a crash, a
// memory bomb, an abort, a hang) shows as an outcome instead of ending the test run.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_TEST_SANITIZED 1
#endif
#endif

namespace zelk_test {

// What a child process that ran an action did: its exit status (128 + N when signal N ended it,
// -1 when it did not end by the deadline and was killed) and what it wrote to its standard error.
struct ChildOutcome {
  int status = -1;
  std::string err;
  bool in_time() const { return status >= 0; }
};

// Runs `action` in a child process, which exits with 0 when it returns true and 1 otherwise; a
// child that does not end within `deadline` is killed. A non-zero `address_space` caps the
// child's address space (not under a sanitizer, which reserves far more than any cap; there the
// deadline alone guards). The child's standard error is read until it ends or the deadline passes.
inline ChildOutcome run_in_child(std::function<bool()> const& action,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(60),
                                 std::size_t address_space = 0) {
  ChildOutcome outcome;
  int err_pipe[2];
  if (pipe(err_pipe) != 0) {
    outcome.err = "no pipe";
    return outcome;
  }
  pid_t const child = fork();
  if (child < 0) {
    outcome.err = "no fork";
    close(err_pipe[0]);
    close(err_pipe[1]);
    return outcome;
  }
  if (child == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
#ifndef ZELK_TEST_SANITIZED
    if (address_space != 0) {
      rlimit const cap{address_space, address_space};
      setrlimit(RLIMIT_AS, &cap);
    }
#else
    (void)address_space;
#endif
    _exit(action() ? 0 : 1);
  }
  close(err_pipe[1]);
  auto const end = std::chrono::steady_clock::now() + deadline;
  bool in_time = true;
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      in_time = false;
      break;
    }
    pollfd fd = {err_pipe[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0)
      continue;
    char buffer[4096];
    ssize_t const n = read(err_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(err_pipe[0]);
  if (!in_time)
    kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (in_time && WIFEXITED(status))
    outcome.status = WEXITSTATUS(status);
  else if (in_time && WIFSIGNALED(status))
    outcome.status = 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace zelk_test
