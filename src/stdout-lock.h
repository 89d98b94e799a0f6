// The lock of the library's writes to the standard output (private to the library).
#pragma once

#include <zelk/threads.h>

namespace zelk {
namespace detail {

// Guards the format state of std::cout (flags, field width, fill, precision, locale) wherever
// the library reads or changes it, and each of the library's writes to std::cout, so that a
// line is written whole: Print nodes on their dispatcher threads, the status watcher and
// `printTime` on host threads write at the same time. One mutex for the whole library (an inline
// function's static exists once). A host that formats std::cout itself while a network runs
// does so outside this lock. Never destroyed, so a write during the process's exit still finds
// it.
inline Mutex& stdout_mutex() {
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

}  // namespace detail
}  // namespace zelk
