// File helpers shared by the zelk tests: temporary files and directories that remove themselves,
// reading a whole file or a FIFO, and the exit status of a command run through `std::system`.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace zelk_test {

// Whether a `std::system` status says the command ran and exited with 0.
inline bool exited_zero(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string read_file(std::string const& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes at `path` (in a temporary directory) a node of the device that refuses every write with
// ENOSPC, like /dev/full, so that a test never points a writer at the system's own node; false
// when it cannot be made here (making device nodes needs privileges).
inline bool make_full_device(std::string const& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0 &&
         ::access(path.c_str(), W_OK) == 0;
}

// The reading end of a FIFO, opened at once (no writer needed) so that a writer that opens the
// FIFO later does not block; `read_to_end` then takes what the writers write until the last of
// them closes it. Open it before the writer starts.
class FifoReader {
 public:
  explicit FifoReader(std::string const& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  FifoReader(FifoReader const&) = delete;
  FifoReader& operator=(FifoReader const&) = delete;
  ~FifoReader() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }
  // Whether something came to read within `timeout`.
  bool wait_readable(std::chrono::milliseconds timeout) {
    pollfd poll_fd{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&poll_fd, 1, static_cast<int>(timeout.count())) > 0 &&
           (poll_fd.revents & POLLIN) != 0;
  }
  // Leaves: a writer's next write fails.
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  // What was written; `ended` false when no writer came and went before `timeout`. (A FIFO that
  // no writer has opened yet does not report its end, so the wait sleeps in poll.)
  std::string read_to_end(std::chrono::milliseconds timeout, bool& ended) {
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + timeout;
    std::string text;
    ended = false;
    while (fd_ >= 0) {
      auto const left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        break;
      pollfd poll_fd{fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left)) <= 0)
        continue;
      char buffer[4096];
      ssize_t const n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (poll_fd.revents & POLLHUP) != 0) {
        ended = true;
        break;
      }
    }
    return text;
  }

 private:
  int fd_;
};

// An empty file of a fresh name ending in `suffix` in the test's temporary directory, removed
// again; the path is empty when none could be made.
class TempFile {
 public:
  explicit TempFile(char const* suffix) {
    std::string pattern = ::testing::TempDir() + "zelk_XXXXXX" + suffix;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int const fd = mkstemps(buffer.data(), static_cast<int>(std::string(suffix).size()));
    if (fd >= 0) {
      close(fd);
      path_ = buffer.data();
    }
  }
  TempFile(TempFile const&) = delete;
  TempFile& operator=(TempFile const&) = delete;
  ~TempFile() {
    if (!path_.empty())
      unlink(path_.c_str());
  }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh directory, removed with whatever is left in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "zelk_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(std::string const& name) const { return path_ + "/" + name; }
  std::string const& path() const { return path_; }
  // The names of what the directory holds.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(path_))
      names.insert(entry.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace zelk_test
