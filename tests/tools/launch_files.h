// What the zelk-launch tests share: the tool run in a forked child, a fixture that writes network
// files into a temporary directory (removed with it), and the two networks both suites start from.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// In the child of a fork, once its standard output and error are set: adds `env` to the
// environment and becomes zelk-launch with `args`; never returns (127 when the tool cannot run).
[[noreturn]] inline void exec_launch(std::vector<std::string> const& args,
                                     std::vector<std::string> const& env = {}) {
  for (std::string const& e : env)
    putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv;
  std::string const tool = ZELK_LAUNCH;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (std::string const& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(tool.c_str(), argv.data());
  _exit(127);
}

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
