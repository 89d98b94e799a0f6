// File helpers shared by the zelk tests: temporary files and directories that remove themselves,
// reading a whole file, and the exit status of a command run through `std::system`.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
