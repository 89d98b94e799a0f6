#include <zelk/node/Print.h>

#include <iostream>
#include <sstream>
#include <string>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {

Print::Print() : NodeDef("Print") {
  *this << Terminal::in("INPUT", "");
}

Print::~Print() = default;

bool Print::operator()(std::size_t, DataSourceMap& in, DataSinkMap&) {
  data const value = in["INPUT"].last();
  // The line is composed first, in the formatting of the standard output, and written in one
  // piece, so that the lines of Print nodes on different threads do not interleave.
  std::ostringstream line;
  line.copyfmt(std::cout);
  line.tie(nullptr);
  line << value << '\n';
  std::string const text = line.str();
  // The value's insertion used up a field width set on the standard output, as it would there.
  std::cout.width(0);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  return true;
}

void Print::reset() {}

}  // namespace node
}  // namespace zelk
