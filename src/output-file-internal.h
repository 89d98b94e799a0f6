// The writer of output files with a step between the test of the path and its opening, where a
// test can change what stands at the path and see that the write refuses a file it did not test.
#pragma once

#include <functional>
#include <string>

namespace zelk {
namespace detail {

// `zelk::write_output_file`, calling `before_open` (when set) after the path was tested and
// before a file that is written through is opened.
std::string write_output_file(std::string const& path, std::string const& contents,
                              std::function<void()> const& before_open);

}  // namespace detail
}  // namespace zelk
