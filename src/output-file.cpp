// Output files written through what stands at their path, or replaced when that is a plain file.
#include <zelk/output-file.h>

#include "output-file-internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace zelk {

namespace {

char const kNoReader[] = "no reader on the FIFO";

char const kChanged[] = "the path changed while it was opened";

enum class Way {
  Replace,  // written beside the path and renamed over it
  Through,  // opened and written in place
  Refuse,
};

// What the test of a path saw, for the write that follows it.
struct Seen {
  Way way = Way::Refuse;
  // On Refuse, why.
  std::string reason;
  // Whether something stood at the path, and whether that was a symbolic link.
  bool exists = false;
  bool is_link = false;
  // What the path names, its link followed: the file that the write must reach.
  struct stat target {};
};

// How `path` is written. What stands at the path may change between this test and the write;
// a write through the path checks that it opened the file seen here, and a replacement only
// renames over the path, which someone who may change the directory could replace anyway.
Seen _way(std::string const& path) {
  Seen seen;
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) {
      seen.way = Way::Replace;
      return seen;
    }
    seen.reason = std::strerror(errno);
    return seen;
  }
  seen.exists = true;
  seen.is_link = S_ISLNK(link.st_mode);
  seen.target = link;
  if (seen.is_link && ::stat(path.c_str(), &seen.target) != 0) {
    // A dangling link: its target is not created.
    seen.reason = std::strerror(errno);
    return seen;
  }
  struct stat const& target = seen.target;
  if (S_ISDIR(target.st_mode)) {
    seen.reason = std::strerror(EISDIR);
  } else if (S_ISREG(target.st_mode)) {
    seen.way = seen.is_link || target.st_nlink > 1 ? Way::Through : Way::Replace;
  } else if (S_ISFIFO(target.st_mode) || S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode)) {
    seen.way = Way::Through;
  } else {
    // A socket, or whatever else a file system may hold.
    seen.reason = std::strerror(ENXIO);
  }
  return seen;
}

// Writes all of `contents` to `fd`; false with errno set.
bool _write_all(int fd, std::string const& contents) {
  char const* at = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t const n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Blocks SIGPIPE in the calling thread while it lives: a FIFO whose reader has gone would
// otherwise end the whole process at the next write, where a failed write (EPIPE) is what the
// caller can report. A SIGPIPE the write raised is taken back before the mask is restored; one
// already pending when it began is left for the host.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeHeld(SigpipeHeld const&) = delete;
  SigpipeHeld& operator=(SigpipeHeld const&) = delete;
  ~SigpipeHeld() {
    int const error = errno;
    if (!was_pending_) {
      timespec const now{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Makes an empty file beside `path` under a unique name (`path` and six random characters). The
// descriptor, or -1 with errno set.
int _make_temporary(std::string const& path, std::string& temporary) {
  temporary = path + ".XXXXXX";
  return ::mkstemp(&temporary[0]);
}

// Whether a failure to make a file beside the path (errno `error`) means the directory may not
// take one, so that a file already there is written through instead, as an editor would.
bool _directory_refuses(int error) {
  return error == EACCES || error == EROFS || error == EPERM;
}

// The process's file mode creation mask, read without changing it: umask(2) can only read it by
// setting it, for every thread at once. Linux shows it as the "Umask:" line of /proc/self/status;
// where that cannot be read, the usual 022 is taken.
mode_t _umask() {
  mode_t const usual = 022;
  std::FILE* const status = std::fopen("/proc/self/status", "re");
  if (status == nullptr)
    return usual;
  mode_t mask = usual;
  // A line longer than the buffer comes in pieces: only a piece that starts a line is looked at.
  char line[256];
  bool at_start = true;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    bool const whole = std::strchr(line, '\n') != nullptr;
    if (at_start && std::strncmp(line, "Umask:", 6) == 0) {
      char* end = nullptr;
      long const value = std::strtol(line + 6, &end, 8);
      if (end != line + 6 && value >= 0 && value <= 0777)
        mask = static_cast<mode_t>(value);
      break;
    }
    at_start = whole;
  }
  std::fclose(status);
  return mask;
}

// Gives the file open at `fd` the mode and owner the replaced file had, or for a new file the
// mode a new file of the process gets (0666 less the umask). An owner that may not be given (only
// a privileged process may give a file away) is left as it is. False with errno set.
bool _give_mode(int fd, Seen const& seen) {
  if (!seen.exists)
    return ::fchmod(fd, 0666 & ~_umask()) == 0;
  struct stat now;
  if (::fstat(fd, &now) != 0)
    return false;
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  if ((now.st_uid != seen.target.st_uid || now.st_gid != seen.target.st_gid) &&
      ::fchown(fd, seen.target.st_uid, seen.target.st_gid) != 0 && errno != EPERM)
    return false;
  return ::fchmod(fd, seen.target.st_mode & 07777) == 0;
}

std::string _through(std::string const& path, std::string const& contents, Seen const& seen,
                     std::function<void()> const& before_open);

std::string _replace(std::string const& path, std::string const& contents, Seen const& seen,
                     std::function<void()> const& before_open) {
  std::string temporary;
  int const fd = _make_temporary(path, temporary);
  if (fd < 0) {
    // A writable file in a directory that takes no new one.
    if (seen.exists && _directory_refuses(errno))
      return _through(path, contents, seen, before_open);
    return std::strerror(errno);
  }
  bool written = _write_all(fd, contents);
  int error = errno;
  // mkstemp makes the file 0600, whatever the umask or the file it replaces.
  if (written && !_give_mode(fd, seen)) {
    written = false;
    error = errno;
  }
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return std::strerror(error);
  }
  return std::string();
}

// The standard output or error of the process (1 or 2) when it is the regular file `opened`, as
// `/dev/stdout` names it; else -1. Such a file is written at the stream's own place, after what
// the program has written there already, never truncated under it.
int _standard_stream_on(struct stat const& opened) {
  for (int const stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat info;
    if (::fstat(stream, &info) == 0 && info.st_dev == opened.st_dev && info.st_ino == opened.st_ino)
      return stream;
  }
  return -1;
}

std::string _through(std::string const& path, std::string const& contents, Seen const& seen,
                     std::function<void()> const& before_open) {
  if (before_open)
    before_open();
  // Opened without waiting: a FIFO that nobody reads would otherwise hold the writer (and a run's
  // end) for ever. The writes then wait as usual, for a reader that drains the FIFO. A path that
  // was no link when tested is not followed now: a link put there since is refused.
  int const no_follow = seen.is_link ? 0 : O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && no_follow != 0)
      return kChanged;
    return errno == ENXIO ? kNoReader : std::strerror(errno);
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    int const error = errno;
    ::close(fd);
    return std::strerror(error);
  }
  // Only the file the test saw is written (nothing truncated, no FIFO's reader woken by a write),
  // not one that took its place since.
  if (opened.st_dev != seen.target.st_dev || opened.st_ino != seen.target.st_ino) {
    ::close(fd);
    return kChanged;
  }
  int const flags = ::fcntl(fd, F_GETFL);
  bool written = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  int error = errno;
  if (written && S_ISREG(opened.st_mode)) {
    int const stream = _standard_stream_on(opened);
    if (stream >= 0) {
      ::close(fd);
      return _write_all(stream, contents) ? std::string() : std::strerror(errno);
    }
  }
  if (written) {
    std::unique_ptr<SigpipeHeld> held;
    if (S_ISFIFO(opened.st_mode))
      held.reset(new SigpipeHeld);
    // Truncated only once it is known to be a file: a device or a FIFO has nothing to cut.
    written = (!S_ISREG(opened.st_mode) || ::ftruncate(fd, 0) == 0) && _write_all(fd, contents);
    error = errno;
  }
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  return written ? std::string() : std::strerror(error);
}

}  // namespace

namespace detail {

std::string write_output_file(std::string const& path, std::string const& contents,
                              std::function<void()> const& before_open) {
  if (path.empty())
    return std::strerror(ENOENT);
  Seen const seen = _way(path);
  switch (seen.way) {
    case Way::Replace:
      return _replace(path, contents, seen, before_open);
    case Way::Through:
      return _through(path, contents, seen, before_open);
    case Way::Refuse:
      break;
  }
  return seen.reason;
}

}  // namespace detail

std::string write_output_file(std::string const& path, std::string const& contents) {
  return detail::write_output_file(path, contents, {});
}

std::string output_file_problem(std::string const& path) {
  if (path.empty())
    return std::strerror(ENOENT);
  Seen const seen = _way(path);
  switch (seen.way) {
    case Way::Replace: {
      // The directory must take a new file: made and removed at once. One that takes none still
      // lets a writable file in it be written through.
      std::string temporary;
      int const fd = _make_temporary(path, temporary);
      if (fd < 0) {
        int const error = errno;
        if (seen.exists && _directory_refuses(error))
          return ::access(path.c_str(), W_OK) == 0 ? std::string() : std::strerror(errno);
        return std::strerror(error);
      }
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::string();
    }
    case Way::Through:
      return ::access(path.c_str(), W_OK) == 0 ? std::string() : std::strerror(errno);
    case Way::Refuse:
      break;
  }
  return seen.reason;
}

}  // namespace zelk
