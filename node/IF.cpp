// `IF`: selects one of two inputs by a condition.
#include <zelk/node/IF.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {

IF::IF() : NodeDef("IF") {
  *this << Terminal::in("COND", "");
  *this << Terminal::in("THEN", "");
  *this << Terminal::in("ELSE", "");
  *this >> Terminal::out("OUTPUT", "");
}

IF::~IF() = default;

void IF::initialize(DataSourceMap&) {}

bool IF::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  DataSink& output = out["OUTPUT"];
  // The condition is read at this firing's own index, so firing 3 decides by value 3 of COND.
  bool const condition = in["COND"].at(count).as<bool>();
  // Just the chosen input is read: with a true condition at firing 3, THEN's value 3 goes out and
  // ELSE is not touched.
  output.push(in[condition ? "THEN" : "ELSE"].at(count));
  return true;
}

void IF::reset() {}

}  // namespace node
}  // namespace zelk
