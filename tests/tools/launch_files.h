// The network files the zelk-launch tests run: a fixture that writes them into a temporary
// directory (removed with it), and the two networks both suites start from.
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "file_support.h"

namespace zelk_test {

class LaunchFiles : public ::testing::Test {
 protected:
  std::string file(std::string const& name, std::string const& text) {
    std::string const path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }
  TempDir dir_;
};

// Prints 12 once, and the run ends.
inline char const kTwelve[] =
    "nodes:\n"
    "  - {name: twelve, kind: Constant, dispatcher: OneShot, settings: {VALUE: 12}}\n"
    "  - {name: print, kind: Print}\n"
    "wiring:\n"
    "  - twelve.OUTPUT -> print.INPUT\n";

// A source nothing feeds: the run goes on until it is stopped.
inline char const kEndless[] =
    "nodes:\n"
    "  - {name: readings, kind: PublishData, dispatcher: Repeat}\n"
    "  - {name: results, kind: CollectData}\n"
    "wiring:\n"
    "  - readings.OUTPUT -> results.INPUT\n";

}  // namespace zelk_test
