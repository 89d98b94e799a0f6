// The lock of the library's writes to the standard output (private to the library).
#pragma once

#include <mutex>

namespace zelk {
namespace detail {

// Guards the format state of std::cout (flags, field width, fill, precision, locale) wherever
// the library reads or changes it, and each of the library's writes to std::cout, so that a
// line is written whole: Print nodes on their dispatcher threads, the status watcher and
// `printTime` on host threads write at the same time. One mutex for the whole library (an inline
// function's static exists once). A host that formats std::cout itself while a network runs
// does so outside this lock.
inline std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace detail
}  // namespace zelk
