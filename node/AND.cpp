// `AND`: the Boolean conjunction of up to sixteen inputs.
#include <zelk/node/AND.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>

#include "logic.h"

namespace zelk {
namespace node {

AND::AND() : NodeDef("AND") {
  detail::declare_logic_terminals(*this, true);
}

AND::~AND() = default;

void AND::initialize(DataSourceMap&) {}

bool AND::operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) {
  bool const result = detail::combine_inputs(in, true, [](bool a, bool b) { return a && b; });
  DataSink& output = out["OUTPUT"];
  output.push(data(result));
  return true;
}

void AND::reset() {}

}  // namespace node
}  // namespace zelk
