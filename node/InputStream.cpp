// `InputStream`: opens a file and emits the open stream.
#include <zelk/node/InputStream.h>

#include <fstream>
#include <istream>
#include <memory>
#include <string>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {

InputStream::InputStream() : NodeDef("InputStream") {
  *this << Terminal::in("INPUT", "");
  *this >> Terminal::out("OUTPUT", "");
}

InputStream::~InputStream() = default;

bool InputStream::operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) {
  std::string const path = in["INPUT"].last().as<std::string>();
  std::unique_ptr<std::ifstream> stream(new std::ifstream(path, std::ios::in));
  // The value is made around a null pointer first and only then given the stream, so that the
  // stream has exactly one owner at every moment, also when making the value fails.
  data value(static_cast<std::istream*>(nullptr));
  value.cast<std::istream*>() = stream.release();
  DataSink& output = out["OUTPUT"];
  output.push(value);
  return true;
}

void InputStream::reset() {}

}  // namespace node
}  // namespace zelk
