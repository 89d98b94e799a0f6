// `Equal`: whether the first input is equal to the second.
#include <zelk/node/Equal.h>

#include "compare.h"

namespace zelk {
namespace node {

Equal::Equal() : NodeDef("Equal") {
  detail::declare_comparison_terminals(*this);
}

Equal::~Equal() = default;

void Equal::initialize(DataSourceMap& in) {
  comparison_ = detail::select_comparison<detail::EqualOp>(in);
}

bool Equal::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  return detail::comparison_firing(*this, comparison_, count, in, out);
}

void Equal::reset() {}

}  // namespace node
}  // namespace zelk
