// Output files written through what stands at their path, or replaced when that is a plain file.
#include <zelk/output-file.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace zelk {

namespace {

char const kNoReader[] = "no reader on the FIFO";

enum class Way {
  Replace,  // written beside the path and renamed over it
  Through,  // opened and written in place
  Refuse,
};

// How `path` is written; on Refuse, the reason. What stands at the path may change between this
// test and the write, but only through someone who may change the directory, and so replace the
// path themselves.
Way _way(std::string const& path, std::string& reason) {
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT)
      return Way::Replace;
    reason = std::strerror(errno);
    return Way::Refuse;
  }
  struct stat target = link;
  if (S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) != 0) {
    // A dangling link: its target is not created.
    reason = std::strerror(errno);
    return Way::Refuse;
  }
  if (S_ISDIR(target.st_mode)) {
    reason = std::strerror(EISDIR);
    return Way::Refuse;
  }
  if (S_ISREG(target.st_mode))
    return S_ISLNK(link.st_mode) || target.st_nlink > 1 ? Way::Through : Way::Replace;
  if (S_ISFIFO(target.st_mode) || S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode))
    return Way::Through;
  // A socket, or whatever else a file system may hold.
  reason = std::strerror(ENXIO);
  return Way::Refuse;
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

std::string _replace(std::string const& path, std::string const& contents) {
  std::string temporary;
  int const fd = _make_temporary(path, temporary);
  if (fd < 0)
    return std::strerror(errno);
  bool written = _write_all(fd, contents);
  int error = errno;
  // An output file is for people and tools to read; mkstemp makes it 0600. (The umask is not
  // read: reading it means setting it, for the whole process.)
  if (written && ::fchmod(fd, 0644) != 0) {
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

std::string _through(std::string const& path, std::string const& contents) {
  // Opened without waiting: a FIFO that nobody reads would otherwise hold the writer (and a run's
  // end) for ever. The writes then wait as usual, for a reader that drains the FIFO.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return errno == ENXIO ? kNoReader : std::strerror(errno);
  struct stat opened;
  int const flags = ::fcntl(fd, F_GETFL);
  bool written =
      flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && ::fstat(fd, &opened) == 0;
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

std::string write_output_file(std::string const& path, std::string const& contents) {
  if (path.empty())
    return std::strerror(ENOENT);
  std::string reason;
  switch (_way(path, reason)) {
    case Way::Replace:
      return _replace(path, contents);
    case Way::Through:
      return _through(path, contents);
    case Way::Refuse:
      break;
  }
  return reason;
}

std::string output_file_problem(std::string const& path) {
  if (path.empty())
    return std::strerror(ENOENT);
  std::string reason;
  switch (_way(path, reason)) {
    case Way::Replace: {
      // The directory must take a new file: made and removed at once.
      std::string temporary;
      int const fd = _make_temporary(path, temporary);
      if (fd < 0)
        return std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::string();
    }
    case Way::Through:
      return ::access(path.c_str(), W_OK) == 0 ? std::string() : std::strerror(errno);
    case Way::Refuse:
      break;
  }
  return reason;
}

}  // namespace zelk
