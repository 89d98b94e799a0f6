// `Constant`: emits the value of its input on every firing.
#include <zelk/node/Constant.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {

Constant::Constant() : NodeDef("Constant") {
  *this << Terminal::in("VALUE", "");
  *this >> Terminal::out("OUTPUT", "");
}

Constant::~Constant() = default;

bool Constant::operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) {
  DataSink& output = out["OUTPUT"];
  output.push(in["VALUE"].last());
  return true;
}

void Constant::reset() {}

}  // namespace node
}  // namespace zelk
