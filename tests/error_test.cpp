// The library's exception types and the host logger.
#include <zelk/error.h>
#include <zelk/logger.h>

#include <gtest/gtest.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "test_support.h"

namespace {

using zelk::base_error;
using zelk::RuntimeError;

// These are checked at compile time, so a changed base class stops the build instead of failing a
// run.
static_assert(std::is_base_of<zelk::object, base_error>::value, "an error is a library object");
static_assert(std::is_base_of<std::exception, base_error>::value, "and a standard exception");
static_assert(std::is_base_of<base_error, RuntimeError>::value, "RuntimeError is a base_error");

// Each handler catches by reference, which avoids slicing, so what() still answers for the thrown
// type.
TEST(RuntimeError, MessageIsReachedThroughEveryBase) {
  try {
    throw RuntimeError("x");
  } catch (RuntimeError const& e) {
    EXPECT_STREQ(e.what(), "x");
  }
  try {
    throw RuntimeError("x");
  } catch (base_error const& e) {
    EXPECT_STREQ(e.what(), "x");
  }
  try {
    throw RuntimeError("x");
  } catch (std::exception const& e) {
    EXPECT_STREQ(e.what(), "x");
  }
}

TEST(RuntimeError, MessageIsACopyOfTheConstructionText) {
  std::string text = "first";
  RuntimeError const error(text);
  text = "changed";
  EXPECT_STREQ(error.what(), "first");

  // EXPECT_STREQ tells a null pointer from "", so an empty message must still be a real string.
  RuntimeError const copy(error);
  EXPECT_STREQ(copy.what(), "first");
  EXPECT_STREQ(RuntimeError("").what(), "");
}

// Streaming an error prints the generic object text, so code that wants the message must call
// what().
TEST(RuntimeError, WritesAsAPlainObject) {
  std::ostringstream os;
  os << RuntimeError("message");
  EXPECT_EQ(os.str(), "object");
}

TEST(Logger, InfoWritesTheMessageAndALineEnd) {
  zelk::Logger logger;
  // The capture begins after the logger is built, so the logger must write to whatever std::cerr
  // leads to at the time of the call.
  zelk_test::CaptureStream err(std::cerr);
  logger.info("hello");
  logger.info("");
  EXPECT_EQ(err.str(), "hello\n\n");
}

}  // namespace
