// `Print`: writes each value to the standard output.
#include <zelk/node/Print.h>

#include <iostream>
#include <sstream>
#include <string>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

#include "stdout-lock.h"

namespace zelk {
namespace node {

Print::Print() : NodeDef("Print") {
  *this << Terminal::in("INPUT", "");
}

Print::~Print() = default;

bool Print::operator()(std::size_t, DataSourceMap& in, DataSinkMap&) {
  data const value = in["INPUT"].last();
  // The line is composed first, in the formatting of the standard output, and written in one
  // piece, so that the lines of Print nodes on different threads do not interleave. The format
  // is taken and the field width used up (as the value's insertion would use it there) in one
  // hold of the lock; the value is written out of it, since its text may be a host's own code.
  std::ostringstream line;
  {
    MutexLock lock(detail::stdout_mutex());
    line.copyfmt(std::cout);
    std::cout.width(0);
  }
  line.tie(nullptr);
  line << value << '\n';
  std::string const text = line.str();
  MutexLock lock(detail::stdout_mutex());
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  return true;
}

void Print::reset() {}

}  // namespace node
}  // namespace zelk
