// Helpers shared by the fuzz targets: a model mismatch is reported like a crash, and the standard
// error stream can be captured around one operation.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace zelk_fuzz {

// Reports a mismatch between the library and the model and aborts, which libFuzzer records as a
// crash together with the input that caused it.
[[noreturn]] inline void mismatch(char const* file, int line, std::string const& what) {
  std::fprintf(stderr, "\n%s:%d: model mismatch: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Collects what the library writes to `std::cerr` while it lives.
class CaptureStderr {
 public:
  CaptureStderr() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  CaptureStderr(CaptureStderr const&) = delete;
  CaptureStderr& operator=(CaptureStderr const&) = delete;
  ~CaptureStderr() { std::cerr.rdbuf(old_); }
  std::string str() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

}  // namespace zelk_fuzz

// Aborts with both sides printed when `actual` differs from `expected`.
#define ZELK_FUZZ_EQ(actual, expected, context)                                      \
  do {                                                                               \
    auto const& zelk_fuzz_a = (actual);                                              \
    auto const& zelk_fuzz_e = (expected);                                            \
    if (!(zelk_fuzz_a == zelk_fuzz_e)) {                                             \
      std::ostringstream zelk_fuzz_m;                                                \
      zelk_fuzz_m << (context) << ": " #actual " = [" << zelk_fuzz_a << "], model [" \
                  << zelk_fuzz_e << "]";                                             \
      ::zelk_fuzz::mismatch(__FILE__, __LINE__, zelk_fuzz_m.str());                  \
    }                                                                                \
  } while (0)

#define ZELK_FUZZ_CHECK(condition, context)                         \
  do {                                                              \
    if (!(condition)) {                                             \
      std::ostringstream zelk_fuzz_m;                               \
      zelk_fuzz_m << (context) << ": expected " #condition;         \
      ::zelk_fuzz::mismatch(__FILE__, __LINE__, zelk_fuzz_m.str()); \
    }                                                               \
  } while (0)
