// `OR`: the Boolean disjunction of up to sixteen inputs.
#include <zelk/node/OR.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>

#include "logic.h"

namespace zelk {
namespace node {

OR::OR() : NodeDef("OR") {
  detail::declare_logic_terminals(*this, false);
}

OR::~OR() = default;

void OR::initialize(DataSourceMap&) {}

bool OR::operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) {
  bool const result = detail::combine_inputs(in, false, [](bool a, bool b) { return a || b; });
  DataSink& output = out["OUTPUT"];
  output.push(data(result));
  return true;
}

void OR::reset() {}

}  // namespace node
}  // namespace zelk
