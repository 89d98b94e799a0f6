// `Print`: writes each value to the standard output.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "Print": input "INPUT", no output. Each firing writes the current value's text form
// ("(empty)" for an empty value) in the format of the standard output (a field width set there
// is used up by it), one newline, and flushes the standard output. The line is written in one
// piece under the library's lock of the standard output, so Print nodes on several threads
// never mix their lines. Holds no state.
class ZELK_API Print : public NodeDef {
 public:
  Print();
  ~Print() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing.
  void reset() override;
};

}  // namespace node
}  // namespace zelk
