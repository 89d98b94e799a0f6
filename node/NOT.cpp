// `NOT`: the Boolean negation of one input.
#include <zelk/node/NOT.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {

NOT::NOT() : NodeDef("NOT") {
  *this << Terminal::in("INPUT", "");
  *this >> Terminal::out("OUTPUT", "");
}

NOT::~NOT() = default;

void NOT::initialize(DataSourceMap&) {}

bool NOT::operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) {
  DataSink& output = out["OUTPUT"];
  // `last()` takes no index, so the firing count plays no part here. The conversion comes before
  // the push: if it throws, this firing has pushed nothing.
  bool const value = in["INPUT"].last().as<bool>();
  output.push(data(!value));
  return true;
}

// Nothing to clear: no firing leaves state in the node.
void NOT::reset() {}

}  // namespace node
}  // namespace zelk
